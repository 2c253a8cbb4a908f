// The two-level histogram of one 8-bit channel over a filter window: 256 fine
// counters, one per value, and 16 coarse counters, one per run of 16 values,
// so that a median needs at most 16 + 16 steps instead of 256.
#pragma once

#include <cstdint>
#include <cstring>

namespace velliq {

struct ByteHistogram {
    // coarse[k] == fine[16 k] + ... + fine[16 k + 15]; each level sums to the
    // window count.
    int32_t fine[256];
    int32_t coarse[16];

    void Clear() {
        std::memset(fine, 0, sizeof fine);
        std::memset(coarse, 0, sizeof coarse);
    }
    void Add(uint8_t v) {
        ++fine[v];
        ++coarse[v >> 4];
    }
    void Remove(uint8_t v) {
        --fine[v];
        --coarse[v >> 4];
    }

    // The value at 0-based position `half` of the window's values in
    // ascending order. With half = n >> 1 this is the median (for even n the
    // upper of the two middle values). Both walks stop inside their arrays
    // because each level sums to n > half.
    uint8_t Median(int32_t half) const {
        int32_t rest = half;
        int32_t k = 0;
        while (rest - coarse[k] >= 0) {
            rest -= coarse[k];
            ++k;
        }
        int32_t v = 16 * k;
        while (rest - fine[v] >= 0) {
            rest -= fine[v];
            ++v;
        }
        return static_cast<uint8_t>(v);
    }
};

}  // namespace velliq
