// SPDX-License-Identifier: GPL-3.0-or-later
// Loading a section and switching between sections.
#include "app/Unit1.h"

#include "container/Gbk.h"
#include "engine/FrameMarks.h"
#include "media/SoundExtract.h"
#include "platform/SoundFile.h"
#include "platform/TempFolder.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"

#include <QPainter>
#include <QScopedValueRollback>
#include <QSignalBlocker>

namespace {

// Without the cast, bytes above 127 would be negative where char is signed and would pass for
// control characters.
bool IsBlankOrControl(char c)
{
    return static_cast<unsigned char>(c) <= ' ';
}

QByteArray TrimmedLowerAscii(const QByteArray& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlankOrControl(text[begin]))
        ++begin;
    while (end > begin && IsBlankOrControl(text[end - 1]))
        --end;
    QByteArray result = text.mid(begin, end - begin);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

} // namespace

// Leaves text trimmed and in lower case, even when no range is found. "PlayFromTo(10,20)" with 100
// frames gives 10 and 20: the comma is at 13 and the bracket at 16, after a prefix of 11
// characters.
std::optional<std::pair<int32_t, int32_t>> ParsePlayRange(QByteArray& text, int32_t frameCount)
{
    text = TrimmedLowerAscii(text);
    static const QByteArray prefix("playfromto(");
    // 15 is the length of the shortest full form, "playfromto(0,1)": 11 for the prefix and 4 for
    // the rest.
    if (text.size() < 15 || !text.startsWith(prefix))
        return std::nullopt;
    const qsizetype comma = text.indexOf(',', prefix.size());
    if (comma < 0)
        return std::nullopt;
    qsizetype close = text.indexOf(')', comma + 1);
    // A missing closing bracket is accepted: the second number then runs to the end of the text.
    if (close < 0)
        close = text.size();
    const auto from = ParseInt32(text.mid(prefix.size(), comma - prefix.size()).toStdString());
    const auto to = ParseInt32(text.mid(comma + 1, close - comma - 1).toStdString());
    if (!from || !to)
        return std::nullopt;
    // With 100 frames the last allowed end is 99, and a range needs at least two different frames.
    if (*from < 0 || *from >= *to || *to >= frameCount)
        return std::nullopt;
    return std::make_pair(*from, *to);
}

// ---------------------------------------------------------------------------

void TPlayForm::openSound()
{
    // On return hasSound is true only if the track was extracted and a device is open on it, so
    // the sound is off until both have worked.
    hasSound = false;
    soundDevice.reset();
    if (!section.hasSound())
        return;
    hasSound = true;
    soundFilePath = SoundFilePath();
    recordingFile->setWindow(section.soundBlockStart, section.soundBlockEnd());
    // Stays -1 when there is no path for the track or the seek fails, so both cases end in the
    // failure message below.
    int32_t extracted = -1;
    if (soundFilePath.empty()) {
        // No private folder could be had: the track cannot be created.
        messages.showMessage(QStringLiteral("failed2"));
    } else if (recordingFile->seek(section.soundBlockStart)) {
        std::unique_ptr<TJdForm> progress;
        if (settings.showOpenProgress == 1) {
            progress = std::make_unique<TJdForm>(this);
            progress->setSection(multiSection != 0, currentSection);
        }
        extracted = ExtractSound(*recordingFile, soundFilePath, settings.soundMode, messages, progress.get(),
                                 TrackBoundOf(section));
    }
    recordingFile->clearWindow();
    if (extracted == -1) {
        messages.showMessage(QStringLiteral("读取声音失败"));
        hasSound = false;
    }
    QString reason;
    soundDevice = soundFilePath.empty() ? nullptr : openWaveDevice(soundFilePath, &reason);
    if (!soundDevice) {
        messages.showMessage(QStringLiteral("打开声音设备失败"));
        hasSound = false;
    }
    // A device opened on a track that could not be written would play the
    // previous section's sound: it is not kept.
    if (!hasSound)
        soundDevice.reset();
    else if (playbackSpeed != kNormalSpeed)
        soundDevice->setSpeed(playbackSpeed); // a device opens at the normal speed
}

