// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/Playback.h"

#include <algorithm>

namespace {

bool IsNoCursor(float x, float y)
{
    return x == static_cast<float>(kNoCursor) && y == static_cast<float>(kNoCursor);
}

} // namespace

AfterSection WhatFollowsSection(bool multiSection, int32_t section, int32_t sectionCount, bool loop, bool rangeActive)
{
    if (!multiSection)
        return !loop || rangeActive ? AfterSection::Close : AfterSection::Restart;
    if (section + 1 != sectionCount)
        return AfterSection::NextSection;
    return loop ? AfterSection::FirstSection : AfterSection::Close;
}

int32_t SoundPosition(int32_t frameInterval, int32_t frame)
{
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t(frameInterval) * frame, 0, INT32_MAX));
}

int32_t GlideStepsPerFrame(int32_t frameInterval)
{
    return std::max<int32_t>(1, frameInterval / 40);
}

GlideMessage GlideMessageAt(GlidePlan& plan, int32_t s)
{
    if (s >= plan.steps || IsNoCursor(plan.fromX, plan.fromY) || IsNoCursor(plan.toX, plan.toY))
        return {GlideMessage::Nothing, 0};
    if (plan.clickHold) {
        // The cursor holds on the click mark for the first half of the frame;
        // the glide then runs over the steps left, from the same start.
        if (s <= plan.steps / 2)
            return {GlideMessage::Hold, 0};
        plan.steps -= s;
        plan.clickHold = false;
        return {GlideMessage::EndHold, 0};
    }
    return {GlideMessage::Step, s};
}

std::pair<float, float> GlidePositionAt(const GlidePlan& plan, int32_t frameInterval, int64_t elapsed)
{
    const int64_t period = std::max<int64_t>(1, frameInterval / GlideStepsPerFrame(frameInterval));
    // Past its budget (twice over, for a hold) the glide does nothing more.
    const int64_t messages = std::min<int64_t>(std::max<int64_t>(0, elapsed) / period, 2 * int64_t{plan.steps} + 2);
    // What the messages 1 … messages of GlideMessageAt leave, worked out
    // rather than stepped through: a frame of a long interval has millions
    // of them, and the page and the export ask for many places a frame.
    const std::pair<float, float> from{plan.fromX, plan.fromY};
    if (IsNoCursor(plan.fromX, plan.fromY) || IsNoCursor(plan.toX, plan.toY))
        return from;
    GlidePlan running = plan;
    int64_t afterHold = messages;
    if (plan.clickHold) {
        // Held up to message steps / 2, the hold ends at the message after
        // it (when that is still within the budget); the steps start again.
        const int64_t endHold = int64_t{plan.steps} / 2 + 1;
        if (endHold >= plan.steps || messages < endHold)
            return from;
        running.steps = static_cast<int32_t>(plan.steps - endHold);
        running.clickHold = false;
        afterHold = messages - endHold;
    }
    const int64_t last = std::min<int64_t>(afterHold, int64_t{running.steps} - 1);
    return last < 1 ? from : running.at(static_cast<int32_t>(last), running.steps);
}

PlaybackEngine::PlaybackEngine(MessageSink& messages, OverlayText* text) : messages_(messages), text_(text)
{}

bool PlaybackEngine::open(Stream& file, SectionData loaded)
{
    file_ = &file;
    section = std::move(loaded);
    caption_ = CaptionStyleOf(section.extras);
    frameCount = section.header.frameCount;
    brokenRecord = false;
    clickAtFrame = 0;
    rangeActive = false;
    timeLabelBackground = Picture(kTimeLabelWidth, kTimeLabelHeight);
    // Frame records are read within their own area only.
    file.setWindow(section.streamStart, section.recordsEnd);
    const int width = section.header.width;
    const int height = section.header.height;
    if (composedFrame.width() != width || composedFrame.height() != height)
        composedFrame = Picture(width, height, Rgb(0, 0, 0));
    return !composedFrame.isNull();
}

void PlaybackEngine::setRange(std::optional<std::pair<int32_t, int32_t>> range)
{
    rangeActive = range.has_value();
    if (range) {
        rangeFrom = range->first;
        rangeTo = range->second;
    }
}

Rect PlaybackEngine::drawCaption()
{
    if (!text_ || caption_.text.empty())
        return {};
    return text_->drawCaption(composedFrame, caption_);
}

Rect PlaybackEngine::timeLabelArea() const
{
    const Point at = TimeLabelPosition(composedFrame);
    return Intersection(Rect{at.x, at.y, kTimeLabelWidth, kTimeLabelHeight}, composedFrame.rect());
}

void PlaybackEngine::readGlideTarget()
{
    // The pair that heads the next record; the last frame has none, and the
    // cursor then stands still.
    if (!ReadCursorPosition(*file_, cursorToX, cursorToY)) {
        cursorToX = cursorState.x;
        cursorToY = cursorState.y;
    }
}

