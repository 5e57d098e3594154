// SPDX-License-Identifier: GPL-3.0-or-later
// The playback clock: the two periodic timers and their callbacks. The
// callbacks run on the timer thread and only count and hand messages over;
// everything they share with the window is atomic.
#include "app/Unit1.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <chrono>
#include <cmath>

void FrameTimerProc(TPlayForm* form)
{
    int32_t busy = form->busyTicks.load();
    if (busy == 0) {
        if (form->fastPlay.load() || form->playing.load())
            QCoreApplication::postEvent(form, new QEvent(WM_PLAYFRAME));
        return;
    }
    // Count a missed period only while a tick is still in work: a tick that
    // ended meanwhile must not be left marked busy for ever.
    while (busy > 0 && !form->busyTicks.compare_exchange_weak(busy, busy + 1)) {}
}

void CursorTimerProc(TPlayForm* form)
{
    if (!form->fastPlay.load() && form->busyTicks.load() == 0) {
        form->glideBusy.store(1);
        // The synchronous send: the timer thread waits until the window has
        // handled the glide step on its own thread.
        QMetaObject::invokeMethod(
            form,
            [form] {
                QEvent message(WM_MOVECURSOR);
                QCoreApplication::sendEvent(form, &message);
            },
            Qt::BlockingQueuedConnection);
        form->glideBusy.store(0);
    } else {
        form->glideStep.fetch_add(1);
    }
}

void TPlayForm::startClock()
{
    if (!MediaTimer::getDevCaps() || MediaTimer::beginPeriod(1) == MediaTimer::kNoCanDo) {
        messages.showMessage(QStringLiteral("设置定时器失败"));
        return;
    }
    const int32_t interval = streamHeader.frameInterval;
    glideStepsPerFrame = GlideStepsPerFrame(interval);
    glideSteps = glideStepsPerFrame;
    frameTimerId = MediaTimer::create(interval, [this] { FrameTimerProc(this); });
    if (frameTimerId == 0)
        messages.showMessage(QStringLiteral("设置定时器1失败"));
    cursorTimerId = MediaTimer::create(interval / glideStepsPerFrame, [this] { CursorTimerProc(this); });
    if (cursorTimerId == 0)
        messages.showMessage(QStringLiteral("设置定时器2失败"));
}

bool TPlayForm::playSoundFrom(int32_t frame)
{
    const int32_t interval = streamHeader.frameInterval;
    const int32_t position = SoundPosition(interval, frame);
    const bool played = soundDevice->playFrom(position);
    // The device holds every start back by the same delay: the pictures wait
    // with it. Frame currentFrame is due when its sound is heard; the cursor
    // timer keeps the place it has at the clock's start.
    const auto heardAt = WaveDevice::Clock::now() + soundDevice->startDelay();
    const auto frameDue = heardAt + std::chrono::milliseconds(int64_t{currentFrame - frame} * interval);
    MediaTimer::restart(frameTimerId, frameDue);
    if (glideStepsPerFrame > 0)
        MediaTimer::restart(cursorTimerId, frameDue - std::chrono::milliseconds(interval) +
                                               std::chrono::milliseconds(interval / glideStepsPerFrame));
    soundClockSet_ = played;
    soundClockAt_ = heardAt;
    soundClockMs_ = position;
    lastSoundLook_.reset();
    avSync.restart();
    soundDevice->setRate(avSync.rate());
    return played;
}

void TPlayForm::keepSoundWithPictures()
{
    if (!hasSound || !soundDevice || !soundClockSet_ || !playing.load() || fastPlay.load() || loadingSection_)
        return;
    const auto now = WaveDevice::Clock::now();
    const std::optional<double> heard = soundDevice->positionAt(now);
    if (!heard || now < soundClockAt_)
        return; // nothing heard yet since the start
    const double clockMs = soundClockMs_ + std::chrono::duration<double, std::milli>(now - soundClockAt_).count();
    const double elapsedMs =
        lastSoundLook_ ? std::chrono::duration<double, std::milli>(now - *lastSoundLook_).count() : 0.0;
    lastSoundLook_ = now;
    const AvSync::Step step = avSync.look(*heard - clockMs, elapsedMs);
    logSoundOffsetForBench(*heard - clockMs, step);
    if (step.playAgain) {
        // On from where the pictures will be once the device is heard; the
        // frame clock stays as it is.
        const double delayMs = std::chrono::duration<double, std::milli>(soundDevice->startDelay()).count();
        soundDevice->playFrom(static_cast<int32_t>(std::lround(clockMs + delayMs)));
        lastSoundLook_.reset();
    }
    soundDevice->setRate(step.rate);
}

void TPlayForm::stopClockForSwitch()
{
    playing.store(false);
    // A glide step may be waiting for this thread; frame ticks handled while
    // the timers go away find the gate locked.
    const int32_t gate = busyTicks.exchange(-1);
    const auto pump = [this] { pumpMessages(); };
    MediaTimer::kill(frameTimerId, pump);
    MediaTimer::kill(cursorTimerId, pump);
    frameTimerId = 0;
    cursorTimerId = 0;
    MediaTimer::endPeriod(1);
    busyTicks.store(gate);
}

void TPlayForm::killTimersAtClose()
{
    playing.store(false);
    const auto pump = [this] { pumpMessages(); };
    const bool frameKilled = MediaTimer::kill(frameTimerId, pump);
    frameTimerId = 0;
    if (!frameKilled)
        messages.showMessage(QStringLiteral("error1"));
    const bool cursorKilled = MediaTimer::kill(cursorTimerId, pump);
    cursorTimerId = 0;
    if (!cursorKilled)
        messages.showMessage(QStringLiteral("error2"));
    if (MediaTimer::endPeriod(1) != 0)
        messages.showMessage(QStringLiteral("error3"));
}