// Each axis is handled by itself: a smaller picture is centred, a larger one starts at 0 and is
// cut to the area. An 800x600 frame in 1280x800 gets left 240 and top 100.
void TPlayForm::fitPicture()
{
    QSize area = ScreenSize();
    if (settings.fullScreen != 1) {
        resize(frameWidth, frameHeight);
        area = size();
    }
    const bool clippedX = frameWidth > area.width();
    const bool clippedY = frameHeight > area.height();
    const int left = clippedX ? 0 : (area.width() - frameWidth) / 2;
    const int width = clippedX ? area.width() : frameWidth;
    const int top = clippedY ? 0 : (area.height() - frameHeight) / 2;
    const int height = clippedY ? area.height() : frameHeight;
    Image1->setGeometry(left, top, width, height);
    Image1->fitCanvas();
    // One clipped side is enough for scaling. Without autoZoom the display stays 1:1 and shows
    // only the part that fits.
    scaledDisplay = (clippedX || clippedY) && settings.autoZoom == 1;
}

void TPlayForm::resetPlayControls()
{
    N6->setEnabled(true);
    N12->setEnabled(true);
    N6->setChecked(false);
    N12->setChecked(false);
    fastPlay.store(false);
    if (ControlForm) {
        ControlForm->ToolButton2->setEnabled(true);
        ControlForm->ToolButton7->setEnabled(true);
        ControlForm->ToolButton2->setChecked(false);
        ControlForm->ToolButton7->setChecked(false);
    }
}

void TPlayForm::applyCommandLineRange()
{
    // A range is taken only from a recording without multiple sections. The parser rewrites
    // commandLine, but reading the rewritten text again gives the same range.
    engine.setRange(multiSection != 0 ? std::nullopt : ParsePlayRange(commandLine, streamHeader.frameCount));
}

// Follows the two paths of outputFrame, but draws no ring, and on the scaled display no cursor
// either.
void TPlayForm::showFirstPicture()
{
    Picture canvas = PictureView(Image1->canvas);
    if (!scaledDisplay) {
        RestoreBackground(canvas, composedFrame, 0, 0);
        if (streamHeader.hasCursor == 1) {
            // The background of the icon in force: a later icon may be larger.
            cursorBackground = SaveCursorBackground(canvas, cursorFromX, cursorFromY, std::max(1, cursorIcon.width()),
                                                    std::max(1, cursorIcon.height()));
            DrawCursor(canvas, TruncToPixel(cursorFromX), TruncToPixel(cursorFromY), cursorIcon);
        }
    } else {
        QPainter painter(&Image1->canvas);
        painter.drawImage(Image1->canvas.rect(), AsQImage(std::as_const(composedFrame)));
    }
    Image1->update();
    announceFirstPictureWhenPainted();
    logFirstPictureForBench();
}

void TPlayForm::startSound()
{
    if (!hasSound || !soundDevice)
        return;
    // A failed start drops the device, and the section plays on without sound at the pace of the
    // frame timer.
    if (!playSoundFrom(rangeActive ? rangeFrom : 0)) {
        messages.showMessage(QStringLiteral("播放声音失败"));
        soundDevice.reset();
        hasSound = false;
    }
}

void TPlayForm::applyControlWindowSettings()
{
    if (settings.menuEnabled == 0) {
        popupMenuEnabled = false;
        if (ControlForm)
            ControlForm->SpeedButton1->setEnabled(false);
    }
    if (settings.controlWindowEnabled == 0)
        N11->setEnabled(false);
    if (!ControlForm)
        return;
    ControlForm->placeNearScreenCorner(ScreenSize());
    if (settings.controlWindowEnabled == 1 && settings.controlWindowAtStart == 1) {
        N11->setChecked(true);
        // Both settings must be 1 to show the window at the start. A window still open is closed
        // below only when the setting that allows it is 0.
        ControlForm->show();
    } else if (settings.controlWindowEnabled == 0 && ControlForm->isVisible()) {
        ControlForm->close();
    }
}

