// SPDX-License-Identifier: GPL-3.0-or-later
// The popup-menu commands of the main window, its resize and its close.
#include "app/Unit1.h"

#include "engine/Playback.h"
#include "platform/TempFolder.h"
#include "ui/Unit2.h"
#include "ui/WindowFrame.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>

bool TPlayForm::takeGate()
{
    // Inside a frame tick (a close or restart at the end of a section) the
    // tick cannot finish while we wait for it.
    while (busyTicks.load() > 0 && tickDepth_ == 0)
        pumpMessages();
    int32_t idle = 0;
    return busyTicks.compare_exchange_strong(idle, -1);
}

void TPlayForm::releaseGate(bool taken)
{
    if (taken)
        busyTicks.store(0);
}

void TPlayForm::waitUntilIdle()
{
    while (busyTicks.load() > 0 && tickDepth_ == 0)
        pumpMessages();
    while (glideBusy.load() != 0)
        pumpMessages();
}

void TPlayForm::N1Click()
{
    fullScreenSwitching = true;
    const bool gate = takeGate();
    if (N1->isChecked()) {
        N1->setChecked(false);
        settings.fullScreen = 0;
        setWindowState(Qt::WindowNoState);
        applyBorder(true);
        placeInsideScreen();
    } else {
        N1->setChecked(true);
        settings.fullScreen = 1;
        applyBorder(false);
        applyWindowState(true);
    }
    releaseGate(gate);
    fullScreenSwitching = false;
}

// The window takes the picture's size, at the stored place or centred, but
// never reaches past the screen's usable area: a title bar off screen could
// neither be moved nor closed. A larger picture is then clipped (or fitted,
// with automatic zoom) by the resize handler.
void TPlayForm::placeInsideScreen()
{
    const QRect area = AvailableScreenArea(screenSizeOverride);
    const QMargins frame = WindowFrameMargins(*this);
    const QSize room = area.size().shrunkBy(frame);
    resize(std::min(frameWidth, room.width()), std::min(frameHeight, room.height()));
    if (settings.positionMode == 1)
        move(settings.left, settings.top);
    else
        centreOnScreen();
    const QSize outer = size().grownBy(frame);
    const QPoint place(std::clamp(pos().x(), area.left(), area.left() + area.width() - outer.width()),
                       std::clamp(pos().y(), area.top(), area.top() + area.height() - outer.height()));
    if (place != pos())
        move(place);
}

void TPlayForm::FormResize()
{
    if (firstShow || closed_)
        return;
    const bool gate = fullScreenSwitching ? false : takeGate();
    const QSize outer = frameGeometry().size();
    if (outer.width() > 10 && outer.height() > 10) {
        QRect place = Image1->geometry();
        bool overflow = false;
        const int clientWidth = width();
        const int clientHeight = height();
        if (clientWidth < frameWidth) {
            place.moveLeft(0);
            if (settings.autoZoom == 1)
                place.setWidth(clientWidth);
            overflow = true;
        } else {
            place.moveLeft((clientWidth - frameWidth) / 2);
            place.setWidth(frameWidth);
        }
        if (clientHeight < frameHeight) {
            place.moveTop(0);
            if (settings.autoZoom == 1)
                place.setHeight(clientHeight);
            overflow = true;
        } else {
            place.moveTop((clientHeight - frameHeight) / 2);
            place.setHeight(frameHeight);
        }
        scaledDisplay = overflow && settings.autoZoom == 1;
        Image1->setGeometry(place);
        Image1->fitCanvas();
        redrawPicture();
    }
    releaseGate(gate);
}

void TPlayForm::N2Click()
{
    if (N2->isChecked()) {
        N2->setChecked(false);
        settings.autoZoom = 0;
        scaledDisplay = false;
    } else {
        N2->setChecked(true);
        settings.autoZoom = 1;
        scaledDisplay = width() < streamHeader.width || height() < streamHeader.height;
    }
    redrawPicture();
}

void TPlayForm::N10Click()
{
    N10->setChecked(!N10->isChecked());
    settings.showTime = N10->isChecked() ? 1 : 0;
    // The frame tick takes a label away only while labels are on: the one
    // the last tick drew goes now, or it would stay frozen in the picture.
    if (settings.showTime == 0 && timeLabelFrame == currentFrame - 1 && !composedFrame.isNull()) {
        RestoreTimeLabelBackground(composedFrame, timeLabelBackground);
        redrawPicture();
    }
}

