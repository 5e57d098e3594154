// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"
#include "container/Section.h"
#include "container/Stream.h"
#include "engine/FrameMarks.h"
#include "engine/Overlay.h"
#include "engine/Seek.h"
#include "media/PictureCodec.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The playback engine: one section played frame by frame, the same way for
// every front end. It is passive: no threads, timers or clocks. A front end
// asks (show the first picture, one frame tick, skip what was missed, show
// frame n or index point k) and gets back what changed; it gives the engine
// its time (its own clock decides when to tick and which glide step is due),
// and shows, sounds and writes what the engine composed.

// What comes after the end of a section.
enum class AfterSection {
    Close,        // the player closes
    Restart,      // the section starts again at frame 0 (its restart command)
    NextSection,  // section + 1
    FirstSection, // section 0
};
AfterSection WhatFollowsSection(bool multiSection, int32_t section, int32_t sectionCount, bool loop, bool rangeActive);

// Where the sound of frame f starts, in milliseconds: frameInterval × f, held
// within 0 … INT32_MAX so that a huge frame number cannot wrap around.
int32_t SoundPosition(int32_t frameInterval, int32_t frame);

// Cursor-timer periods per frame interval: frameInterval / 40, at least 1.
int32_t GlideStepsPerFrame(int32_t frameInterval);

// The cursor's way over one frame interval: from where the frame shows it
// to the next frame's position, in `steps` straight-line steps, held on a
// click for the first half.
struct GlidePlan {
    float fromX = 0;
    float fromY = 0;
    float toX = 0;
    float toY = 0;
    int32_t steps = 0; // the glide budget (glideSteps)
    bool clickHold = false;

    // Where step s of n puts the cursor (s = 0 is the start).
    std::pair<float, float> at(int32_t s, int32_t n) const
    {
        return {GlideCoordinate(fromX, toX, s, n), GlideCoordinate(fromY, toY, s, n)};
    }
};

// What cursor-timer message s (1, 2, … since the frame was shown) does.
struct GlideMessage {
    enum Kind {
        Nothing, // the glide is complete, there is none, or an end is NO_CURSOR
        Hold,    // the cursor holds on the click mark
        EndHold, // the hold ends: plan.steps is what is left, counting starts again at 0
        Step,    // the cursor moves from step `step` − 1 to step `step` of plan.steps
    };
    Kind kind = Nothing;
    int32_t step = 0;
};
// Applies message s to plan (an ended hold changes it) and says what it does.
GlideMessage GlideMessageAt(GlidePlan& plan, int32_t s);

// For a front end with a clock of its own: where the cursor stands elapsed
// ms after the frame was shown, the glide's messages coming every
// frameInterval / GlideStepsPerFrame ms.
std::pair<float, float> GlidePositionAt(const GlidePlan& plan, int32_t frameInterval, int64_t elapsed);

// The caption and the time label are written with the front end's fonts, at
// the places the engine gives, into the picture the engine composes.
class OverlayText {
public:
    virtual ~OverlayText() = default;
    // The caption with its top-left corner at (style.x, style.y), no
    // background. Returns the area it may have changed.
    virtual Rect drawCaption(Picture& canvas, const CaptionStyle& style) = 0;
    // The time label at TimeLabelPosition(canvas), no background.
    virtual void drawTimeLabel(Picture& canvas, const std::string& text) = 0;
};

// What a call changed.
struct FrameChange {
    // The part of composedFrame that changed (all of it after a start or jump).
    Rect damage;
    // The click record of the frame shown; its rings are drawn only when
    // ringsShown (the glide holds on the click in any case).
    std::optional<ClickAtFrame> click;
    bool ringsShown = false;
};

class PlaybackEngine {
public:
    // text may be null: no caption, no time label (the composed pictures alone).
    PlaybackEngine(MessageSink& messages, OverlayText* text);

    // Takes the section read from file; its frame records are read within
    // their own area from here on. False when its picture cannot be held.
    bool open(Stream& file, SectionData section);
    // A range of frames (from < to < frameCount), or none.
    void setRange(std::optional<std::pair<int32_t, int32_t>> range);