void TPlayForm::placeSlider()
{
    if (!ControlForm)
        return;
    const std::vector<FrameIndexPoint>& points = section.frameIndex;
    const int last = section.indexPointCount() - 1;
    {
        // Lowering the maximum can pull the slider's value down with it, and the handlers must not
        // take that for a move by the user.
        const QSignalBlocker quiet(ControlForm->TrackBar1);
        ControlForm->TrackBar1->setMaximum(std::max(0, last));
    }
    int k = 0;
    if (rangeActive) {
        const auto frameAt = [&](int point) { return points[static_cast<std::size_t>(point)].frame; };
        // Finds the last index point at or before the range's start: with points at frames 0, 50
        // and 100 and rangeFrom 60, k stops at 1. An empty index makes last -1, so the loop is
        // skipped and the slider stays at 0.
        while (k < last && !(frameAt(k) <= rangeFrom && frameAt(k + 1) > rangeFrom))
            ++k;
    }
    ControlForm->lastSliderPosition = std::max(0, k);
    ControlForm->TrackBar1->setValue(std::max(0, k));
}

// Loads one section and starts it. False means it cannot be played; that is settled before
// startClock, so a failed section leaves no timers behind and the caller can try the next.
bool TPlayForm::repareplay2(const QString& path, int32_t start, int32_t end)
{
    (void)path;
    if (!recordingFile) {
        messages.showMessage(QStringLiteral("failed1"));
        return false;
    }
    // While this is set, ticks, glide steps, redraws and sound checks return at once, so none of
    // them meets a half-loaded section. Each return puts the old value back.
    const QScopedValueRollback loading(loadingSection_, true);
    messages.beginSection();
    SectionData loaded;
    recordingFile->clearWindow();
    if (!ReadSection(*recordingFile, start, end, loaded, messages))
        return false;
    // A false result is acted on only after the sound, the layout and the controls have been set
    // up for the new section.
    const bool pictureHeld = engine.open(*recordingFile, std::move(loaded));
    openSound();

    frameWidth = streamHeader.width;
    frameHeight = streamHeader.height;
    fitPicture();
    resetPlayControls();
    applyCommandLineRange();
    if (!pictureHeld) {
        messages.showMessage(QStringLiteral("画面太大，无法播放这一节"));
        return false;
    }
    engine.showFirstPicture();
    glideStep.store(0);
    Image1->holdPicture();
    showFirstPicture();

    startClock();
    playing.store(true);
    busyTicks.store(0);
    // Must come after startClock: playSoundFrom restarts both timers by their ids, and sets the
    // soundClockAt_ used below.
    startSound();
    // The first picture appears when its sound is heard.
    Image1->releasePictureAt(hasSound && soundDevice && soundClockSet_ ? soundClockAt_ : WaveDevice::Clock::now());
    applyControlWindowSettings();
    placeSlider();
    return true;
}

// ---------------------------------------------------------------------------
// Switching

bool TPlayForm::playFirstPlayableFrom(int index)
{
    // A section that cannot be read is skipped (its reader said why).
    for (int i = index; i < static_cast<int>(sectionTable.size()); ++i) {
        // Set before loading, because the sound's progress window and the caption show this
        // number. If no section loads, it stays at the last one tried.
        currentSection = i;
        if (multiSection)
            setSectionsCaption();
        if (repareplay2(exePath, sectionTable[i].start, sectionTable[i].end))
            return true;
    }
    return false;
}

void TPlayForm::playdjexei(int index)
{
    if (closed_ || index < 0 || index >= static_cast<int>(sectionTable.size()))
        return;
    if (hasSound) {
        soundDevice.reset();
        hasSound = false;
    }
    // The old timers must be gone before loading, since startClock creates new ones and overwrites
    // their ids.
    stopClockForSwitch();
    // stopClockForSwitch puts back the gate it found, which may still count a tick in work; the
    // new section starts from an open one.
    busyTicks.store(0);
    if (!playFirstPlayableFrom(index))
        close();
}