FrameChange PlaybackEngine::showFirstPicture()
{
    FrameReader r = reader();
    if (rangeActive) {
        if (!SeekToFrame(r, rangeFrom, composedFrame, cursorState))
            brokenRecord = true;
        currentFrame = rangeFrom + 1;
    } else {
        file_->setWindow(section.streamStart, section.recordsEnd);
        file_->seek(section.streamStart + kFirstRecordOffset);
        if (hasCursor() && !ReadCursorBlock(r, cursorState))
            brokenRecord = true;
        if (!brokenRecord && !ReadFirstPicture(r, composedFrame))
            brokenRecord = true;
        currentFrame = 1;
    }
    drawCaption();
    timeLabelBackground = SaveTimeLabelBackground(composedFrame);
    timeLabelFrame = 0;
    clickAtFrame = 0;
    if (hasCursor())
        readGlideTarget();
    return {composedFrame.rect(), std::nullopt, false};
}

bool PlaybackEngine::atEnd() const
{
    return currentFrame >= frameCount || (rangeActive && currentFrame >= rangeTo) || brokenRecord;
}

void PlaybackEngine::takeTimeLabelAway()
{
    RestoreTimeLabelBackground(composedFrame, timeLabelBackground);
}

FrameChange PlaybackEngine::tick()
{
    FrameChange change;
    const PlaySettings& settings = section.settings;
    if (settings.showTime == 1 && timeLabelFrame == currentFrame - 1) {
        takeTimeLabelAway();
        change.damage = timeLabelArea();
    }
    FrameReader r = reader();
    if (hasCursor()) {
        // Where the cursor is drawn with this frame: the pair that heads its
        // record, just read (by the tick before, or by a jump).
        const int64_t at = file_->pos();
        if (file_->seek(at - 8))
            ReadCursorPosition(*file_, cursorState.x, cursorState.y);
        file_->seek(at);
        if (!ReadCursorIcon(r, cursorState))
            brokenRecord = true;
    }
    if (!brokenRecord) {
        if (currentFrame > 0) {
            const bool key = narrowKeyFrames && isIndexPoint(currentFrame);
            if (key) {
                const int w = composedFrame.width();
                keyBefore_.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(composedFrame.height()));
                for (int y = 0; y < composedFrame.height(); ++y)
                    std::copy_n(composedFrame.row(y), w, keyBefore_.data() + static_cast<std::size_t>(y) * w);
            }
            Rect composed;
            if (!ComposeUpdates(r, composedFrame, &composed))
                brokenRecord = true;
            if (key && !brokenRecord)
                composed = Intersection(composed, changedSince(keyBefore_));
            change.damage = Union(change.damage, composed);
        } else {
            if (!ReadFirstPicture(r, composedFrame))
                brokenRecord = true;
            change.damage = composedFrame.rect();
        }
    }
    change.damage = Union(change.damage, drawCaption());
    if (hasCursor())
        readGlideTarget();
    if (settings.showTime == 1) {
        timeLabelBackground = SaveTimeLabelBackground(composedFrame);
        timeLabelFrame = currentFrame;
        if (text_)
            text_->drawTimeLabel(composedFrame, TimeLabelText(currentFrame, frameCount, section.header.frameInterval));
        change.damage = Union(change.damage, timeLabelArea());
    }
    // The search runs even without marks shown: the glide holds at clicks.
    change.click = settings.hasClickList == 1 ? FindClick(section.clicks, currentFrame) : std::nullopt;
    clickAtFrame = change.click ? 1 : 0;
    change.ringsShown = change.click && settings.showClickMarks == 1;
    ++currentFrame;
    return change;
}

bool PlaybackEngine::skipEmptyFrames(int32_t missed, bool playing)
{
    if (missed < 1 || !playing || currentFrame >= frameCount - 2)
        return true;
    Stream& file = *file_;
    const bool cursor = hasCursor();
    const auto stop = [&](int64_t p) {
        file.seek(p);
        return false;
    };
    for (int32_t i = 0; i < missed; ++i) {
        if (i > 0 && cursor && !file.skip(8))
            return stop(file.pos());
        const int64_t p = file.pos();
        int32_t value = 0;
        if (cursor && (!file.readInt32(value) || value != 0))
            return stop(p);
        if (!file.readInt32(value) || value > 0)
            return stop(p);
        if (currentFrame >= frameCount - 2)
            return stop(p);
        timeLabelFrame = currentFrame;
        ++currentFrame;
    }
    if (cursor)
        readGlideTarget();
    return true;
}

bool PlaybackEngine::isIndexPoint(int32_t f) const
{
    const auto& index = section.frameIndex;
    const auto at = std::lower_bound(index.begin(), index.end(), f,
                                     [](const FrameIndexPoint& p, int32_t frame) { return p.frame < frame; });
    return at != index.end() && at->frame == f;
}

