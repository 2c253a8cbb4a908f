// The Python package's numpy <-> frame conversions, each instruction form
// alone (then the plain loops for the rest of the row) against the plain
// loops alone, byte for byte: every channel count at both depths, widths
// around each form's step and its read-ahead, random samples over the whole
// range, a rendered frame that keeps some samples and replaces others, and
// the write back in place as well as into a second image.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "effect/kernels/cpu_features.h"
#include "python/native/convert.h"
#include "python/native/convert_rows.h"

namespace {

using velliq::python::ImageLayout;
namespace rows = velliq::python::rows;

struct Form {
    const char* name;
    rows::Chain chain;
};

// Each form alone, where the processor runs it, and the processor's own chain.
std::vector<Form> Forms() {
    std::vector<Form> forms;
    auto one = [](const rows::Forms* f) {
        rows::Chain c;
        c.forms[c.count++] = f;
        return c;
    };
    forms.push_back({"sse2", one(&rows::kSse2Forms)});
    if (velliq::ProcessorHasSsse3()) forms.push_back({"ssse3", one(&rows::kSsse3Forms)});
    if (velliq::ProcessorHasAvx2()) forms.push_back({"avx2", one(&rows::kAvx2Forms)});
    forms.push_back({"processor", rows::ProcessorChain()});
    return forms;
}

ImageLayout Packed(int64_t height, int64_t width, int64_t channels, bool deep) {
    ImageLayout l;
    l.height = height;
    l.width = width;
    l.channels = channels;
    l.deep = deep;
    return velliq::python::PackedLayout(l);
}

TEST(ConvertForms, EveryFormEqualsThePlainLoops) {
    const rows::Chain plain;  // no vector form: the plain loops alone
    std::mt19937 random(11);
    for (bool deep : {false, true}) {
        for (int64_t channels = 1; channels <= 4; ++channels) {
            for (int64_t width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 15, 16, 17, 31, 33, 300}) {
                const ImageLayout l = Packed(3, width, channels, deep);
                const size_t bytes = static_cast<size_t>(l.height * l.row_stride);
                std::vector<uint8_t> image(bytes);
                for (uint8_t& b : image) b = static_cast<uint8_t>(random());
                const size_t frame_bytes = static_cast<size_t>(
                    l.height * l.width * velliq::python::FramePixelBytes(deep));
                std::vector<uint8_t> want_frame(frame_bytes);
                rows::ImageToFrameWith(plain, image.data(), l, want_frame.data(), 1);
                // The render: half the samples kept, the others replaced by
                // any value of the frame's range.
                std::vector<uint8_t> rendered = want_frame;
                if (deep) {
                    for (size_t i = 0; i + 1 < rendered.size(); i += 2) {
                        if (random() % 2 == 0) continue;
                        const uint16_t v = static_cast<uint16_t>(random() % 32769);
                        std::memcpy(&rendered[i], &v, 2);
                    }
                } else {
                    for (uint8_t& b : rendered)
                        if (random() % 2 != 0) b = static_cast<uint8_t>(random());
                }
                std::vector<uint8_t> want_image(bytes);
                rows::FrameToImageWith(plain, rendered.data(), image.data(), l, want_image.data(),
                                       l, 1);
                for (const Form& form : Forms()) {
                    const std::string what = std::string(form.name) +
                                             (deep ? " 16-bit " : " 8-bit ") +
                                             std::to_string(channels) + " channels, width " +
                                             std::to_string(width);
                    std::vector<uint8_t> frame(frame_bytes, 0xA5);
                    rows::ImageToFrameWith(form.chain, image.data(), l, frame.data(), 1);
                    EXPECT_EQ(frame, want_frame) << what;
                    std::vector<uint8_t> out(bytes, 0x5A);
                    rows::FrameToImageWith(form.chain, rendered.data(), image.data(), l, out.data(),
                                           l, 1);
                    EXPECT_EQ(out, want_image) << what;
                    std::vector<uint8_t> in_place = image;
                    rows::FrameToImageWith(form.chain, rendered.data(), in_place.data(), l,
                                           in_place.data(), l, 1);
                    EXPECT_EQ(in_place, want_image) << what << " in place";
                }
            }
        }
    }
}

}  // namespace
