#include "effect/kernels/filter_model.h"

namespace velliq {

ChannelThresholds ThresholdsOf(int32_t raw) {
    const int32_t t = raw < 0 ? 0 : (raw > kMaxRawThreshold ? kMaxRawThreshold : raw);
    // Halves rounded up: round(t * 255 / 65536) and round(t / 2), exact in
    // integers (t * 255 + 32768 stays far below 2^31).
    return ChannelThresholds{(t * 255 + 32768) >> 16, (t + 1) >> 1};
}

int64_t Bytes32(int32_t count, int32_t item_bytes, int32_t extra) {
    const int64_t bytes = static_cast<int64_t>(count < 0 ? 0 : count) * item_bytes + extra;
    return bytes > INT32_MAX ? kSizeTooLarge : (bytes < 0 ? 0 : bytes);
}

void FillRowTable(uint8_t** table, uint8_t* base, int32_t row_bytes, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r) table[r] = RowAddress(base, row_bytes, r);
}

}  // namespace velliq
