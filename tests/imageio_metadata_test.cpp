// Metadata through a render: metadata-rich PNG and TIFF files are made here
// with libpng and libtiff directly (a colour profile, 300 dpi, text, XMP, ...),
// read, rendered by the module, and written in the same format and in the
// other one. The results are checked with libpng and libtiff directly, so
// what a reader of these formats sees is what is tested.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/image_files.h"
#include "tests/support/independent_codec.h"
#include "imageio/image_io.h"
#include "vxhost/world.h"

#ifdef VELLIQ_IMAGEIO_PNG
#include <csetjmp>
#endif

namespace {

using namespace velliq::testio;

// RenderFile hands this to the writer as the software name, and the tests expect it to replace the
// input's own "Old Scanner 1.0".
constexpr char kSoftware[] = "velliq-render 9.8.7";
// Keep this free of line breaks and of XML special characters. ReadTiffTags cuts the text out of
// the XMP packet without unescaping it, and Netpbm files hold it in a header comment, so either
// kind of character could make the comparisons fail.
constexpr char kSettings[] = "radius=2 threshold=0.01 alpha=off input=in.png size=12345";
// The packet has to contain "</rdf:RDF>", because ExpectHoldsPacket splits it there to check what
// was inserted.
constexpr char kXmp[] =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='image/png'/></rdf:RDF></x:xmpmeta>"
    "<?xpacket end='w'?>";

// A small but well-formed ICC profile that readers accept: display class,
// RGB data, XYZ connection space, D50 illuminant, two tags: the white point
// and a copyright text of varied characters (a profile compressing to very
// few bytes is refused by libpng). Unused where neither PNG support nor TIFF
// support is built.
[[maybe_unused]] std::vector<uint8_t> IccProfile(const char* colour_space) {
    std::vector<uint8_t> p(164 + 256, 0);
    // ICC numbers are big-endian, so the top byte goes first: 0x0000F6D6 is stored as 00 00 F6 D6.
    auto be32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    // The header states the profile's own length, which has to equal the real one for libpng to
    // accept the profile.
    be32(0, uint32_t(p.size()));
    std::memcpy(&p[4], "test", 4);
    be32(8, 0x04300000);  // version 4.3
    std::memcpy(&p[12], "mntr", 4);
    // Exactly four bytes are copied and no terminator, so the argument needs at least four
    // characters, padded with spaces as in "RGB ".
    std::memcpy(&p[16], colour_space, 4);
    std::memcpy(&p[20], "XYZ ", 4);
    std::memcpy(&p[36], "acsp", 4);
    be32(68, 0x0000F6D6);  // D50 X
    be32(72, 0x00010000);  // D50 Y
    be32(76, 0x0000D32D);  // D50 Z
    p[100] = 0x42;         // a byte that marks this profile apart
    // The tag table: a count, then a signature, an offset from the start of the profile and a size
    // for each tag.
    be32(128, 2);
    std::memcpy(&p[132], "wtpt", 4);
    // The first tag's data starts right after the table, 132 + 2 * 12 = 156. Its 20 bytes are a
    // type signature, four reserved zero bytes and three 4-byte numbers.
    be32(136, 156);
    be32(140, 20);
    std::memcpy(&p[144], "cprt", 4);
    // 176 is 156 + 20, and the size 244 takes the text to the end of the profile, 176 + 244 = 420.
    be32(148, 176);
    be32(152, 244);
    std::memcpy(&p[156], "XYZ ", 4);
    be32(164, 0x0000F6D6);
    be32(168, 0x00010000);
    be32(172, 0x0000D32D);
    std::memcpy(&p[176], "text", 4);
    // The seed is fixed, so each call with the same colour space yields the same bytes.
    uint32_t x = 12345;
    // The text starts after the type signature and four reserved bytes, and the loop stops one
    // byte short so that the zero from the vector's initialisation ends the string. The characters
    // run from 32 to 125, all printable ASCII.
    for (size_t i = 184; i < p.size() - 1; ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = uint8_t(' ' + (x >> 16) % 94);
    }
    return p;
}

// A TIFF-structured Exif block with no entries.
const std::vector<uint8_t> kExif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};

