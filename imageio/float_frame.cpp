/*
 * Converts frames between integer and float samples, converts single values to and from half
 * floats, and puts into words what a change of format costs the image. Each pixel has four slots,
 * alpha first: 8 bytes in a 16-bit frame, 16 in a float one. On a write, WritableLayout first
 * adjusts the layout, then FrameForLayout asks LayoutHoldsFloat what the format stores and calls
 * FloatToInteger or IntegerToFloat if the frame differs. ConversionNote uses the same test but
 * only describes, touching no pixels. Nothing is shared between calls, and ToFull16 alone changes
 * its argument in place.
 */
#include "imageio/float_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "imageio/image_io_internal.h"

namespace velliq::io {

float HalfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    uint32_t bits;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);  // infinity, or NaN with its payload
    } else if (exponent != 0) {
        // The exponent bias goes from 15 to 127, hence 112, and ten mantissa bits move to the top
        // of 23, hence the shift by 13. For 0x3C00 the exponent 15 becomes 127, which is 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;  // +0 or -0
    } else {
        // A denormal half is a normal float: shift its leading one out.
        int e = 113;
        // Ends because the mantissa is not zero here. The smallest half, 0x0001, takes ten shifts,
        // leaving e at 103 and the value 2^-24.
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (uint32_t(e) << 23) | ((mantissa & 0x3FFu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t FloatToHalf(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    const uint32_t mantissa = bits & 0x7FFFFFu;
    if (exponent == 0xFF) {
        if (mantissa == 0) return sign | 0x7C00u;
        // A NaN keeps its top ten payload bits; one whose payload lies only in
        // the low bits stays a NaN.
        const uint16_t payload = static_cast<uint16_t>(mantissa >> 13);
        // Without the 0x200 the mantissa would be zero, and the NaN would read back as infinity.
        return sign | 0x7C00u | (payload != 0 ? payload : 0x200u);
    }
    // The exponent under the half's bias: 1 to 30 is a normal half, 31 and up overflows, 0 and
    // below needs a denormal.
    const int e = int(exponent) - 127 + 15;
    if (e >= 31) return sign | 0x7C00u;  // beyond the half range
    if (e <= 0) {
        // A denormal half, or zero.
        if (e < -10) return sign;
        // A denormal half has no implicit leading one, so the float's own is made explicit before
        // shifting. Values with e below -10 are under 2^-25, less than half the smallest denormal,
        // and have already returned as zero.
        const uint32_t m = mantissa | 0x800000u;
        // Runs from 14 to 24, so the shifts below stay within 32 bits. For 2^-24, e is -9 and the
        // shift 23, which turns 0x800000 into 1.
        const int shift = 14 - e;
        uint32_t half = m >> shift;
        const uint32_t rest = m & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        // A tie goes to the even neighbour. Rounding up from 0x3FF gives 0x400, which is the
        // smallest normal half, so the carry needs no case of its own.
        if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = (uint32_t(e) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1FFFu;
    // The exponent sits right above the mantissa, so a carry moves into it correctly. 65520.0
    // gives 0x7BFF with a rest of exactly 0x1000; being odd it rounds up to 0x7C00, infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into infinity
    return static_cast<uint16_t>(sign | half);
}

bool LayoutHoldsFloat(const FileLayout& layout) {
    return layout.format == FileLayout::Format::EXR || layout.format == FileLayout::Format::PFM ||
           (layout.format == FileLayout::Format::TIFF && layout.float_samples);
}

// All checks come before the first change, so a false return leaves the frame untouched.
bool ToFull16(Frame* frame) {
    const Samples& kept = frame->file_samples;
    if (frame->depth != Depth::k16 || kept.empty() || kept.maxval <= FrameMax(Depth::k16))
        return false;
    const size_t count = frame->pixels.size() / 8;
    const int channels = kept.channels;
    // The loop below indexes the samples by pixel and channel, so their number has to match the
    // pixels exactly.
    if (channels < 1 || channels > 4 || kept.values.size() != count * size_t(channels))
        return false;
    // Rescaling is worked out once per possible value rather than once per sample; index maxval
    // must exist, hence the extra entry.
    std::vector<uint16_t> lut(kept.maxval + 1);
    for (uint32_t v = 0; v <= kept.maxval; ++v)
        lut[v] = static_cast<uint16_t>(RescaleSample(v, kept.maxval, 65535));
    const bool alpha = channels == 2 || channels == 4;
    for (size_t i = 0; i < count; ++i) {
        uint16_t argb[4] = {65535, 0, 0, 0};
        for (int c = 0; c < channels; ++c) {
            // A sample above maxval is read as maxval, which keeps the lookup inside the table.
            const uint16_t v =
                lut[std::min<uint32_t>(kept.values[i * size_t(channels) + size_t(c)], kept.maxval)];
            argb[detail::FrameSlot(channels, c)] = v;
        }
        // Gray files fill only slot 1 of the colours; the other two repeat it.
        if (channels <= 2) argb[2] = argb[3] = argb[1];
        if (!alpha) argb[0] = 65535;
        std::memcpy(frame->pixels.data() + i * 8, argb, 8);
    }
    frame->depth = Depth::kFull16;
    // `kept` refers to these samples, so nothing may read it after this line.
    frame->file_samples = Samples();
    return true;
}

// Only size, layout and pixels carry over; the metadata and file samples of the result stay at
// their defaults.
Frame FloatToInteger(const Frame& frame) {
    Frame out;
    out.width = frame.width;
    out.height = frame.height;
    out.depth = Depth::kFull16;
    out.layout = frame.layout;
    const size_t count = frame.pixels.size() / 16;
    out.pixels.resize(count * 8);
    for (size_t i = 0; i < count * 4; ++i) {
        float v;
        std::memcpy(&v, frame.pixels.data() + 4 * i, 4);
        // NaN is tested first because it fails both comparisons and would otherwise reach lround.
        // Infinities clip like other values out of range.
        const float clipped = std::isnan(v) ? 0.0f : v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
        // Rounds to the nearest step, halves upward: 0.5 gives 32767.5 and so 32768.
        const uint16_t s = static_cast<uint16_t>(std::lround(double(clipped) * 65535.0));
        std::memcpy(out.pixels.data() + 2 * i, &s, 2);
    }
    return out;
}

Frame IntegerToFloat(const Frame& frame, const Samples* samples) {
    Frame out;
    out.width = frame.width;
    out.height = frame.height;
    out.depth = Depth::kFloat;
    out.layout = frame.layout;
    const size_t count = frame.pixels.size() / FrameBytesPerPixel(frame.depth);
    out.pixels.resize(count * 16);
    const bool use_samples = samples != nullptr && !samples->empty();
    // The divisor has to belong to the same source as the values: the file's maxval for its
    // samples, the depth's maximum for the pixels.
    const uint32_t max = use_samples ? samples->maxval : FrameMax(frame.depth);
    for (size_t i = 0; i < count; ++i) {
        float argb[4];
        for (int slot = 0; slot < 4; ++slot) {
            uint32_t v;
            if (use_samples) {
                // A negative channel means the file has none for this slot; the maximum then makes
                // it 1.0, so a missing alpha is opaque.
                const int c = detail::FileChannel(samples->channels, slot);
                v = c < 0 ? max : samples->values[i * size_t(samples->channels) + size_t(c)];
            } else if (frame.depth == Depth::k8) {
                v = frame.pixels[i * 4 + size_t(slot)];
            } else {
                // Both 16-bit depths come here, as they store two bytes per slot and differ only
                // in their maximum.
                uint16_t s;
                std::memcpy(&s, frame.pixels.data() + i * 8 + 2 * size_t(slot), 2);
                v = s;
            }
            // The cap keeps results within 0..1 even if a value exceeds its maximum. With a maxval
            // of 1023, a sample of 1023 gives exactly 1.0.
            argb[slot] = float(double(std::min(v, max)) / double(max));
        }
        std::memcpy(out.pixels.data() + i * 16, argb, 16);
    }
    return out;
}

std::string ConversionNote(const Frame& input, const FileLayout& output) {
    std::vector<std::string> parts;
    const bool in_float = input.depth == Depth::kFloat;
    const bool out_float = LayoutHoldsFloat(output);
    const FileLayout& in = input.layout;
    if (in_float && !out_float) {
        parts.push_back(
            std::string("the float frame is written as 16-bit ") +
            (output.format == FileLayout::Format::JPEG || output.format == FileLayout::Format::WEBP
                 ? "integers (then 8 bits)"
                 : "integers") +
            ": values are clipped to 0..1 (NaN as 0) and rounded");
    } else if (!in_float && out_float) {
        parts.push_back(std::string("the ") + (input.depth == Depth::k8 ? "8" : "16") +
                        "-bit integer frame is written as float (1.0 its largest value)");
    } else if (in_float && out_float && in.file_bits == 16 &&
               (output.format == FileLayout::Format::PFM || output.file_bits == 32)) {
        parts.push_back("the half-float samples are written as 32-bit float (each value kept)");
    } else if (in_float && out_float && in.file_bits == 32 && output.file_bits == 16 &&
               output.format != FileLayout::Format::PFM) {
        parts.push_back("the 32-bit float samples are written as half floats (rounded)");
    }
    const bool alpha = output.channels == 2 || output.channels == 4;
    if (output.format == FileLayout::Format::PFM && alpha)
        parts.push_back("PFM holds no alpha: it is dropped");
    if (in.format == FileLayout::Format::EXR && output.format == FileLayout::Format::EXR &&
        !in.lossy_compression.empty())
        parts.push_back("the input was " + in.lossy_compression +
                        "-compressed (lossy); written as ZIP, so nothing more is lost");
    if (in.format == FileLayout::Format::EXR && output.format != FileLayout::Format::EXR) {
        const std::string dropped = detail::ExrDroppedChannels(in);
        if (!dropped.empty()) parts.push_back(dropped);
    }
    if (output.format == FileLayout::Format::EXR && in.format != FileLayout::Format::EXR) {
        // A fresh OpenEXR header carries the description, copyright, date,
        // resolution and chromaticities; the rest has no attribute there.
        const Metadata& m = input.metadata;
        std::vector<std::string> lost;
        if (!m.icc_profile.empty()) lost.push_back("the ICC profile");
        if (!m.xmp.empty()) lost.push_back("the XMP packet");
        if (!m.exif.empty()) lost.push_back("the Exif block");
        // Text entries other than the named facts (Description, Author,
        // Copyright, Software: the first and third become attributes, the
        // writing tool states the software, the author is counted below).
        size_t texts = 0;
        // Each comparison adds 0 or 1, so this counts the entries whose key matches none of the
        // named ones.
        for (const TextEntry& e : m.texts)
            texts += std::none_of(std::begin(detail::kNamedTexts), std::end(detail::kNamedTexts),
                                  [&](const detail::NamedText& n) { return e.key == n.key; });
        if (texts > 0)
            lost.push_back(std::to_string(texts) + (texts == 1 ? " text entry" : " text entries"));
        if (!m.artist.empty()) lost.push_back("the artist");
        // An intent of 0 counts as a tag; only a negative one means there is none.
        if (m.srgb_intent >= 0 || m.gamma != 0) lost.push_back("the sRGB or gamma tag");
        if (m.has_cicp) lost.push_back("the cICP code points");
        if (m.orientation > 1) lost.push_back("the orientation");
        // True when exactly one of the two is present.
        if (m.has_white_point != m.has_primaries && !m.has_chromaticities)
            lost.push_back(m.has_white_point ? "the white point (without primaries)"
                                             : "the primaries (without a white point)");
        if (!lost.empty()) {
            std::string list;
            // Three entries read "a, b and c": nothing before the first, a comma before the middle
            // one, "and" before the last.
            for (size_t i = 0; i < lost.size(); ++i)
                list += (i == 0 ? "" : i + 1 == lost.size() ? " and " : ", ") + lost[i];
            parts.push_back(list + (lost.size() == 1 ? " is" : " are") +
                            " not written: OpenEXR has no place for " +
                            (lost.size() == 1 ? "it" : "them"));
        }
    }
    std::string note;
    for (const std::string& p : parts) note += (note.empty() ? "" : "; ") + p;
    return note;
}

}  // namespace velliq::io

namespace velliq::io::detail {

// Runs before ValidateWrite, so that a layout taken over from a float input is not refused for a
// bit depth the output format lacks.
FileLayout WritableLayout(const FileLayout& layout) {
    FileLayout out = layout;
    const bool float_format = layout.format == FileLayout::Format::EXR ||
                              layout.format == FileLayout::Format::PFM;
    // Float samples asked of an integer format, such as PNG, become full-range 16-bit integers,
    // matching the kFull16 frame that FloatToInteger makes.
    if (layout.float_samples && !float_format && layout.format != FileLayout::Format::TIFF) {
        out.float_samples = false;
        out.file_bits = 16;
        out.pam_maxval = 65535;
    }
    if (layout.format == FileLayout::Format::TIFF && layout.float_samples) {
        // Float TIFF is written with 16 or 32 bits only, so any other depth becomes 32.
        if (out.file_bits != 16) out.file_bits = 32;
        out.lossy_compression.clear();
    }
    return out;
}

// The result refers either to `frame` or to `*scratch`, so both must outlive its use. RunWriter
// compares addresses to see whether a conversion took place, and then drops the page's samples,
// which no longer fit the frame.
const Frame& FrameForLayout(const Frame& frame, const FileLayout& layout, const Samples* samples,
                            Frame* scratch) {
    const bool want_float = LayoutHoldsFloat(layout);
    if (want_float && frame.depth != Depth::kFloat) {
        *scratch = IntegerToFloat(frame, samples);
        return *scratch;
    }
    if (!want_float && frame.depth == Depth::kFloat) {
        *scratch = FloatToInteger(frame);
        return *scratch;
    }
    return frame;
}

#ifndef VELLIQ_IMAGEIO_EXR
// ConversionNote calls this in every build; the empty text makes it add nothing about channels.
std::string ExrDroppedChannels(const FileLayout&) { return std::string(); }
#endif

}  // namespace velliq::io::detail
