// A world that owns its pixels, laid out as a host may lay one out: rows
// padded wider than the image, or stored bottom-up (negative row bytes).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "effect/boundary/vx_effect.h"
#include "effect/boundary/vx_precision.h"

namespace vxhost {

// A world's sample format: 8-bit, the host's deep 0..32768, or one of the
// full-precision formats (host/vx_precision.h).
enum class Format { k8, kDeep, kFull16, kFloat };

class World {
public:
    // A world of any format; the flags say which.
    World(int32_t width, int32_t height, Format format, int32_t pad_bytes = 0,
          bool bottom_up = false)
        : World(width, height, format == Format::kDeep, pad_bytes, bottom_up, format) {}
    World() { world_ = EffectWorld{0, 0, 0, 0, nullptr}; }
    // `pad_bytes` are added to every row; `bottom_up` stores the last row first.
    World(int32_t width, int32_t height, bool deep, int32_t pad_bytes = 0, bool bottom_up = false)
        : World(width, height, deep, pad_bytes, bottom_up, deep ? Format::kDeep : Format::k8) {}
    World(const World& o) { *this = o; }

private:
    World(int32_t width, int32_t height, bool deep, int32_t pad_bytes, bool bottom_up,
          Format format)
        : deep_(deep), format_(format) {
        const int64_t pixel = PixelBytesOf(format);
        const int64_t w = width > 0 ? width : 0;
        const int64_t h = height > 0 ? height : 0;
        const int64_t stride = w * pixel + pad_bytes;
        storage_.assign(static_cast<size_t>(stride * h + 16), 0);
        world_.flags = FlagsOf(format);
        world_.width = width;
        world_.height = height;
        world_.row_bytes = static_cast<int32_t>(bottom_up ? -stride : stride);
        world_.data = bottom_up && h > 0 ? storage_.data() + stride * (h - 1) : storage_.data();
    }

public:
    static int32_t FlagsOf(Format format) {
        switch (format) {
            case Format::kDeep: return WORLD_FLAG_DEEP;
            case Format::kFull16: return WORLD_FLAG_FULL16;
            case Format::kFloat: return WORLD_FLAG_FLOAT;
            case Format::k8: break;
        }
        return 0;
    }
    static int64_t PixelBytesOf(Format format) {
        return format == Format::kFloat ? 16 : (format == Format::k8 ? 4 : 8);
    }

    World& operator=(const World& o) {
        if (this == &o) return *this;
        deep_ = o.deep_;
        format_ = o.format_;
        storage_ = o.storage_;
        world_ = o.world_;
        world_.data = storage_.data() +
                      (static_cast<const uint8_t*>(o.world_.data) - o.storage_.data());
        return *this;
    }

    EffectWorld& world() { return world_; }
    const EffectWorld& world() const { return world_; }
    int32_t width() const { return world_.width; }
    int32_t height() const { return world_.height; }
    bool deep() const { return deep_; }
    Format format() const { return format_; }

    uint8_t* row(int32_t r) {
        return static_cast<uint8_t*>(world_.data) + int64_t(r) * world_.row_bytes;
    }
    const uint8_t* row(int32_t r) const {
        return static_cast<const uint8_t*>(world_.data) + int64_t(r) * world_.row_bytes;
    }
    Pixel8& px8(int32_t x, int32_t y) { return reinterpret_cast<Pixel8*>(row(y))[x]; }
    const Pixel8& px8(int32_t x, int32_t y) const {
        return reinterpret_cast<const Pixel8*>(row(y))[x];
    }
    Pixel16& px16(int32_t x, int32_t y) { return reinterpret_cast<Pixel16*>(row(y))[x]; }
    const Pixel16& px16(int32_t x, int32_t y) const {
        return reinterpret_cast<const Pixel16*>(row(y))[x];
    }
    PixelF32& pxf(int32_t x, int32_t y) { return reinterpret_cast<PixelF32*>(row(y))[x]; }
    const PixelF32& pxf(int32_t x, int32_t y) const {
        return reinterpret_cast<const PixelF32*>(row(y))[x];
    }

    // Every byte of the storage, padding included: to prove what was written.
    const std::vector<uint8_t>& storage() const { return storage_; }
    void Fill(uint8_t byte) { std::memset(storage_.data(), byte, storage_.size()); }

private:
    bool deep_ = false;
    Format format_ = Format::k8;
    std::vector<uint8_t> storage_;
    EffectWorld world_;
};

}  // namespace vxhost
