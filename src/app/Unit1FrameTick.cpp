// SPDX-License-Identifier: GPL-3.0-or-later
// The frame tick: one frame of the section per WM_PLAYFRAME.
#include "app/Unit1.h"

#include "container/Gbk.h"
#include "engine/FrameMarks.h"
#include "ui/Unit2.h"

#include <QPainter>

namespace {

int32_t LineNumber(const std::vector<std::string>& lines, std::size_t i, int32_t fallback)
{
    return i < lines.size() ? ParseInt32(lines[i]).value_or(fallback) : fallback;
}

} // namespace

void TPlayForm::endOfSection()
{
    busyTicks.store(0);
    if (multiSection == 0) {
        if (!N3->isChecked() || rangeActive)
            close();
        else
            N4Click();
        return;
    }
    if (currentSection + 1 != static_cast<int32_t>(sectionTable.size()))
        playdjexei(currentSection + 1);
    else if (!N3->isChecked())
        close();
    else
        playdjexei(0);
}

void TPlayForm::advanceSlider()
{
    if (!ControlForm || !ControlForm->isVisible())
        return;
    const int p = ControlForm->TrackBar1->value();
    if (p >= ControlForm->TrackBar1->maximum())
        return;
    if (LineNumber(frameIndex, static_cast<std::size_t>(2 * p + 2), INT32_MAX) <= currentFrame) {
        ControlForm->lastSliderPosition += 1;
        ControlForm->TrackBar1->setValue(ControlForm->lastSliderPosition);
    }
}

void TPlayForm::updateLabels()
{
    const int32_t interval = streamHeader.frameInterval;
    if (ControlForm) {
        ControlForm->Label1->setText(
            QStringLiteral("帧: ") + QString::number(currentFrame + 1) + QStringLiteral("/") +
            QString::number(frameCount) + QStringLiteral(" 时间: ") +
            ToQString(FormatPlayTime(currentFrame + 1, interval) + "/" + FormatPlayTime(frameCount, interval)));
        ControlForm->Label1->repaint();
        ControlForm->refreshdingwei(currentFrame + 1);
    }
    setWindowTitle(ToQString(FormatPlayTime(currentFrame, interval) + "/" + FormatPlayTime(frameCount, interval) + " " +
                             gbkToUnicode(settings.title)));
}

void TPlayForm::composeFrame()
{
    FrameReader r = reader();
    if (currentFrame > 0) {
        if (!ComposeUpdates(r, composedFrame))
            brokenRecord_ = true;
    } else if (!ReadFirstPicture(r, composedFrame)) {
        brokenRecord_ = true;
    }
}

void TPlayForm::outputFrame(bool drawRing, const std::string& kind, int clickX, int clickY)
{
    Picture canvas = PictureView(Image1->canvas);
    const int x = TruncToPixel(cursorFromX);
    const int y = TruncToPixel(cursorFromY);
    const bool cursor = streamHeader.hasCursor == 1;
    if (!scaledDisplay) {
        RestoreBackground(canvas, composedFrame, 0, 0);
        if (drawRing)
            DrawClickRings(canvas, clickX, clickY, kind);
        if (cursor) {
            cursorBackground = SaveCursorBackground(canvas, cursorFromX, cursorFromY, cursorBackground.width(),
                                                    cursorBackground.height());
            DrawCursor(canvas, x, y, cursorIcon);
        }
    } else {
        if (cursor) {
            cursorBackground = SaveCursorBackground(composedFrame, cursorFromX, cursorFromY, cursorBackground.width(),
                                                    cursorBackground.height());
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
    outputFrame(false, std::string(), 0, 0);
}

bool TPlayForm::catchUp()
{
    const int32_t missed = busyTicks.load() - 1;
    if (missed < 1 || !playing.load() || currentFrame >= frameCount - 2)
        return true;
    Stream& file = *recordingFile;
    const bool cursor = streamHeader.hasCursor == 1;
    for (int32_t i = 0; i < missed; ++i) {
        if (i > 0 && cursor && !file.skip(8))
            return stopCatchUp(file.pos());
        const int64_t p = file.pos();
        int32_t value = 0;
        if (cursor && (!file.readInt32(value) || value != 0))
            return stopCatchUp(p);
        if (!file.readInt32(value) || value > 0)
            return stopCatchUp(p);
        if (currentFrame >= frameCount - 2)
            return stopCatchUp(p);
        timeLabelFrame = currentFrame;
        ++currentFrame;
    }
    if (cursor)
        setGlideTarget();
    return true;
}

bool TPlayForm::stopCatchUp(int64_t p)
{
    recordingFile->seek(p);
    glideSteps = glideStepsPerFrame - glideStep.load() - 1;
    glideStep.store(0);
    busyTicks.store(0);
    return false;
}

void TPlayForm::WMPlayFrame()
{
    // 1. Entry.
    const int32_t gate = busyTicks.load();
    if (gate == -1 || closed_ || !recordingFile || loadingSection_)
        return;
    if (gate >= 0)
        busyTicks.store(1);
    ++tickDepth_;
    struct Depth {
        int& depth;
        ~Depth() { --depth; }
    } depth{tickDepth_};

    // 2. End of the section (a record that broke ends it too).
    if (currentFrame >= frameCount || (rangeActive && currentFrame >= rangeTo) || brokenRecord_) {
        brokenRecord_ = false;
        endOfSection();
        return;
    }
    // 3. Take the previous time label away.
    if (settings.showTime == 1 && timeLabelFrame == currentFrame - 1)
        RestoreTimeLabelBackground(composedFrame, timeLabelBackground);
    // 4.–7. Slider, frame label, position bar, window caption.
    advanceSlider();
    updateLabels();
    // 8. No glide while the frame is composed.
    glideStep.store(0);
    glideSteps = 0;
    // 9. Cursor part of the record.
    FrameReader r = reader();
    const bool cursor = streamHeader.hasCursor == 1;
    if (cursor) {
        const int64_t at = recordingFile->pos();
        if (recordingFile->seek(at - 8))
            ReadCursorPosition(*recordingFile, cursorFromX, cursorFromY);
        recordingFile->seek(at);
        if (!ReadCursorIcon(r, cursorState))
            brokenRecord_ = true;
    }
    // 10.–11. Picture and caption.
    if (!brokenRecord_)
        composeFrame();
    drawCaption();
    // 12. Where the cursor glides to.
    if (cursor)
        setGlideTarget();
    // 13. Time label.
    if (settings.showTime == 1) {
        timeLabelBackground = SaveTimeLabelBackground(composedFrame);
        timeLabelFrame = currentFrame;
        DrawTimeLabel(composedFrame, TimeLabelText(currentFrame, frameCount, streamHeader.frameInterval));
    }
    // 14.–15. Click search and output.
    // The search runs even without marks shown: the glide holds at clicks.
    const auto click = settings.hasClickList == 1 ? FindClick(clickList, currentFrame) : std::nullopt;
    clickAtFrame = click ? 1 : 0;
    const bool ring = click && !scaledDisplay && settings.showClickMarks == 1;
    outputFrame(ring, ring ? click->kind : std::string(), ring ? click->x : 0, ring ? click->y : 0);
    // 16.–17. Next frame; make up for missed periods over empty frames.
    ++currentFrame;
    if (!catchUp())
        return;
    // 18. Exit.
    glideSteps = glideStepsPerFrame - glideStep.load() - 1;
    glideStep.store(0);
    int32_t busy = busyTicks.load();
    while (busy >= 0 && !busyTicks.compare_exchange_weak(busy, 0)) {}
}