Rect PlaybackEngine::changedSince(const std::vector<uint32_t>& before) const
{
    // The rows that differ, and within them the columns that do.
    const int w = composedFrame.width();
    const int h = composedFrame.height();
    const auto rowBefore = [&](int y) { return before.data() + static_cast<std::size_t>(y) * w; };
    const auto same = [&](int y) { return std::equal(composedFrame.row(y), composedFrame.row(y) + w, rowBefore(y)); };
    int top = 0;
    while (top < h && same(top))
        ++top;
    if (top == h)
        return {};
    int bottom = h - 1;
    while (bottom > top && same(bottom))
        --bottom;
    int left = w, right = -1;
    for (int y = top; y <= bottom; ++y) {
        const uint32_t* now = composedFrame.row(y);
        const uint32_t* was = rowBefore(y);
        int x = 0;
        while (x < left && now[x] == was[x])
            ++x;
        left = std::min(left, x);
        int z = w - 1;
        while (z > right && now[z] == was[z])
            --z;
        right = std::max(right, z);
    }
    return right < left ? Rect{} : Rect{left, top, right - left + 1, bottom - top + 1};
}

PlaybackEngine::CatchUp PlaybackEngine::catchUp(FrameChange shown, int32_t missed)
{
    CatchUp out;
    out.change = std::move(shown);
    if (missed < 1 || atEnd())
        return out;
    // The last frame a tick may show, and the one due now.
    const int32_t last = (rangeActive ? std::min(rangeTo, frameCount) : frameCount) - 1;
    const int32_t due = static_cast<int32_t>(std::min<int64_t>(int64_t{currentFrame} - 1 + missed, last));
    // Far behind (a page that got no time for long), rebuilding the frame
    // before the one due from an index point on the way composes fewer
    // frames than going on; a key picture and a whole picture for the front
    // end cost about kSeekFrames frames of going on.
    constexpr int32_t kSeekFrames = 25;
    const int point = ChooseIndexPoint(section.frameIndex, due - 1);
    const int32_t pointFrame = point >= 0 ? section.frameIndex[static_cast<std::size_t>(point)].frame : -1;
    if (pointFrame > currentFrame && due - currentFrame + 1 > 2 * (due - pointFrame) + kSeekFrames) {
        const int32_t from = currentFrame;
        prepareFrame(due);
        if (brokenRecord)
            return out;
        out.change = tick();
        out.change.damage = composedFrame.rect();
        out.seeked = true;
        out.composed = due - from + 1;
        return out;
    }
    bool lastSkipped = false;
    while (currentFrame <= due && !atEnd()) {
        // A frame that changes nothing (skipEmptyFrames leaves the section's
        // last two to the ticks) is passed over; the cursor stands where it
        // puts it, the pair that heads its record (the glide target read).
        const float x = cursorToX;
        const float y = cursorToY;
        const int32_t before = currentFrame;
        skipEmptyFrames(1, true);
        if (currentFrame != before) {
            cursorState.x = x;
            cursorState.y = y;
            ++out.skipped;
            lastSkipped = true;
            continue;
        }
        // A frame that changes the picture: composed, its change joined to
        // what the step shows.
        const FrameChange next = tick();
        out.change.damage = Union(out.change.damage, next.damage);
        out.change.click = next.click;
        out.change.ringsShown = next.ringsShown;
        ++out.composed;
        lastSkipped = false;
    }
    if (lastSkipped) {
        // The frame shown changes nothing in the picture: its click and its
        // time label all the same, as a tick would show them.
        const int32_t shownFrame = frameShown();
        const PlaySettings& settings = section.settings;
        out.change.click = settings.hasClickList == 1 ? FindClick(section.clicks, shownFrame) : std::nullopt;
        out.change.ringsShown = out.change.click && settings.showClickMarks == 1;
        clickAtFrame = out.change.click ? 1 : 0;
        if (settings.showTime == 1) {
            takeTimeLabelAway();
            timeLabelBackground = SaveTimeLabelBackground(composedFrame);
            timeLabelFrame = shownFrame;
            if (text_)
                text_->drawTimeLabel(composedFrame,
                                     TimeLabelText(shownFrame, frameCount, section.header.frameInterval));
            out.change.damage = Union(out.change.damage, timeLabelArea());
        }
    }
    return out;
}

void PlaybackEngine::prepareFrame(int32_t n, const std::function<void(int32_t, int32_t)>& progress)
{
    FrameReader r = reader();
    if (!SeekToFrame(r, n - 1, composedFrame, cursorState, progress))
        brokenRecord = true;
    else if (hasCursor())
        ReadCursorPosition(*file_, cursorToX, cursorToY);
    currentFrame = n;
}

bool PlaybackEngine::prepareIndexPoint(int k)
{
    if (k < 0 || k >= section.indexPointCount())
        return false;
    const FrameIndexPoint point = section.frameIndex[static_cast<std::size_t>(k)];
    const int64_t cursorPair = hasCursor() ? 8 : 0;
    if (point.frame < 0 || !file_->seek(section.streamStart + point.offset + cursorPair))
        return false;
    currentFrame = point.frame;
    return true;
}

int PlaybackEngine::indexPointAtOrAfter(int32_t f) const
{
    const int count = section.indexPointCount();
    int k = 0;
    while (k < count && section.frameIndex[static_cast<std::size_t>(k)].frame < f)
        ++k;
    return k >= count ? std::max(0, count - 1) : k;
}

GlidePlan PlaybackEngine::glidePlan(int32_t steps) const
{
    return {cursorState.x, cursorState.y, cursorToX, cursorToY, steps, clickAtFrame == 1};
}