// Renders `input` through the module (radius 2, threshold 0) and returns
// the output as the render tool's session does: pixels and layout only.
class ImageIoMetadata : public velliq_test::EffectTest {
protected:
    // The returned frame has the input's layout but not its metadata, so metadata can reach a
    // written file only through WriteOptions.
    Frame Rendered(const Frame& input) {
        vxhost::World in(input.width, input.height, input.depth == Depth::k16);
        // A Frame's rows are packed with no gap, so row y starts at row * y. The worlds are copied
        // one row at a time through row(y), so their row spacing need not match.
        const size_t row = size_t(input.width) * velliq::io::FrameBytesPerPixel(input.depth);
        for (int32_t y = 0; y < input.height; ++y)
            std::memcpy(in.row(y), input.pixels.data() + row * y, row);
        vxhost::World out(input.width, input.height, input.depth == Depth::k16);
        vxhost::RenderParams params;
        params.radius = 2;
        // EXPECT rather than ASSERT, because googletest's fatal assertions can only be used in
        // functions returning void. A failed render is recorded and the copy below still runs.
        EXPECT_EQ(host().Render(params, in.world(), &out.world()), ERR_NONE);
        Frame f = MakeFrame(input.width, input.height, input.depth);
        f.layout = input.layout;
        for (int32_t y = 0; y < f.height; ++y)
            std::memcpy(f.pixels.data() + row * y, out.row(y), row);
        return f;
    }

    // Reads `in`, renders it and writes it to `out` as `format` with the
    // input's metadata, the tool's name and its settings.
    void RenderFile(const std::string& in, const std::string& out, Format format) {
        // ReadImage, WriteImage and ReadSettingsText return an error text, with "" for success. A
        // failed ASSERT leaves only this function, which is why the tests call it inside
        // ASSERT_NO_FATAL_FAILURE.
        Frame input;
        ASSERT_EQ(velliq::io::ReadImage(in, &input), "");
        const Frame output = Rendered(input);
        velliq::io::WriteOptions options;
        // A pointer into `input`, which therefore has to stay alive until WriteImage has returned.
        options.metadata = &input.metadata;
        options.software = kSoftware;
        options.settings = kSettings;
        // Everything but the format is taken from the input's layout, so a conversion between
        // formats asks for the same kind of samples.
        FileLayout layout = input.layout;
        layout.format = format;
        ASSERT_EQ(velliq::io::WriteImage(out, output, layout, options), "");
        // Reads the settings back with the module's own reader; the tests then look for the same
        // text with libpng or libtiff.
        std::string settings;
        ASSERT_EQ(velliq::io::ReadSettingsText(out, &settings), "");
        EXPECT_EQ(settings, kSettings);
    }

    // googletest builds a new fixture object for each test, so tests can reuse names such as
    // "in.png" without sharing a TempDir.
    TempDir dir_;
};

#ifdef VELLIQ_IMAGEIO_PNG
// ---- PNG, made and read by libpng itself ----------------------------------

struct PngChunks {
    // The struct describes both a file to be written and one that was read. The initial values
    // mean "not present": WritePngBody skips such chunks, and ReadPngBody leaves the values alone
    // when a chunk is missing.
    std::vector<uint8_t> icc;
    std::string icc_name;
    bool has_phys = false;
    png_uint_32 res_x = 0, res_y = 0;
    int res_unit = -1;
    // libpng's fixed-point numbers count 1/100000, so 45455 is a gamma of 0.45455. Zero means no
    // gAMA chunk.
    png_fixed_point gamma = 0;
    // In the order of libpng's cHRM calls: x and y of the white point, then of red, green and
    // blue.
    png_fixed_point chrm[8] = {};
    bool has_chrm = false;
    // The rendering intent. Absence is -1 because 0 is a valid intent.
    int srgb = -1;
    std::vector<uint8_t> exif;
    png_time time{};
    bool has_time = false;
    struct Text {
        // libpng's compression code, which also tells the chunk type: tEXt, zTXt or iTXt.
        // Comparing it shows whether a text kept its kind of chunk.
        int compression;
        std::string key, text, lang, lang_key;
    };
    std::vector<Text> texts;
    // Returns the first text with this key, or null. A second one with the same key goes unnoticed
    // here, and the pointer is good only while `texts` is unchanged.
    const Text* Find(const std::string& key) const {
        for (const Text& t : texts)
            if (t.key == key) return &t;
        return nullptr;
    }
};

