// Which kernel renders a frame. Header-only, so that a host-side tool can
// name the kernel the effect will choose for the same inputs.
#pragma once

#include <cstdint>

namespace velliq {

enum class KernelId {
    kCopy,
    kMedianDeepRGBA,
    kMedianRGBAVector,
    kMedianRGBA,
    kMedianDeepRGB,
    kMedianRadiusOne,
    kMedianRGBVector,
    kMedianRGB,
    // Full-precision frames (host/vx_precision.h), only through the
    // extended render command.
    kMedianFull16RGBA,
    kMedianFull16RGB,
    kMedianFloatRGBA,
    kMedianFloatRGB,
};

// Rows are tested from the top; the first that matches wins. `radius` is the
// parameter as set, not the effective radius.
constexpr KernelId ChooseKernel(bool alpha, int32_t radius, bool deep, bool vector_permitted) {
    if (radius == 0) return KernelId::kCopy;
    if (alpha) {
        if (deep) return KernelId::kMedianDeepRGBA;
        return vector_permitted ? KernelId::kMedianRGBAVector : KernelId::kMedianRGBA;
    }
    if (deep) return KernelId::kMedianDeepRGB;
    if (radius == 1) return KernelId::kMedianRadiusOne;
    return vector_permitted ? KernelId::kMedianRGBVector : KernelId::kMedianRGB;
}

// The kernel of a full-precision frame: `float_samples` for 32-bit float,
// otherwise full-range 16-bit.
constexpr KernelId ChoosePreciseKernel(bool alpha, int32_t radius, bool float_samples) {
    if (radius == 0) return KernelId::kCopy;
    if (float_samples) return alpha ? KernelId::kMedianFloatRGBA : KernelId::kMedianFloatRGB;
    return alpha ? KernelId::kMedianFull16RGBA : KernelId::kMedianFull16RGB;
}

constexpr const char* KernelName(KernelId id) {
    switch (id) {
        case KernelId::kCopy: return "copy";
        case KernelId::kMedianDeepRGBA: return "MedianDeepRGBA";
        case KernelId::kMedianRGBAVector: return "MedianRGBAVector";
        case KernelId::kMedianRGBA: return "MedianRGBA";
        case KernelId::kMedianDeepRGB: return "MedianDeepRGB";
        case KernelId::kMedianRadiusOne: return "MedianRadiusOne";
        case KernelId::kMedianRGBVector: return "MedianRGBVector";
        case KernelId::kMedianRGB: return "MedianRGB";
        case KernelId::kMedianFull16RGBA: return "MedianFull16RGBA";
        case KernelId::kMedianFull16RGB: return "MedianFull16RGB";
        case KernelId::kMedianFloatRGBA: return "MedianFloatRGBA";
        case KernelId::kMedianFloatRGB: return "MedianFloatRGB";
    }
    return "?";
}

}  // namespace velliq