void TPlayForm::N3Click()
{
    const bool loop = !N3->isChecked();
    N3->setChecked(loop);
    settings.loop = loop ? 1 : 0;
    N7->setChecked(!loop);
    settings.autoExit = loop ? 0 : 1;
}

void TPlayForm::N7Click()
{
    const bool exitAtEnd = !N7->isChecked();
    N7->setChecked(exitAtEnd);
    settings.autoExit = exitAtEnd ? 1 : 0;
    N3->setChecked(!exitAtEnd);
    settings.loop = exitAtEnd ? 0 : 1;
}

void TPlayForm::N4Click()
{
    if (!ControlForm)
        return;
    ControlForm->lastSliderPosition = -1;
    if (ControlForm->TrackBar1->value() == 0)
        ControlForm->TrackBar1Change();
    else
        ControlForm->TrackBar1->setValue(0);
}

void TPlayForm::N6Click()
{
    if (!N6->isEnabled() || currentFrame > frameCount || closed_)
        return;
    if (playing.load()) {
        playing.store(false);
        N6->setChecked(true);
        N12->setEnabled(false);
        if (ControlForm) {
            ControlForm->ToolButton2->setChecked(true);
            ControlForm->ToolButton7->setEnabled(false);
        }
        if (hasSound && soundDevice)
            soundDevice->stop();
        if (ControlForm && !ControlForm->isVisible() && settings.menuEnabled == 0 && settings.controlWindowEnabled == 1)
            ControlForm->show();
        return;
    }
    if (hasSound && soundDevice)
        playSoundFrom(currentFrame);
    N6->setChecked(false);
    N12->setEnabled(true);
    if (ControlForm) {
        ControlForm->ToolButton2->setChecked(false);
        ControlForm->ToolButton7->setEnabled(true);
    }
    playing.store(true);
}

void TPlayForm::setFastPlay(bool on)
{
    const int32_t interval = streamHeader.frameInterval;
    // Fast play has its own pace; at its end the playback speed's comes back.
    const MediaTimer::Period period =
        on ? MediaTimer::Period{int64_t{std::max(1, interval / 5)} * 1000, 1} : framePeriod();
    MediaTimer::kill(frameTimerId, [this] { pumpMessages(); });
    frameTimerId = MediaTimer::create(period, [this] { FrameTimerProc(this); });
    fastPlay.store(on);
}

void TPlayForm::N12Click()
{
    if (!N12->isEnabled() || closed_)
        return;
    if (!N12->isChecked()) {
        setFastPlay(true);
        if (hasSound && soundDevice)
            soundDevice->stop();
        N12->setChecked(true);
        N6->setEnabled(false);
        if (ControlForm) {
            ControlForm->ToolButton7->setChecked(true);
            ControlForm->ToolButton2->setEnabled(false);
        }
        return;
    }
    setFastPlay(false);
    if (hasSound && soundDevice) {
        soundDevice->stop();
        playSoundFrom(currentFrame);
    }
    N12->setChecked(false);
    N6->setEnabled(true);
    if (ControlForm) {
        ControlForm->ToolButton7->setChecked(false);
        ControlForm->ToolButton2->setEnabled(true);
    }
}

void TPlayForm::N11Click()
{
    if (!ControlForm)
        return;
    if (ControlForm->isVisible()) {
        ControlForm->close();
        N11->setChecked(false);
    } else {
        ControlForm->show();
        N11->setChecked(true);
    }
}

void TPlayForm::N8Click()
{
    close();
}

void TPlayForm::FormClose()
{
    if (closed_)
        return;
    if (playing.load() || N6->isChecked())
        killTimersAtClose();
    else
        playing.store(false);
    // Let a frame tick in work and a glide step being sent finish first.
    waitUntilIdle();
    busyTicks.store(-1);
    closed_ = true;
    if (hasSound)
        soundDevice.reset();
    hasSound = false;
    soundDevice.reset();
    // The track lives in a folder of this process alone; nothing is left
    // behind once the device has let go of it.
    if (!soundFilePath.empty()) {
        RemoveSoundFile();
        soundFilePath.clear();
    }
    if (ControlForm)
        ControlForm->hide();
    if (quitOnClose)
        QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
}