// The caller keeps ownership of png, info and f and releases them whether this returns true or
// false.
bool WritePngBody(png_structp png, png_infop info, FILE* f, const PngChunks& c,
                  std::vector<png_text>* texts) {
    // libpng reports an error by jumping back to this point, where setjmp then returns nonzero. It
    // has to be set before the first libpng call that may fail.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    // Four 16-bit samples make 8 bytes per pixel, hence the 6 * 8 byte rows below. The size and
    // the pixel format here must match that buffer and the loop over 4 rows.
    png_set_IHDR(png, info, 6, 4, 16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!c.icc.empty())
        png_set_iCCP(png, info, c.icc_name.c_str(), 0, c.icc.data(), png_uint_32(c.icc.size()));
    if (c.srgb >= 0) png_set_sRGB(png, info, c.srgb);
    if (c.gamma) png_set_gAMA_fixed(png, info, c.gamma);
    if (c.has_chrm)
        png_set_cHRM_fixed(png, info, c.chrm[0], c.chrm[1], c.chrm[2], c.chrm[3], c.chrm[4],
                           c.chrm[5], c.chrm[6], c.chrm[7]);
    if (c.has_phys) png_set_pHYs(png, info, c.res_x, c.res_y, c.res_unit);
    if (!c.exif.empty())
        png_set_eXIf_1(png, info, png_uint_32(c.exif.size()), const_cast<png_bytep>(c.exif.data()));
    if (c.has_time) png_set_tIME(png, info, &c.time);
    png_set_text(png, info, texts->data(), int(texts->size()));
    png_write_info(png, info);
    std::vector<png_byte> row(6 * 8);
    for (int y = 0; y < 4; ++y) {
        // A fixed pattern that differs along the row and between rows: byte 7 of row 1 is 7 * 37 +
        // 11 = 270, stored as 14.
        for (size_t i = 0; i < row.size(); ++i) row[i] = png_byte((i * 37 + y * 11) & 0xff);
        png_write_row(png, row.data());
    }
    png_free_data(png, info, PNG_FREE_EXIF, -1);  // written once already
    png_write_end(png, info);
    return true;
}

bool WriteRichPng(const std::string& path, const PngChunks& c) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // png_text holds non-const pointers, so the texts are copied. The entries built below point
    // into this copy, which must not be changed or destroyed before the file is written.
    std::vector<PngChunks::Text> copy = c.texts;
    std::vector<png_text> texts;
    // The reference matters: with a copy per turn, the stored pointers would dangle as soon as the
    // turn ended.
    for (auto& t : copy) {
        png_text p{};
        p.compression = t.compression;
        p.key = &t.key[0];
        p.text = &t.text[0];
        p.text_length = t.text.size();
        // The two iTXt codes are the highest of libpng's compression codes, so this picks out
        // iTXt. Only those entries carry a language and a translated keyword, and their length
        // belongs in itxt_length.
        if (t.compression >= PNG_ITXT_COMPRESSION_NONE) {
            p.lang = &t.lang[0];
            p.lang_key = &t.lang_key[0];
            p.itxt_length = t.text.size();
        }
        texts.push_back(p);
    }
    const bool ok = WritePngBody(png, info, f, c, &texts);
    png_destroy_write_struct(&png, &info);
    // fclose comes first in the expression so that the file is closed even when the body failed.
    // Its result counts too, since buffered data may fail to reach the disk only at this point.
    return std::fclose(f) == 0 && ok;
}

bool ReadPngBody(png_structp png, png_infop info, FILE* f, PngChunks* c) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_read_info(png, info);
    // One buffer serves all rows, as the pixels are only read to get past them.
    std::vector<png_byte> row(png_get_rowbytes(png, info));
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y)
        png_read_row(png, row.data(), nullptr);
    // Chunks may also follow the image data. They are in `info` only after this call, so the
    // queries below have to come after it.
    png_read_end(png, info);
    png_charp name;
    int compression;
    png_bytep profile;
    png_uint_32 len;
    // The getters return pointers into memory that libpng owns, so everything is copied into `c`
    // before ReadPngChunks destroys the structs.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &len)) {
        c->icc.assign(profile, profile + len);
        c->icc_name = name;
    }
    c->has_phys = png_get_pHYs(png, info, &c->res_x, &c->res_y, &c->res_unit) != 0;
    png_get_gAMA_fixed(png, info, &c->gamma);
    c->has_chrm = png_get_cHRM_fixed(png, info, &c->chrm[0], &c->chrm[1], &c->chrm[2], &c->chrm[3],
                                     &c->chrm[4], &c->chrm[5], &c->chrm[6], &c->chrm[7]) != 0;
    // Read into a local so that c->srgb stays -1 when there is no sRGB chunk.
    int intent;
    if (png_get_sRGB(png, info, &intent)) c->srgb = intent;
    png_bytep exif;
    if (png_get_eXIf_1(png, info, &len, &exif)) c->exif.assign(exif, exif + len);
    png_timep time;
    if (png_get_tIME(png, info, &time)) {
        c->time = *time;
        c->has_time = true;
    }
    png_textp texts;
    int n = 0;
    png_get_text(png, info, &texts, &n);
    for (int i = 0; i < n; ++i) {
        // libpng gives the length of an iTXt text in itxt_length and of the others in text_length,
        // leaving the unused one zero. Taking the wrong one would make the text come out empty.
        const bool itxt = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE;
        c->texts.push_back(
            {texts[i].compression, texts[i].key,
             std::string(texts[i].text, itxt ? texts[i].itxt_length : texts[i].text_length),
             itxt && texts[i].lang ? texts[i].lang : "",
             itxt && texts[i].lang_key ? texts[i].lang_key : ""});
    }
    return true;
}

