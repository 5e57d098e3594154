// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"
#include "container/Section.h"
#include "container/Stream.h"
#include "engine/FrameMarks.h"
#include "engine/Seek.h"
#include "media/PictureCodec.h"
#include "qtdraw/OverlayPaint.h"
#include "qtdraw/QtPicture.h"

#include <QImage>
#include <QPoint>
#include <cstdint>
#include <optional>
#include <vector>

// Where the player draws the cursor while a frame is on screen. Between two
// frames the player moves it in straight-line steps, one per cursor-timer
// period (frameInterval / glideStepsPerFrame ms, about 40 ms): steps is the
// glide budget the frame tick left (glideStepsPerFrame − 1, or
// glideStepsPerFrame for the first picture of a section), and a click at the
// frame holds the cursor for the first half of it.
struct GlideFrame {
    float fromX = 0, fromY = 0; // where the frame shows the cursor
    float toX = 0, toY = 0;     // the next frame's position
    int32_t frameInterval = 1;
    int32_t steps = 0;
    bool clickHold = false;
};

// The number of cursor steps per frame interval: frameInterval / 40, at least 1.
int32_t GlideStepsPerFrame(int32_t frameInterval);
// The cursor position elapsed ms after the frame was shown.
QPointF GlidePositionAt(const GlideFrame& glide, int64_t elapsed);

// One section played from a frame on, frame after frame, the way the frame
// tick composes it: the composed picture with caption and time label, the
// click of the frame, the cursor and its glide.
class SectionPlayback {
public:
    SectionPlayback(Stream& file, const SectionData& section, MessageSink& messages, bool overlays);

    // Shows frame `from` as playback from there shows it: frame 0 as the
    // section loader does (no time label yet, no click mark), a later frame
    // rebuilt by seeking and then composed by the frame tick. False when
    // not even the picture could be rebuilt.
    bool start(int32_t from);
    // Composes the following frame.
    void next();

    int32_t frame() const { return frame_; }
    // A record could not be read: playback ends the section after this frame.
    bool broken() const { return broken_; }

    // Where the cursor stands elapsed ms into the frame, in pixels; nullopt
    // when the section has no cursor.
    std::optional<QPoint> cursorAt(int64_t elapsed) const;
    // What the player shows elapsed ms into the frame, as a picture of its own.
    QImage picture(int64_t elapsed, bool withCursor);
    // The same drawn onto the composed picture itself (no copy of the whole
    // picture); valid until hide(), which takes click rings and cursor away again.
    const QImage& show(int64_t elapsed, bool withCursor);
    void hide();

private:
    void tick();
    void drawCaption();
    void readGlideTarget();

    Stream& file_;
    const SectionData& section_;
    PictureDecoder decoder_;
    FrameReader reader_;
    bool overlays_;
    bool hasCursor_;
    CaptionStyle caption_;

    Picture composed_;
    QImage shown_; // composed_ as show() hands it out
    Picture timeLabelBackground_;
    int32_t timeLabelFrame_ = -2;
    CursorState cursor_;
    GlideFrame glide_;
    std::optional<ClickAtFrame> click_;
    int32_t frame_ = -1;
    bool broken_ = false;
    struct Saved {
        Picture pixels;
        QPoint at;
    };
    std::vector<Saved> under_; // what show() drew over, last drawn last
};
