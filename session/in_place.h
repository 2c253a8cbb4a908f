// A frame rendered over itself through the host's band stream: each band's
// view is filled from the frame's rows, and the band's rendered rows are
// written back over the frame as soon as no other band still has to read
// them, so a render holds one frame and a few bands' rows, not two frames.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/rendered_rows.h"
#include "vxhost/host.h"

namespace velliq::session {

// The own rows of a streamed band (PlanStream) for a frame of `width` x
// `height` rendered on `threads` threads with `halo` rows of halo: about
// four bands a thread, none under the host's smallest band (64 Ki pixels),
// and never fewer than twice the halo, so that a band's rows are read by
// its two neighbours' views at most, from its two edges.
int32_t InPlaceBandRows(int32_t width, int32_t height, int32_t halo, int32_t threads);

class InPlaceStream : public vxhost::BandStream {
public:
    // `plan` is the host's PlanStream for the frame: the bands Fill and
    // Take will be called for. With `samples_only`, a frame that keeps its
    // file's samples drops its pixels first (io::RenderedRows::DropPixels):
    // the bands are filled from the samples, and only they are rendered
    // over.
    InPlaceStream(io::Frame* frame, std::vector<vxhost::BandReport> plan, bool samples_only);

    void Fill(int32_t top, const EffectWorld& rows) override;
    void Take(int32_t first, const EffectWorld& rows) override;
    // For a band whose view was read where it lies in the frame rather than
    // filled (InPlaceTiles): the band has rendered, so its view has been
    // read, and these are its own rows (as Take).
    void Rendered(int32_t first, const EffectWorld& rows);

    // Whether every band was taken and all its rows are in the frame.
    bool Complete() const;

private:
    // A band's edge rows, kept until the neighbour that reads them has
    // filled its view.
    struct Edge {
        int32_t first = 0, count = 0;
        std::vector<uint8_t> rows;
        bool waiting = false;
    };
    struct State {
        bool filled = false, taken = false;
        Edge top, bottom;  // read by the band above / below
    };
    size_t IndexOf(int32_t row, bool by_view_top) const;
    // Band i's view has been read: the neighbours' edges it read may go.
    void ViewRead(size_t i);
    void Write(const uint8_t* rows, int32_t first, int32_t count) const;

    io::RenderedRows out_;
    std::vector<vxhost::BandReport> plan_;
    std::vector<State> state_;
    mutable std::mutex mutex_;
    bool failed_ = false;  // an edge's rows could not be kept
};

}  // namespace velliq::session