// Pass a freshly built PngChunks: texts are appended, and several fields keep their old value when
// their chunk is missing.
bool ReadPngChunks(const std::string& path, PngChunks* c) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = ReadPngBody(png, info, f, c);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return ok;
}

PngChunks RichPngChunks() {
    PngChunks c;
    c.icc = IccProfile("RGB ");
    c.icc_name = "Test RGB";
    c.has_phys = true;
    // 11811 pixels per metre * 0.0254 = 299.9994 dpi, the nearest whole number to 300.
    c.res_x = c.res_y = 11811;  // 300 dpi
    c.res_unit = PNG_RESOLUTION_METER;
    c.gamma = 45455;
    c.has_chrm = true;
    // White at 0.3127, 0.3290, then the red, green and blue primaries, in units of 1/100000.
    const png_fixed_point chrm[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    std::copy(chrm, chrm + 8, c.chrm);
    c.exif = kExif;
    c.has_time = true;
    c.time = {2024, 5, 17, 13, 45, 30};
    // Covers tEXt, zTXt and iTXt, the last with and without a language. The \xe9 is Latin-1, the
    // encoding of tEXt, while the title is UTF-8 as iTXt requires. Software is present so that its
    // replacement can be tested.
    c.texts = {
        {PNG_TEXT_COMPRESSION_NONE, "Description", "Scan of plate 7, caf\xe9", "", ""},
        {PNG_TEXT_COMPRESSION_NONE, "Author", "A. Printer", "", ""},
        {PNG_TEXT_COMPRESSION_NONE, "Copyright", "(c) 2024 The Studio", "", ""},
        {PNG_TEXT_COMPRESSION_zTXt, "Comment", std::string(300, 'z'), "", ""},
        {PNG_ITXT_COMPRESSION_NONE, "Title", "Fr\xc3\xbchling", "de", "Titel"},
        {PNG_ITXT_COMPRESSION_NONE, "XML:com.adobe.xmp", kXmp, "", ""},
        {PNG_TEXT_COMPRESSION_NONE, "Software", "Old Scanner 1.0", "", ""},
    };
    return c;
}

TEST_F(ImageIoMetadata, PngKeepsEveryChunkThroughARender) {
    const PngChunks in = RichPngChunks();
    ASSERT_TRUE(WriteRichPng(dir_.File("in.png"), in));
    ASSERT_NO_FATAL_FAILURE(RenderFile(dir_.File("in.png"), dir_.File("out.png"), Format::PNG));
    PngChunks out;
    ASSERT_TRUE(ReadPngChunks(dir_.File("out.png"), &out));

    EXPECT_EQ(out.icc, in.icc);
    EXPECT_EQ(out.icc_name, in.icc_name);
    EXPECT_TRUE(out.has_phys);
    EXPECT_EQ(out.res_x, 11811u);
    EXPECT_EQ(out.res_y, 11811u);
    EXPECT_EQ(out.res_unit, PNG_RESOLUTION_METER);
    EXPECT_EQ(out.gamma, in.gamma);
    ASSERT_TRUE(out.has_chrm);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out.chrm[i], in.chrm[i]) << "cHRM value " << i;
    EXPECT_EQ(out.exif, in.exif);
    ASSERT_TRUE(out.has_time);
    EXPECT_EQ(out.time.year, 2024);
    EXPECT_EQ(out.time.second, 30);
    // Looks the texts up by key, so their order in the output is free. Each must come back in the
    // same kind of chunk with its language fields, except Software, where only the new text is
    // checked.
    for (const auto& t : in.texts) {
        SCOPED_TRACE(t.key);
        const PngChunks::Text* o = out.Find(t.key);
        ASSERT_NE(o, nullptr);
        if (t.key == "Software") {
            EXPECT_EQ(o->text, kSoftware) << "the writing tool names itself";
            continue;
        }
        EXPECT_EQ(o->text, t.text);
        EXPECT_EQ(o->compression, t.compression);
        EXPECT_EQ(o->lang, t.lang);
        EXPECT_EQ(o->lang_key, t.lang_key);
    }
    const PngChunks::Text* settings = out.Find("Velliq settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->text, kSettings);
    // Find stops at the first match, so a count is needed to show that the old Software text was
    // replaced and not left beside the new one.
    int software = 0;
    for (const auto& t : out.texts) software += t.key == "Software";
    EXPECT_EQ(software, 1);
}

// An RGB profile cannot describe a gray PNG: the frame is still written,
// without the profile, and the rest of the metadata stays.
TEST_F(ImageIoMetadata, ProfileUnfitForTheTargetIsLeftOut) {
    ASSERT_TRUE(WriteRichPng(dir_.File("in.png"), RichPngChunks()));
    Frame input;
    // No render here: the frame just read is written straight back with another layout.
    ASSERT_EQ(velliq::io::ReadImage(dir_.File("in.png"), &input), "");
    velliq::io::WriteOptions options;
    options.metadata = &input.metadata;
    FileLayout gray = input.layout;
    // One channel asks for a gray file from a frame that was read from an RGBA one, while the
    // metadata still holds the RGB profile.
    gray.channels = 1;
    ASSERT_EQ(velliq::io::WriteImage(dir_.File("gray.png"), input, gray, options), "");
    PngChunks out;
    ASSERT_TRUE(ReadPngChunks(dir_.File("gray.png"), &out));
    EXPECT_TRUE(out.icc.empty());
    EXPECT_EQ(out.res_x, 11811u);
    EXPECT_NE(out.Find("XML:com.adobe.xmp"), nullptr);
}

// The input has an sRGB chunk and no iCCP. Its intent of 1 differs from both the -1 that marks
// absence and the intent 0, so neither a lost chunk nor a reset intent would pass.
TEST_F(ImageIoMetadata, PngSrgbChunkIsKept) {
    PngChunks in;
    in.srgb = 1;  // relative colorimetric
    in.gamma = 45455;
    ASSERT_TRUE(WriteRichPng(dir_.File("srgb.png"), in));
    ASSERT_NO_FATAL_FAILURE(RenderFile(dir_.File("srgb.png"), dir_.File("out.png"), Format::PNG));
    PngChunks out;
    ASSERT_TRUE(ReadPngChunks(dir_.File("out.png"), &out));
    EXPECT_EQ(out.srgb, 1);
    EXPECT_EQ(out.gamma, 45455);
}
#endif  // VELLIQ_IMAGEIO_PNG

#ifdef VELLIQ_IMAGEIO_TIFF
// ---- TIFF, made and read by libtiff itself --------------------------------

struct TiffTags {
    // As with PngChunks, one struct serves for writing and reading, and missing tags leave these
    // initial values in place.
    std::vector<uint8_t> icc;
    std::string xmp;
    float x_res = 0, y_res = 0;
    // Zero is not a valid resolution unit, so it shows that the tag was missing. The same holds
    // for orientation, whose values start at 1.
    uint16_t unit = 0;
    // `settings` is filled only by ReadTiffTags, from the XMP packet; WriteRichTiff does not write
    // it.
    std::string description, artist, copyright, date_time, software, settings;
    uint16_t orientation = 0;
    uint16_t alpha_kind = 0;
};

// Gives "" for a missing tag. The string is a copy, so it outlives the TIFFClose that frees
// libtiff's own.
std::string Str(TIFF* tif, ttag_t tag) {
    const char* s = nullptr;
    return TIFFGetField(tif, tag, &s) && s ? s : "";
}

bool WriteRichTiff(const std::string& path, const TiffTags& t) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    // TIFFSetField takes variable arguments, so the compiler cannot convert them. Each must
    // already have the type libtiff expects for the tag, hence 5u here and the uint32_t casts on
    // the byte counts below.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 5u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 3u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    uint16_t kind = t.alpha_kind;
    // Of the four samples the first three are RGB, which leaves one extra sample. The tag takes a
    // count and a pointer to that many kinds.
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(t.icc.size()), t.icc.data());
    TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(t.xmp.size()), t.xmp.data());
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, t.x_res);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, t.y_res);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, t.unit);
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, t.description.c_str());
    TIFFSetField(tif, TIFFTAG_ARTIST, t.artist.c_str());
    TIFFSetField(tif, TIFFTAG_COPYRIGHT, t.copyright.c_str());
    TIFFSetField(tif, TIFFTAG_DATETIME, t.date_time.c_str());
    TIFFSetField(tif, TIFFTAG_SOFTWARE, t.software.c_str());
    TIFFSetField(tif, TIFFTAG_ORIENTATION, t.orientation);
    std::vector<uint16_t> row(5 * 4);
    bool ok = true;
    for (uint32_t y = 0; y < 3; ++y) {
        // The largest value is 19 * 3001 + 2 * 17 = 57053, so nothing wraps in 16 bits.
        for (size_t i = 0; i < row.size(); ++i) row[i] = uint16_t(i * 3001 + y * 17);
        // After a failed row the rest are skipped, but the loop still ends normally and the file
        // is closed.
        ok = ok && TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
    }
    TIFFClose(tif);
    return ok;
}

