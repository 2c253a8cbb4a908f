/*
 * Lets bands of a frame be rendered over the frame itself although neighbouring views overlap. A
 * band's rows are split into a top edge the band above reads, a middle, and a bottom edge the band
 * below reads. Take writes the middle at once but holds a copy of an edge until its reader has
 * read it, and ViewRead then writes that copy. The bands' states are shared under mutex_, and
 * Complete tells at the end whether the rows went back.
 */
#include "session/in_place.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace velliq::session {

// About four bands per thread, unless a lower bound asks for longer ones. At 3840x2160 on 15
// threads `even` is 36 rows and `least` 18: halo 5 gives 36 rows, halo 40 gives 80. Twice the halo
// leaves room for both edges without overlap.
int32_t InPlaceBandRows(int32_t width, int32_t height, int32_t halo, int32_t threads) {
    const int64_t bands = int64_t(std::max(threads, 1)) * 4;
    const int64_t even = (int64_t(std::max(height, 1)) + bands - 1) / bands;
    // As the host's own bands: none under 64 Ki pixels, whose command would
    // cost more than it renders.
    const int64_t least = (vxhost::BandLimits().min_pixels + std::max(width, 1) - 1) /
                          std::max(width, 1);
    return static_cast<int32_t>(std::min<int64_t>(
        std::max<int64_t>({even, least, 2 * int64_t(std::max(halo, 0)), 8}), INT32_MAX));
}

// state_ is sized from plan_, which must therefore be initialised first. With an empty plan there
// are no bands, and Complete is true at once.
InPlaceStream::InPlaceStream(io::Frame* frame, std::vector<vxhost::BandReport> plan,
                             bool samples_only)
    : out_(frame), plan_(std::move(plan)), state_(plan_.size()) {
    if (samples_only) out_.DropPixels();
    for (size_t i = 0; i < plan_.size(); ++i) {
        const vxhost::BandReport& r = plan_[i];
        const int32_t end = r.first_row + r.rows;
        State& s = state_[i];
        // Rows the band above reads (its view reaches into this band) and
        // rows the band below reads.
        s.top.first = r.first_row;
        if (i > 0) {
            const vxhost::BandReport& up = plan_[i - 1];
            // With 36-row bands and halo 5, band 0's view ends before row 41, so band 1 (rows 36
            // to 71) has a top edge of 5 rows. Band 2's view starts at 67, which makes the bottom
            // edge 67 to 71.
            s.top.count = std::max(0, std::min(end, up.view_top + up.view_rows) - r.first_row);
        }
        // Without a band below, the bottom edge stays empty and those rows count as middle.
        s.bottom.first = end;
        if (i + 1 < plan_.size()) {
            s.bottom.first = std::max(r.first_row + s.top.count, plan_[i + 1].view_top);
            // A view reaching past its neighbours would read rows no edge keeps.
            if (plan_[i + 1].view_top < r.first_row + s.top.count ||
                (i > 0 && plan_[i - 1].view_top + plan_[i - 1].view_rows > end) ||
                (i + 2 < plan_.size() && plan_[i + 2].view_top < end))
                throw std::invalid_argument("bands too short for their halo");
        }
        s.bottom.count = end - s.bottom.first;
    }
}

// Returns the first match, so a search by view top needs distinct view tops.
size_t InPlaceStream::IndexOf(int32_t row, bool by_view_top) const {
    for (size_t i = 0; i < plan_.size(); ++i)
        if ((by_view_top ? plan_[i].view_top : plan_[i].first_row) == row) return i;
    throw std::logic_error("a band the plan does not hold");
}

void InPlaceStream::Write(const uint8_t* rows, int32_t first, int32_t count) const {
    out_.Write(rows, first, count);
}

void InPlaceStream::Fill(int32_t top, const EffectWorld& rows) {
    const size_t i = IndexOf(top, true);
    // Must come before ViewRead, which lets neighbours' rendered rows overwrite rows this view
    // reads.
    out_.Read(static_cast<uint8_t*>(rows.data), top, rows.height);
    ViewRead(i);
}

void InPlaceStream::Rendered(int32_t first, const EffectWorld& rows) {
    // After a Fill this changes nothing: the band is already marked, and no edge starts waiting
    // for a marked reader.
    ViewRead(IndexOf(first, false));
    Take(first, rows);
}

void InPlaceStream::ViewRead(size_t i) {
    // The neighbours' edges this view has just read may now be written.
    Edge* ready[2] = {nullptr, nullptr};
    {
        // Marking the view and looking for waiting edges share one lock with Take's check, so an
        // edge is either written by Take or found here, never missed. Clearing `waiting` makes
        // this call its one writer.
        std::lock_guard<std::mutex> lock(mutex_);
        state_[i].filled = true;
        if (i > 0 && state_[i - 1].bottom.waiting) ready[0] = &state_[i - 1].bottom;
        if (i + 1 < state_.size() && state_[i + 1].top.waiting) ready[1] = &state_[i + 1].top;
        for (Edge* e : ready)
            if (e != nullptr) e->waiting = false;
    }
    for (Edge* e : ready) {
        if (e == nullptr) continue;
        Write(e->rows.data(), e->first, e->count);
        // Swapping frees the copy's memory, which clear() would keep.
        std::vector<uint8_t>().swap(e->rows);
    }
}

void InPlaceStream::Take(int32_t first, const EffectWorld& rows) {
    const size_t i = IndexOf(first, false);
    State& s = state_[i];
    const int64_t row_bytes = out_.row_bytes();
    const uint8_t* data = static_cast<const uint8_t*>(rows.data);
    // `rows` starts at the band's first row, not at its view's top, and is packed at the frame's
    // row size.
    auto at = [&](int32_t row) {
        return data + int64_t(row - first) * row_bytes;
    };
    bool top_now = true, bottom_now = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s.taken = true;
        // An edge whose reader has not filled its view yet waits for it.
        auto keep = [&](Edge& e, bool reader_filled) {
            if (e.count == 0 || reader_filled) return true;
            try {
                e.rows.assign(at(e.first), at(e.first) + int64_t(e.count) * row_bytes);
            } catch (const std::bad_alloc&) {
                failed_ = true;  // the frame is not whole: Complete() says so
                return false;
            }
            e.waiting = true;
            return false;
        };
        top_now = keep(s.top, i == 0 || state_[i - 1].filled);
        bottom_now = keep(s.bottom, i + 1 >= state_.size() || state_[i + 1].filled);
    }
    const int32_t middle = s.top.first + s.top.count;
    // No neighbour's view reaches the middle, so it need not wait.
    Write(at(middle), middle, s.bottom.first - middle);
    if (top_now) Write(at(s.top.first), s.top.first, s.top.count);
    if (bottom_now) Write(at(s.bottom.first), s.bottom.first, s.bottom.count);
}

// Meant for after the render: ViewRead clears `waiting` before its write is done.
bool InPlaceStream::Complete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return false;
    for (const State& s : state_)
        if (!s.taken || s.top.waiting || s.bottom.waiting) return false;
    return true;
}

}  // namespace velliq::session
