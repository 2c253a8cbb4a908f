// MedianRGB: the general kernel for 8-bit frames with alpha passed through.
// One ByteHistogram per colour channel follows the window along the
// serpentine walk; each pixel reads its three medians from them.
#include "kernels/byte_histogram.h"
#include "kernels/column_median.h"
#include "kernels/filter_model.h"
#include "kernels/kernels.h"
#include "kernels/serpentine.h"
#include "kernels/small_window.h"

namespace velliq {

VxErr MedianRGB(const KernelArgs& args) {
    RowTables rows(args);
    if (!rows.granted()) return ERR_OUT_OF_MEMORY;
    rows.Fill(args);
    if (SmallWindowServes(args.radius))
        return SmallWindowRender(SmallWindowOf(args, false, rows.in(), rows.out()));
    VxErr result;
    if (RenderByColumns(args, kColumnsFirstRadiusRGB, rows.in(), rows.out(), &result)) return result;

    SlidingWindow8<false> window(args.thr8);
    RowTableSteps<SlidingWindow8<false>> steps(args, rows.in(), &window);
    return SerpentineWalk(args, rows.in(), rows.out(), steps);
}

}  // namespace velliq