bool ReadTiffTags(const std::string& path, TiffTags* t) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return false;
    // Shared by the profile and XMP queries. `data` points into memory owned by `tif`, so each
    // result is copied before the next query and before TIFFClose.
    uint32_t n = 0;
    void* data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &n, &data))
        t->icc.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
    // The packet is counted bytes, not a terminated string, so the length has to be used.
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &n, &data)) t->xmp.assign(static_cast<char*>(data), n);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &t->x_res);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &t->y_res);
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &t->unit);
    t->description = Str(tif, TIFFTAG_IMAGEDESCRIPTION);
    t->artist = Str(tif, TIFFTAG_ARTIST);
    t->copyright = Str(tif, TIFFTAG_COPYRIGHT);
    t->date_time = Str(tif, TIFFTAG_DATETIME);
    t->software = Str(tif, TIFFTAG_SOFTWARE);
    TIFFGetField(tif, TIFFTAG_ORIENTATION, &t->orientation);
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count) t->alpha_kind = kinds[0];
    // The settings are an element of Velliq's own in the XMP packet; the
    // packet the file came with is what remains around it.
    const std::string open = "<velliq:settings>", close = "</velliq:settings>";
    const size_t at = t->xmp.find(open);
    // `end` becomes npos when either tag is missing, so one check below covers both. The opening
    // tag has 17 characters: found at 400 with the closing tag at 474, it gives the 57 characters
    // from 417.
    const size_t end = at == std::string::npos ? at : t->xmp.find(close, at);
    if (end != std::string::npos)
        t->settings = t->xmp.substr(at + open.size(), end - at - open.size());
    // As this sits in the reader, it is checked for each TIFF output that the tests read back.
    EXPECT_EQ(Str(tif, 65111), "") << "the private settings tag is not written";
    TIFFClose(tif);
    return true;
}

