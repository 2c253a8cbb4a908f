// Velliq's own properties in an XMP packet. Not part of the API.
//
// A TIFF carries the settings text (and a PNG's cICP code points, which TIFF
// has no tag for) in its XMP packet, under Velliq's namespace, so that every
// reader sees a standard tag it knows instead of a private one it warns
// about:
//
//   <rdf:Description rdf:about='' xmlns:velliq='http://velliq.dev/ns/1.0/'>
//    <velliq:settings>radius=2 ...</velliq:settings>
//    <velliq:cicp>9 16 0 1</velliq:cicp>
//   </rdf:Description>
//
// A PNG keeps its settings in an iTXt chunk of their own ("Velliq
// settings"): PNG readers pass unknown text chunks by in silence, tools
// that list text (pngcheck, identify -verbose, Pillow's info) show it as it
// is, outputs of 1.0.0 hold it there already, and a PNG's own XMP packet is
// then written back byte for byte. Only TIFF, whose readers warn about a
// private tag, needs the packet.
//
// The description is added to the file's own packet, before the end of its
// rdf:RDF element, and replaces the one an earlier render put there; a file
// without XMP gets a packet holding only it. Nothing else of the packet is
// touched. There is no XML library among the project's dependencies, and
// the packet is not parsed as a whole: only the elements (or attributes, as
// another XMP writer may turn them into) named velliq:settings and
// velliq:cicp are looked for.
#pragma once

#include <cstdint>
#include <string>

namespace velliq::io::detail {

constexpr char kVelliqXmpNamespace[] = "http://velliq.dev/ns/1.0/";

// What Velliq keeps in an XMP packet.
struct VelliqXmp {
    std::string settings;  // "" absent
    bool has_cicp = false;
    uint8_t cicp[4] = {};
};

// `xmp` with Velliq's properties taken out, into `*found` (which may be
// null). Gives "" when nothing but Velliq's own packet was there.
std::string XmpWithoutVelliq(const std::string& xmp, VelliqXmp* found);

// `xmp` with Velliq's properties replaced by `ours` (none written when it
// holds nothing). A packet with no rdf:RDF element to add them to is given
// back without them.
std::string XmpWithVelliq(const std::string& xmp, const VelliqXmp& ours);

}  // namespace velliq::io::detail
