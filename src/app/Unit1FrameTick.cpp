// SPDX-License-Identifier: GPL-3.0-or-later
// The frame tick: one frame of the section per WM_PLAYFRAME.
#include "app/Unit1.h"

#include "container/Gbk.h"
#include "engine/FrameMarks.h"
#include "ui/Unit2.h"

#include <QPainter>

// Reached from WMPlayFrame once the engine is at its end. WhatFollowsSection picks one follow-up
// from the section's place, the N3 check and an active range.
void TPlayForm::endOfSection()
{
    // WMPlayFrame returns straight after this call and skips its own release of the gate. Left at
    // 1, FrameTimerProc would only count missed periods and post no further tick.
    busyTicks.store(0);
    switch (WhatFollowsSection(multiSection != 0, currentSection, static_cast<int32_t>(sectionTable.size()),
                               N3->isChecked(), rangeActive)) {
    case AfterSection::Close:
        close();
        break;
    case AfterSection::Restart:
        N4Click();
        break;
    case AfterSection::NextSection:
        playdjexei(currentSection + 1);
        break;
    case AfterSection::FirstSection:
        playdjexei(0);
        break;
    }
}

// A slider value is an index into section.frameIndex. With the slider at 3 and point 4 at frame
// 120, it moves to 4 on the first tick whose currentFrame is 120 or more, by one point a tick at
// most.
void TPlayForm::advanceSlider()
{
    if (!ControlForm || !ControlForm->isVisible())
        return;
    const int p = ControlForm->TrackBar1->value();
    if (p >= ControlForm->TrackBar1->maximum())
        return;
    const auto next = static_cast<std::size_t>(p) + 1;
    if (next < section.frameIndex.size() && section.frameIndex[next].frame <= currentFrame) {
        ControlForm->lastSliderPosition += 1;
        ControlForm->TrackBar1->setValue(ControlForm->lastSliderPosition);
    }
}

// Frames count from 0 inside and from 1 in the control window: currentFrame 0 of 500 reads 1/500.
// The caption takes the time of currentFrame itself.
void TPlayForm::updateLabels()
{
    const int32_t interval = streamHeader.frameInterval;
    if (ControlForm) {
        ControlForm->Label1->setText(
            QStringLiteral("帧: ") + QString::number(currentFrame + 1) + QStringLiteral("/") +
            QString::number(frameCount) + QStringLiteral(" 时间: ") +
            ToQString(FormatPlayTime(currentFrame + 1, interval) + "/" + FormatPlayTime(frameCount, interval)));
        // repaint() draws at once instead of waiting for the event loop, so the label changes
        // before the frame is composed.
        ControlForm->Label1->repaint();
        ControlForm->refreshdingwei(currentFrame + 1);
    }
    logFrameTickForBench();
    setWindowTitle(ToQString(FormatPlayTime(currentFrame, interval) + "/" + FormatPlayTime(frameCount, interval) + " " +
                             gbkToUnicode(settings.title)));
}

void TPlayForm::outputFrame(const std::optional<ClickAtFrame>& ring)
{
    Picture canvas = PictureView(Image1->canvas);
    const int x = TruncToPixel(cursorFromX);
    const int y = TruncToPixel(cursorFromY);
    const bool cursor = streamHeader.hasCursor == 1;
    if (!scaledDisplay) {
        RestoreBackground(canvas, composedFrame, 0, 0);
        if (ring)
            DrawClickRings(canvas, ring->x, ring->y, ring->kind);
        // Saved after the ring and before the cursor: the glide puts this patch back, so it must
        // hold the ring but not the cursor.
        if (cursor) {
            // The background of the icon in force: a later icon may be larger.
            cursorBackground = SaveCursorBackground(canvas, cursorFromX, cursorFromY, std::max(1, cursorIcon.width()),
                                                    std::max(1, cursorIcon.height()));
            DrawCursor(canvas, x, y, cursorIcon);
        }
    } else {
        // On the scaled display the cursor goes into composedFrame so that it shrinks with the
        // picture. It is taken out again below, because redrawPicture may output the same frame
        // once more.
        if (cursor) {
            cursorBackground = SaveCursorBackground(composedFrame, cursorFromX, cursorFromY,
                                                    std::max(1, cursorIcon.width()), std::max(1, cursorIcon.height()));
            DrawCursor(composedFrame, x, y, cursorIcon);
        }
        {
            QPainter painter(&Image1->canvas);
            painter.drawImage(Image1->canvas.rect(), AsQImage(std::as_const(composedFrame)));
        }
        if (cursor)
            RestoreBackground(composedFrame, cursorBackground, x, y);
    }
    Image1->update();
}

void TPlayForm::redrawPicture()
{
    if (composedFrame.isNull() || firstShow || loadingSection_ || closed_)
        return;
    outputFrame(std::nullopt);
}

bool TPlayForm::catchUp()
{
    // busyTicks holds 1 for the tick in work plus the missed periods: a value of 4 means three to
    // make up for.
    if (engine.skipEmptyFrames(busyTicks.load() - 1, playing.load()))
        return true;
    // Stopped at a frame that changes something: the next tick shows it.
    glideSteps = glideStepsPerFrame - glideStep.load() - 1;
    // Reset only after glideSteps was worked out from it: with 5 steps per frame and 2 counted
    // during the tick, 5 - 2 - 1 = 2 remain.
    glideStep.store(0);
    busyTicks.store(0);
    return false;
}

void TPlayForm::WMPlayFrame()
{
    // 1. Entry.
    const int32_t gate = busyTicks.load();
    // -1 is the lock stopClockForSwitch sets while it pumps messages and the timers go away.
    if (gate == -1 || closed_ || !recordingFile || loadingSection_)
        return;
    if (gate >= 0) {
        busyTicks.store(1);
        keepSoundWithPictures();
    }
    // The destructor lowers the depth on every return below, the early ones included.
    ++tickDepth_;
    struct Depth {
        int& depth;
        ~Depth() { --depth; }
    } depth{tickDepth_};

    // 2. End of the section (a record that broke ends it too).
    if (engine.atEnd()) {
        engine.clearBroken();
        endOfSection();
        return;
    }
    // 4.–7. Slider, frame label, position bar, window caption.
    advanceSlider();
    updateLabels();
    // 8. No glide while the frame is composed.
    glideStep.store(0);
    glideSteps = 0;
    // 3., 9.–14., 16. The engine reads and composes the frame.
    const FrameChange change = engine.tick();
    // 15. Output; rings only on the 1:1 display.
    outputFrame(change.ringsShown && !scaledDisplay ? change.click : std::nullopt);
    // 17. Make up for missed periods over empty frames.
    if (!catchUp())
        return;
    // 18. Exit.
    glideSteps = glideStepsPerFrame - glideStep.load() - 1;
    glideStep.store(0);
    int32_t busy = busyTicks.load();
    // A negative gate is a lock and stays. Otherwise a failed exchange reloads busy, so a period
    // counted meanwhile is cleared too.
    while (busy >= 0 && !busyTicks.compare_exchange_weak(busy, 0)) {}
}