// The output's XMP is the input's with Velliq's description added before
// the end of its rdf:RDF element, and nothing else changed.
void ExpectHoldsPacket(const std::string& out, const std::string& in) {
    // Splits the input at the insertion point. With 500 characters and the cut at 450, an output
    // of 700 must start with the first 450 and end with the last 50, which leaves 200 inserted
    // between them.
    const size_t cut = in.find("</rdf:RDF>");
    ASSERT_NE(cut, std::string::npos);
    // Must come before the subtraction below, which is unsigned and would wrap if the output were
    // shorter than the tail.
    ASSERT_GE(out.size(), in.size());
    EXPECT_EQ(out.substr(0, cut), in.substr(0, cut));
    EXPECT_EQ(out.substr(out.size() - (in.size() - cut)), in.substr(cut));
    EXPECT_NE(out.find("xmlns:velliq='http://velliq.dev/ns/1.0/'"), std::string::npos);
}

TiffTags RichTiffTags() {
    TiffTags t;
    t.icc = IccProfile("RGB ");
    t.xmp = kXmp;
    t.x_res = t.y_res = 300;
    t.unit = RESUNIT_INCH;
    t.description = "Plate 7, scanned";
    t.artist = "A. Printer";
    t.copyright = "(c) 2024 The Studio";
    t.date_time = "2024:05:17 13:45:30";
    t.software = "Old Scanner 1.0";
    // Not the usual top-left, so an orientation reset to the default would be noticed.
    t.orientation = ORIENTATION_BOTLEFT;
    t.alpha_kind = EXTRASAMPLE_ASSOCALPHA;
    return t;
}

