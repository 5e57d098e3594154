// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/SectionPlayback.h"

#include <algorithm>

namespace {

bool IsNoCursor(float x, float y)
{
    return x == static_cast<float>(kNoCursor) && y == static_cast<float>(kNoCursor);
}

QPointF StepPosition(const GlideFrame& g, int32_t step, int32_t steps)
{
    return {GlideCoordinate(g.fromX, g.toX, step, steps), GlideCoordinate(g.fromY, g.toY, step, steps)};
}

} // namespace

int32_t GlideStepsPerFrame(int32_t frameInterval)
{
    return std::max<int32_t>(1, frameInterval / 40);
}

QPointF GlidePositionAt(const GlideFrame& g, int64_t elapsed)
{
    const QPointF start(g.fromX, g.fromY);
    if (IsNoCursor(g.fromX, g.fromY) || IsNoCursor(g.toX, g.toY) || elapsed <= 0)
        return start;
    const int32_t perFrame = GlideStepsPerFrame(g.frameInterval);
    const int64_t period = std::max<int64_t>(1, g.frameInterval / perFrame);
    // Cursor-timer messages handled so far; the one at message s draws step
    // s while s < steps, and the cursor stays at the last step drawn.
    const int64_t messages = elapsed / period;
    int64_t steps = g.steps;
    int64_t step = messages;
    if (g.clickHold) {
        // Messages up to steps / 2 hold the cursor; the next one ends the
        // hold and the glide runs over the steps left, from the same start.
        const int64_t endOfHold = steps / 2 + 1;
        if (messages < endOfHold || endOfHold >= steps)
            return start;
        steps -= endOfHold;
        step = messages - endOfHold;
    }
    step = std::min(step, steps - 1);
    if (step <= 0)
        return start;
    return StepPosition(g, static_cast<int32_t>(step), static_cast<int32_t>(steps));
}

SectionPlayback::SectionPlayback(Stream& file, const SectionData& section, MessageSink& messages, bool overlays)
    : file_(file),
      section_(section),
      reader_{file, section, decoder_, messages},
      overlays_(overlays),
      hasCursor_(section.header.hasCursor == 1),
      caption_(CaptionStyleOf(section.extras))
{
    composed_ = Picture(section.header.width, section.header.height, Rgb(0, 0, 0));
    glide_.frameInterval = section.header.frameInterval;
}

bool SectionPlayback::start(int32_t from)
{
    hide();
    broken_ = false;
    click_.reset();
    timeLabelFrame_ = -2;
    if (composed_.isNull())
        return false;
    if (from > 0) {
        // The picture of the frame before, then the frame tick's own work.
        if (!SeekToFrame(reader_, from - 1, composed_, cursor_))
            return false;
        frame_ = from;
        tick();
        return true;
    }
    // Frame 0 as the loader shows it: picture, caption and cursor, and the
    // whole period budget for the glide.
    frame_ = 0;
    file_.setWindow(section_.streamStart, section_.recordsEnd);
    if (!file_.seek(section_.streamStart + kFirstRecordOffset))
        return false;
    if (hasCursor_ && !ReadCursorBlock(reader_, cursor_))
        broken_ = true;
    if (!broken_ && !ReadFirstPicture(reader_, composed_))
        broken_ = true;
    drawCaption();
    timeLabelBackground_ = SaveTimeLabelBackground(composed_);
    timeLabelFrame_ = 0;
    readGlideTarget();
    glide_.steps = GlideStepsPerFrame(section_.header.frameInterval);
    glide_.clickHold = false;
    return true;
}

void SectionPlayback::next()
{
    hide();
    ++frame_;
    tick();
}

void SectionPlayback::tick()
{
    const PlaySettings& settings = section_.settings;
    if (settings.showTime == 1 && timeLabelFrame_ == frame_ - 1)
        RestoreTimeLabelBackground(composed_, timeLabelBackground_);
    if (!broken_ && hasCursor_ && !ReadCursorBlock(reader_, cursor_))
        broken_ = true;
    if (!broken_ && !ComposeUpdates(reader_, composed_))
        broken_ = true;
    drawCaption();
    readGlideTarget();
    if (settings.showTime == 1) {
        timeLabelBackground_ = SaveTimeLabelBackground(composed_);
        timeLabelFrame_ = frame_;
        if (overlays_)
            DrawTimeLabel(composed_, TimeLabelText(frame_, section_.header.frameCount, section_.header.frameInterval));
    }
    // The click is searched whatever showClickMarks says: the cursor holds on it.
    click_.reset();
    if (settings.hasClickList == 1)
        click_ = FindClick(section_.clickLines, frame_);
    glide_.steps = GlideStepsPerFrame(section_.header.frameInterval) - 1;
    glide_.clickHold = click_.has_value();
}

void SectionPlayback::drawCaption()
{
    if (overlays_ && !caption_.text.empty())
        DrawCaption(composed_, caption_);
}

void SectionPlayback::readGlideTarget()
{
    glide_.fromX = cursor_.x;
    glide_.fromY = cursor_.y;
    glide_.toX = cursor_.x;
    glide_.toY = cursor_.y;
    if (!hasCursor_ || broken_)
        return;
    // The pair that heads the next record; the last frame has none, and the
    // cursor then stands still.
    const int64_t at = file_.pos();
    ReadCursorPosition(file_, glide_.toX, glide_.toY);
    file_.seek(at);
}

std::optional<QPoint> SectionPlayback::cursorAt(int64_t elapsed) const
{
    if (!hasCursor_ || cursor_.icon.isNull())
        return std::nullopt;
    const QPointF p = GlidePositionAt(glide_, elapsed);
    return QPoint(TruncToPixel(static_cast<float>(p.x())), TruncToPixel(static_cast<float>(p.y())));
}

QImage SectionPlayback::picture(int64_t elapsed, bool withCursor)
{
    QImage shown = show(elapsed, withCursor).copy();
    hide();
    return shown;
}

const QImage& SectionPlayback::show(int64_t elapsed, bool withCursor)
{
    hide();
    const auto keep = [&](const QRect& area) {
        const QRect inside = area.intersected(QRect(0, 0, composed_.width(), composed_.height()));
        if (!inside.isEmpty())
            under_.push_back(
                {composed_.copy(inside.x(), inside.y(), inside.width(), inside.height()), inside.topLeft()});
    };
    if (overlays_ && section_.settings.showClickMarks == 1 && click_) {
        // The outer ring's bounding square and its pen.
        keep(QRect(click_->x - 22, click_->y - 22, 45, 45));
        DrawClickRings(composed_, click_->x, click_->y, click_->kind);
    }
    if (withCursor)
        if (const auto at = cursorAt(elapsed)) {
            keep(QRect(*at, QSize(cursor_.icon.width(), cursor_.icon.height())));
            DrawCursor(composed_, at->x(), at->y(), cursor_.icon);
        }
    shown_ = AsQImage(composed_);
    return shown_;
}

void SectionPlayback::hide()
{
    for (auto it = under_.rbegin(); it != under_.rend(); ++it)
        RestoreBackground(composed_, it->pixels, it->at.x(), it->at.y());
    under_.clear();
}