    // The section's first picture as playback starts it: frame 0 (or the
    // range's first frame, rebuilt by seeking) with caption and cursor, no
    // time label, no click mark; the glide target read.
    FrameChange showFirstPicture();

    // The section (or its range) is finished, or a record broke.
    bool atEnd() const;
    // Takes the broken flag away (the section's end has been acted on).
    void clearBroken() { brokenRecord = false; }
    // One frame tick's reading and composing: the previous time label taken
    // away, the record's cursor part and pictures, caption, glide target,
    // time label, the click; currentFrame raised by 1.
    FrameChange tick();
    // After a tick during which `missed` clock periods went by: skips up to
    // that many frames that change nothing. False when it stopped at a frame
    // that must be shown (the stream then stands at its record).
    bool skipEmptyFrames(int32_t missed, bool playing);
    // After a tick during which `missed` clock periods went by, for a front
    // end that shows the composed picture once a step (the browser page):
    // brings the picture to the frame due now, `missed` frames after the one
    // the tick composed (or the section's end, if nearer). Frames that change
    // nothing are skipped as skipEmptyFrames skips them; frames that change
    // the picture are composed onto it one after the other, not shown. When
    // an index point lies on the way, the frame before the one due is rebuilt
    // from there instead (as a jump does; fewer frames to compose) and the
    // whole picture counts as changed. The change returned is `shown`'s
    // joined with theirs; the click, rings and glide are the last frame's.
    struct CatchUp {
        FrameChange change;
        int32_t composed = 0; // frames after the tick's composed (the last of them is shown)
        int32_t skipped = 0;  // frames after the tick's that change nothing, passed over
        bool seeked = false;  // the frame due rebuilt from an index point (composed: the frames passed)
    };
    CatchUp catchUp(FrameChange shown, int32_t missed);

    // Makes frame n (0 … frameCount − 1) the next one a tick shows: the
    // picture of n − 1 rebuilt, the glide target of n read. progress(f, from)
    // follows the replayed frames. A seek that fails breaks the record, so
    // that the tick ends the section instead of reading garbage.
    void prepareFrame(int32_t n, const std::function<void(int32_t, int32_t)>& progress = {});
    // Makes index point k the next frame a tick shows: its record holds a
    // whole picture, so nothing is rebuilt. False when k is no point or its
    // record cannot be reached.
    bool prepareIndexPoint(int k);
    // The frame a tick showed last.
    int32_t frameShown() const { return currentFrame - 1; }
    // The index point the slider shows for frame f: the first at or after it
    // (the last point when f lies beyond them all).
    int indexPointAtOrAfter(int32_t f) const;

    // The glide of the frame shown, with the front end's budget.
    GlidePlan glidePlan(int32_t steps) const;

    // The section's stream reader (the tool and the tests read records through it).
    FrameReader reader() { return FrameReader{*file_, section, decoder_, messages_}; }
    bool hasCursor() const { return section.header.hasCursor == 1; }

    // The state, named as playback names it; front ends read it and the
    // desktop's commands set the settings' check marks.
    SectionData section;
    Picture composedFrame;
    CursorState cursorState;
    float cursorToX = 0;
    float cursorToY = 0;
    int32_t currentFrame = 0;
    int32_t frameCount = 0;
    bool rangeActive = false;
    int32_t rangeFrom = 0;
    int32_t rangeTo = 0;
    Picture timeLabelBackground;
    int32_t timeLabelFrame = 0;
    int32_t clickAtFrame = 0;
    bool brokenRecord = false;
    // For a front end that sends on only what changed (the page): the
    // change of an index point's record, a whole picture, is narrowed to the
    // pixels it really changed (most of a key picture is what was there).
    bool narrowKeyFrames = false;

private:
    Rect drawCaption();
    Rect timeLabelArea() const;
    void readGlideTarget();
    void takeTimeLabelAway();
    bool isIndexPoint(int32_t f) const;
    Rect changedSince(const std::vector<uint32_t>& before) const;

    MessageSink& messages_;
    OverlayText* text_;
    Stream* file_ = nullptr;
    PictureDecoder decoder_;
    CaptionStyle caption_;
    std::vector<uint32_t> keyBefore_; // the picture before a key frame (narrowKeyFrames)
};