TEST_F(ImageIoMetadata, TiffKeepsEveryTagThroughARender) {
    const TiffTags in = RichTiffTags();
    ASSERT_TRUE(WriteRichTiff(dir_.File("in.tif"), in));
    ASSERT_NO_FATAL_FAILURE(RenderFile(dir_.File("in.tif"), dir_.File("out.tif"), Format::TIFF));
    TiffTags out;
    ASSERT_TRUE(ReadTiffTags(dir_.File("out.tif"), &out));
    EXPECT_EQ(out.icc, in.icc);
    ExpectHoldsPacket(out.xmp, in.xmp);
    // 300 is exact in a float, so the values can be compared for equality.
    EXPECT_EQ(out.x_res, 300.0f);
    EXPECT_EQ(out.y_res, 300.0f);
    EXPECT_EQ(out.unit, RESUNIT_INCH);
    EXPECT_EQ(out.description, in.description);
    EXPECT_EQ(out.artist, in.artist);
    EXPECT_EQ(out.copyright, in.copyright);
    EXPECT_EQ(out.date_time, in.date_time);
    EXPECT_EQ(out.orientation, in.orientation);
    EXPECT_EQ(out.alpha_kind, EXTRASAMPLE_ASSOCALPHA);
    EXPECT_EQ(out.software, kSoftware);
    EXPECT_EQ(out.settings, kSettings);
}

#ifdef VELLIQ_IMAGEIO_PNG
// ---- Between the formats ----------------------------------------------------

TEST_F(ImageIoMetadata, PngToTiffCarriesProfileResolutionTextAndXmp) {
    // The date is expected from the tIME chunk and the XMP from the iTXt text "XML:com.adobe.xmp",
    // since PNG has no separate chunk for it.
    const PngChunks in = RichPngChunks();
    ASSERT_TRUE(WriteRichPng(dir_.File("in.png"), in));
    ASSERT_NO_FATAL_FAILURE(RenderFile(dir_.File("in.png"), dir_.File("out.tif"), Format::TIFF));
    TiffTags out;
    ASSERT_TRUE(ReadTiffTags(dir_.File("out.tif"), &out));
    EXPECT_EQ(out.icc, in.icc);
    ExpectHoldsPacket(out.xmp, kXmp);
    // 11811 pixels per metre: 118.11 per centimetre, 300 dpi to 0.001.
    EXPECT_EQ(out.unit, RESUNIT_CENTIMETER);
    // 118.11 * 2.54 = 299.9994, which is 0.0006 off and so within the tolerance. It would fail if
    // the value were stored per inch.
    EXPECT_NEAR(out.x_res * 2.54, 300.0, 1e-3);
    EXPECT_NEAR(out.y_res * 2.54, 300.0, 1e-3);
    EXPECT_EQ(out.description, "Scan of plate 7, caf\xc3\xa9");  // Latin-1 text as UTF-8
    EXPECT_EQ(out.artist, "A. Printer");
    EXPECT_EQ(out.copyright, "(c) 2024 The Studio");
    EXPECT_EQ(out.date_time, "2024:05:17 13:45:30");  // from tIME
    EXPECT_EQ(out.software, kSoftware);
    EXPECT_EQ(out.settings, kSettings);
}

TEST_F(ImageIoMetadata, TiffToPngCarriesProfileResolutionTextAndXmp) {
    const TiffTags in = RichTiffTags();
    ASSERT_TRUE(WriteRichTiff(dir_.File("in.tif"), in));
    ASSERT_NO_FATAL_FAILURE(RenderFile(dir_.File("in.tif"), dir_.File("out.png"), Format::PNG));
    PngChunks out;
    ASSERT_TRUE(ReadPngChunks(dir_.File("out.png"), &out));
    EXPECT_EQ(out.icc, in.icc);
    ASSERT_TRUE(out.has_phys);
    EXPECT_EQ(out.res_unit, PNG_RESOLUTION_METER);
    // 300 / 0.0254 = 11811.02, rounded to a whole number because pHYs holds integers.
    EXPECT_EQ(out.res_x, 11811u);  // 300 dpi
    EXPECT_EQ(out.res_y, 11811u);
    ASSERT_TRUE(out.has_time);
    EXPECT_EQ(out.time.year, 2024);
    EXPECT_EQ(out.time.month, 5);
    EXPECT_EQ(out.time.day, 17);
    EXPECT_EQ(out.time.hour, 13);
    // Pairs each PNG keyword with the TIFF value it should hold; the artist becomes "Author". The
    // XMP must equal kXmp exactly, as a PNG keeps the settings in a text of their own and not
    // inside the packet.
    const std::pair<const char*, std::string> kTexts[] = {
        {"Description", in.description}, {"Author", in.artist},
        {"Copyright", in.copyright},     {"Software", kSoftware},
        {"XML:com.adobe.xmp", kXmp},     {"Velliq settings", kSettings}};
    for (const auto& [key, text] : kTexts) {
        const PngChunks::Text* t = out.Find(key);
        ASSERT_NE(t, nullptr) << key;
        EXPECT_EQ(t->text, text) << key;
    }
}
#endif  // VELLIQ_IMAGEIO_PNG
#endif  // VELLIQ_IMAGEIO_TIFF

