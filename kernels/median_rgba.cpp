// MedianRGBA: the general kernel for 8-bit frames with alpha filtered. It is
// MedianRGB with a fourth ByteHistogram for alpha, counted over the same
// window; alpha is replaced by a test of its own, apart from the colour.
#include "kernels/byte_histogram.h"
#include "kernels/column_median.h"
#include "kernels/filter_model.h"
#include "kernels/kernels.h"
#include "kernels/serpentine.h"
#include "kernels/small_window.h"

namespace velliq {

VxErr MedianRGBA(const KernelArgs& args) {
    RowTables rows(args);
    if (!rows.granted()) return ERR_OUT_OF_MEMORY;
    rows.Fill(args);
    if (SmallWindowServes(args.radius))
        return SmallWindowRender(SmallWindowOf(args, false, rows.in(), rows.out()));
    VxErr result;
    if (RenderByColumns(args, kColumnsFirstRadiusRGBA, rows.in(), rows.out(), &result)) return result;

    SlidingWindow8<true> window(args.thr8);
    RowTableSteps<SlidingWindow8<true>> steps(args, rows.in(), &window);
    return SerpentineWalk(args, rows.in(), rows.out(), steps);
}

}  // namespace velliq
