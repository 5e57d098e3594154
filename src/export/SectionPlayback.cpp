// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/SectionPlayback.h"

// Steps a playback engine through a range of frames and lends out its composed picture with click
// rings and cursor drawn in place. start() and next() settle the picture, the rings and the glide
// plan of one frame; show() can then be called for several times within it. show() saves the
// pixels it draws over, and hide() puts them back before the engine goes on, since both work on
// the same composedFrame.
SectionPlayback::SectionPlayback(Stream& file, const SectionData& section, MessageSink& messages, OverlayText* text)
    : file_(file), section_(section), engine_(messages, text), overlays_(text != nullptr)
{}

bool SectionPlayback::start(int32_t from, int32_t to)
{
    hide();
    if (!engine_.open(file_, section_))
        return false;
    // The engine's range ends before its last frame number: the tick's end test.
    const bool whole = from == 0 && to >= engine_.frameCount - 1;
    // start(10, 19) sets the range {10, 20}; with 100 frames, start(0, 99) counts as whole and
    // sets none.
    engine_.setRange(whole ? std::nullopt : std::optional(std::pair{from, to + 1}));
    engine_.showFirstPicture();
    if (from > 0 && engine_.brokenRecord)
        return false; // the picture could not be rebuilt
    rings_.reset();
    glide_ = engine_.glidePlan(GlideStepsPerFrame(engine_.section.header.frameInterval));
    return true;
}

bool SectionPlayback::next()
{
    hide();
    if (engine_.atEnd())
        return false;
    const FrameChange change = engine_.tick();
    rings_.reset();
    if (overlays_ && change.ringsShown)
        rings_ = change.click;
    // No time goes by while the export composes: the whole budget but the
    // period kept in hand.
    glide_ = engine_.glidePlan(GlideStepsPerFrame(engine_.section.header.frameInterval) - 1);
    return true;
}

std::optional<Point> SectionPlayback::cursorAt(int64_t elapsed) const
{
    if (!engine_.hasCursor() || engine_.cursorState.icon.isNull())
        return std::nullopt;
    const auto [x, y] = GlidePositionAt(glide_, engine_.section.header.frameInterval, elapsed);
    return Point{TruncToPixel(x), TruncToPixel(y)};
}

const Picture& SectionPlayback::show(int64_t elapsed, bool withCursor)
{
    hide();
    Picture& composed = engine_.composedFrame;
    const auto keep = [&](const Rect& area) {
        // Clipped to the picture: an icon 32 pixels wide at x = -10 saves 22 columns at x = 0.
        const Rect inside = Intersection(area, composed.rect());
        if (!inside.empty())
            under_.push_back({composed.copy(inside), Point{inside.x, inside.y}});
    };
    if (rings_) {
        keep(ClickRingsArea(rings_->x, rings_->y));
        DrawClickRings(composed, rings_->x, rings_->y, rings_->kind);
    }
    if (withCursor)
        if (const auto at = cursorAt(elapsed)) {
            const CursorIcon& icon = engine_.cursorState.icon;
            keep(Rect{at->x, at->y, icon.width(), icon.height()});
            DrawCursor(composed, at->x, at->y, icon);
        }
    return composed;
}

void SectionPlayback::hide()
{
    // Backwards: where the cursor overlaps the rings, its saved pixels contain them, so the rings'
    // own background must go back last.
    for (auto it = under_.rbegin(); it != under_.rend(); ++it)
        RestoreBackground(engine_.composedFrame, it->pixels, it->at.x, it->at.y);
    under_.clear();
}