// ---- Netpbm: the software and the settings, as header comments --------------

TEST_F(ImageIoMetadata, NetpbmFilesHoldSoftwareAndSettings) {
    for (Format format : {Format::PAM, Format::PPM, Format::PGM}) {
        SCOPED_TRACE(FormatName(format));
        const std::string in = dir_.File(std::string("in") + Extension(format));
        // PGM is gray and gets one channel, the other two formats three.
        Raw raw = RandomRaw(6, 5, format == Format::PGM ? 1 : 3, 65535, 3);
        ASSERT_TRUE(WriteForeign(format, in, raw));
        const std::string out = dir_.File(std::string("out") + Extension(format));
        ASSERT_NO_FATAL_FAILURE(RenderFile(in, out, format));
        // Still a file any Netpbm reader takes.
        PamInfo info;
        ASSERT_TRUE(ReadRawPam(out, &info));
        EXPECT_EQ(info.raw.width, 6u);
        Frame back;
        ASSERT_EQ(velliq::io::ReadImage(out, &back), "");
        // Only the software name is checked here, as RenderFile has already compared the settings.
        EXPECT_EQ(back.metadata.software, kSoftware);
    }
}

// A settings text with line breaks still makes one header comment.
TEST(ImageIoSettingsText, LineBreaksCannotEndANetpbmComment) {
    TempDir dir;
    velliq::io::WriteOptions options;
    // Written as it stands, the second line would read ENDHDR, which ends a PAM header, and the
    // rest would be taken for pixels. Each line break is expected to become a space.
    options.settings = "radius=2\nENDHDR\nthreshold=0";
    const std::string path = dir.File("x.pam");
    ASSERT_EQ(velliq::io::WriteImage(path, RandomFrame(3, 2, Depth::k8, 1),
                                     LayoutOf(Format::PAM, 3, 8), options),
              "");
    std::string settings;
    ASSERT_EQ(velliq::io::ReadSettingsText(path, &settings), "");
    EXPECT_EQ(settings, "radius=2 ENDHDR threshold=0");
}

// A damaged output is an error, not an output with other settings; an
// output written without settings reads as holding none.
TEST(ImageIoSettingsText, TruncatedOutputsAreErrors) {
    TempDir dir;
    for (Format format : {Format::PNG, Format::TIFF, Format::PAM, Format::PPM}) {
        // PNG and TIFF depend on how the module was built, so formats without support are skipped.
        if (!Supported(format)) continue;
        SCOPED_TRACE(FormatName(format));
        const std::string path = dir.File(std::string("s") + Extension(format));
        const FileLayout layout = LayoutOf(format, 3, 16);
        ASSERT_EQ(velliq::io::WriteImage(path, RandomFrame(40, 30, Depth::k16, 2), layout), "");
        // Starts non-empty to show that a successful read without settings clears the string.
        std::string settings = "stale";
        ASSERT_EQ(velliq::io::ReadSettingsText(path, &settings), "");
        EXPECT_EQ(settings, "");

        velliq::io::WriteOptions options;
        options.settings = kSettings;
        ASSERT_EQ(velliq::io::WriteImage(path, RandomFrame(40, 30, Depth::k16, 2), layout, options),
                  "");
        std::vector<uint8_t> bytes = Slurp(path);
        // In the PAM and PPM files the pixels alone take 40 * 30 * 3 * 2 = 7200 bytes, so the cut
        // falls among them and the header with the settings stays whole. The reader must therefore
        // notice missing pixels, not just a broken header.
        bytes.resize(bytes.size() * 3 / 4);
        Spit(path, bytes);
        // A failed read has to leave the caller's string as it was.
        settings = "untouched";
        EXPECT_NE(velliq::io::ReadSettingsText(path, &settings), "");
        EXPECT_EQ(settings, "untouched");
    }
}

}  // namespace
