// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"
#include "container/Section.h"
#include "container/Stream.h"
#include "engine/Playback.h"

#include <cstdint>
#include <optional>
#include <vector>

// One section played by the playback engine for the export's own clock: every
// frame composed in order (an export falls behind nothing, so nothing is
// skipped), the cursor's glide followed by the time into the frame.
class SectionPlayback {
public:
    // text null: no caption, time label or click rings (the pictures alone).
    SectionPlayback(Stream& file, const SectionData& section, MessageSink& messages, OverlayText* text);

    // Plays frames from … to (included) as playback of that range does: its
    // first frame as a section starts. False when not even that picture
    // could be had.
    bool start(int32_t from, int32_t to);
    // Composes the following frame; false at the end (of the range, or
    // behind a record that broke).
    bool next();

    // The frame shown.
    int32_t frame() const { return engine_.frameShown(); }

    // Where the cursor stands elapsed ms into the frame, in pixels; nullopt
    // when the section has no cursor.
    std::optional<Point> cursorAt(int64_t elapsed) const;
    // What the player shows elapsed ms into the frame, drawn onto the
    // composed picture itself (no copy of the whole picture); valid until
    // hide(), which takes the click rings and the cursor away again.
    const Picture& show(int64_t elapsed, bool withCursor);
    void hide();

private:
    Stream& file_;
    const SectionData& section_;
    PlaybackEngine engine_;
    bool overlays_;
    GlidePlan glide_;
    std::optional<ClickAtFrame> rings_;
    struct Saved {
        Picture pixels;
        Point at;
    };
    std::vector<Saved> under_; // what show() drew over, last drawn last
};
