// A frame rendered over itself in tiles: chunks of rows, each cut into the
// host's strips of columns (large windows), all taken from one queue by the
// render's threads (vxhost::Host::RenderTiles). A chunk's rendered rows go
// back over the frame as soon as its last tile has rendered, on that tile's
// thread, while the others render the next chunk's tiles; only the rows a
// neighbouring chunk still reads wait for it (InPlaceStream's edges).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "imageio/image_io.h"
#include "session/in_place.h"
#include "vxhost/host.h"

namespace velliq::session {

// The own rows of each chunk of a frame `height` rows tall rendered in place
// in chunks, with `halo` rows of halo: six chunks, none under twice the halo
// (so that only its two neighbours read a chunk's rows).
int32_t InPlaceChunkRows(int32_t height, int32_t halo);

// The tiles of a width x height frame (world flags `world_flags`) rendered
// in place in chunks for these parameters: chunk by chunk from the top, each
// chunk's view (its rows and halo) cut as the host cuts a frame of that size
// (vxhost::PlanRender: strips of columns for large windows), each tile's own
// rows the chunk's and its view the chunk's view rows; a chunk the host
// would render as one command is one tile of the frame's width.
std::vector<vxhost::BandReport> PlanInPlaceTiles(const vxhost::RenderParams& params, int32_t width,
                                                 int32_t height, int32_t world_flags,
                                                 const vxhost::BandLimits& limits);

class InPlaceTiles : public vxhost::TileSink {
public:
    // `tiles` as PlanInPlaceTiles gives them: every chunk's tiles together,
    // the chunks in order from the top. The frame keeps its pixels (the
    // tiles' views read them).
    InPlaceTiles(io::Frame* frame, const std::vector<vxhost::BandReport>& tiles);

    void Take(size_t index, const EffectWorld& own) override;

    // Whether every tile was taken and all the frame's rows are written back.
    bool Complete() const;

private:
    // Rows of a chunk: memory whose pages are in before the tiles write it.
    struct FreeRows {
        void operator()(uint8_t* rows) const;
    };
    using Rows = std::unique_ptr<uint8_t, FreeRows>;
    static Rows NewRows(size_t bytes);

    struct Chunk {
        int32_t first = 0, rows = 0;
        size_t tiles_left = 0, tiles_taken = 0;  // under mutex_
        std::once_flag made;                     // `rendered` taken
        Rows rendered;                           // the chunk's own rows, while its tiles come in
    };
    // Chunk `chunk`'s rows, taken (from those of a chunk written back, or
    // fresh) by the first caller; nullptr when no memory was left.
    uint8_t* RowsOf(size_t chunk);

    std::vector<size_t> chunk_of_;    // tile -> chunk
    std::vector<int32_t> first_col_;  // tile -> its first own column
    std::vector<Chunk> chunks_;
    std::vector<Rows> spare_;              // rows of chunks written back, for the next
    std::unique_ptr<InPlaceStream> rows_;  // the chunks as bands of rows
    int64_t row_bytes_ = 0, pixel_bytes_ = 0;
    int32_t most_rows_ = 0;  // of any chunk: the rows each chunk's buffer holds
    mutable std::mutex mutex_;
    bool failed_ = false;  // a chunk's rows could not be taken
};

}  // namespace velliq::session
