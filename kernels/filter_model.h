// What every kernel shares: the effective radius, the thresholds in channel
// units, the frame as the kernel reads it, row tables, and one owner of the
// kernel's host handles so that every exit disposes them the same way.
#pragma once

#include <cstdint>

#include "host/vx_effect.h"

namespace velliq {

// Radius scaled by the mean of the two downsample factors, rounded to the
// nearest integer with halves rounded up.
int32_t EffectiveRadius(int32_t radius, VxRatio x, VxRatio y);

// The raw 16.16 threshold (0..65536) in 8-bit units (0..255) and in 16-bit
// units (0..32768).
int32_t Threshold8(int32_t raw);
int32_t Threshold16(int32_t raw);

// The frame and parameters as a kernel reads them, taken once from its
// arguments. Width and height are the output world's and serve for both.
struct FilterFrame {
    int32_t width;
    int32_t height;
    uint8_t* in_base;
    int32_t in_row_bytes;
    uint8_t* out_base;
    int32_t out_row_bytes;
    int32_t radius;     // the Radius parameter as set
    int32_t threshold;  // raw 16.16
    VxRatio downsample_x;
    VxRatio downsample_y;
    void* effect_ref;
    const VxCallbacks* cb;
};

FilterFrame ReadFrame(const InData* in, ParamDef* params[], const EffectWorld* output);

// Signals a size that does not fit the arithmetic a kernel forms it in.
constexpr int64_t kSizeTooLarge = -1;

// Bytes of `count` items of `item_bytes` plus `extra`, which the kernels form
// in signed 32-bit arithmetic: kSizeTooLarge where that would overflow. A
// negative count asks for no items.
int64_t Bytes32(int32_t count, int32_t item_bytes, int32_t extra = 0);

// Row r of a world starts at base + r * row_bytes; row bytes may be negative.
inline uint8_t* RowAddress(uint8_t* base, int32_t row_bytes, int32_t r) {
    return base + static_cast<int64_t>(r) * row_bytes;
}
void FillRowTable(uint8_t** table, uint8_t* base, int32_t row_bytes, int32_t rows);

// Owns up to N host handles of one kernel call. All are requested before any
// is tested; the destructor disposes each allocated one, without unlocking,
// in the kernel's own order. Handles are reached through the handle.
template <int N>
class HostHandles {
public:
    HostHandles(const VxCallbacks* cb, const int (&dispose_order)[N]) : cb_(cb) {
        for (int i = 0; i < N; ++i) {
            order_[i] = dispose_order[i];
            handles_[i] = nullptr;
        }
    }
    HostHandles(const HostHandles&) = delete;
    HostHandles& operator=(const HostHandles&) = delete;
    ~HostHandles() {
        for (int i = 0; i < N; ++i) {
            VxHandle h = handles_[order_[i]];
            if (h != nullptr) cb_->dispose_handle(h);
        }
    }

    // A size that does not fit (kSizeTooLarge) is refused without asking the
    // host, exactly as if the host had refused it.
    void Request(int i, int64_t bytes) {
        handles_[i] = bytes < 0 ? nullptr : cb_->new_handle(static_cast<uint64_t>(bytes));
    }
    bool AllGranted() const {
        for (int i = 0; i < N; ++i)
            if (handles_[i] == nullptr) return false;
        return true;
    }
    void Lock(int i) { cb_->lock_handle(handles_[i]); }
    template <class T>
    T* Memory(int i) const {
        return static_cast<T*>(*handles_[i]);
    }

private:
    const VxCallbacks* cb_;
    VxHandle handles_[N];
    int order_[N];
};

}  // namespace velliq
