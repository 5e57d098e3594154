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
    frameTimerId = MediaTimer::create(framePeriod(), [this] { FrameTimerProc(this); });
    if (frameTimerId == 0)
        messages.showMessage(QStringLiteral("设置定时器1失败"));
    cursorTimerId = MediaTimer::create(glidePeriod(), [this] { CursorTimerProc(this); });
    if (cursorTimerId == 0)
        messages.showMessage(QStringLiteral("设置定时器2失败"));
}

namespace {

// A timer period of `ms` of the recording at `percent` %, at least the
// timer's 1 ms (a period below 1 ms at any speed stays refused).
MediaTimer::Period PeriodAtSpeed(int32_t ms, int percent)
{
    const WallFraction wall = WallPeriod(ms, percent);
    MediaTimer::Period period{wall.micros, wall.divisor};
    if (ms >= 1 && period.micros < 1000 * period.divisor)
        period = {1000, 1};
    return period;
}

// Recording time that `wallMs` of playing at `percent` % cover.
double RecordingMs(double wallMs, int percent)
{
    return wallMs * percent / kNormalSpeed;
}

} // namespace

MediaTimer::Period TPlayForm::framePeriod() const
{
    return PeriodAtSpeed(streamHeader.frameInterval, playbackSpeed);
}

MediaTimer::Period TPlayForm::glidePeriod() const
{
    return PeriodAtSpeed(streamHeader.frameInterval / std::max(glideStepsPerFrame, 1), playbackSpeed);
}

bool TPlayForm::playSoundFrom(int32_t frame)
{
    const int32_t interval = streamHeader.frameInterval;
    const int32_t position = SoundPosition(interval, frame);
    const bool played = soundDevice->playFrom(position);
    // The device holds every start back by the same delay: the pictures wait
    // with it. Frame currentFrame is due when its sound is heard (the frames
    // between take their time at the playback speed); the cursor timer keeps
    // the place it has at the clock's start.
    const auto heardAt = WaveDevice::Clock::now() + soundDevice->startDelay();
    const auto frameDue =
        heardAt + std::chrono::microseconds(WallMicros(int64_t{currentFrame - frame} * interval, playbackSpeed));
    MediaTimer::restart(frameTimerId, frameDue);
    if (glideStepsPerFrame > 0)
        MediaTimer::restart(cursorTimerId, frameDue - framePeriod().times(1) + glidePeriod().times(1));
    soundClockSet_ = played;
    soundClockAt_ = heardAt;
    soundClockMs_ = position;
    lastSoundLook_.reset();
    avSync.restart();
    soundDevice->setRate(avSync.rate());
    // The device itself plays on from the frame clock's sample as soon as
    // its output has fallen behind (or run ahead) beyond what the looks
    // below would play again: at its next buffer, not a few looks later.
    if (played)
        soundDevice->follow(soundClock(), AvSync::kPlayAgainMs);
    return played;
}

WaveDevice::TrackClock TPlayForm::soundClock() const
{
    return {static_cast<double>(soundClockMs_), soundClockAt_, static_cast<double>(playbackSpeed) / kNormalSpeed};
}

void TPlayForm::keepSoundWithPictures()
{
    if (!hasSound || !soundDevice || !soundClockSet_ || !playing.load() || fastPlay.load() || loadingSection_)
        return;
    const auto now = WaveDevice::Clock::now();
    const std::optional<double> heard = soundDevice->positionAt(now);
    if (!heard || now < soundClockAt_)
        return; // nothing heard yet since the start
    // Both sides in recording time: the frame clock runs at the playback
    // speed, the device says where it is in the track.
    const double clockMs =
        soundClockMs_ +
        RecordingMs(std::chrono::duration<double, std::milli>(now - soundClockAt_).count(), playbackSpeed);
    const double elapsedMs =
        lastSoundLook_
            ? RecordingMs(std::chrono::duration<double, std::milli>(now - *lastSoundLook_).count(), playbackSpeed)
            : 0.0;
    lastSoundLook_ = now;
    const AvSync::Step step = avSync.look(*heard - clockMs, elapsedMs);
    logSoundOffsetForBench(*heard - clockMs, step);
    if (step.playAgain) {
        // On from the frame clock's sample where the device's next buffer is
        // heard; the frame clock stays as it is.
        soundDevice->playOn(soundClock());
        lastSoundLook_.reset();
    }
    soundDevice->setRate(step.rate);
}

void TPlayForm::setPlaybackSpeed(int percent)
{
    if (!IsPlaybackSpeed(percent) || closed_)
        return;
    for (QAction* item : speedMenu->actions())
        item->setChecked(item->data().toInt() == percent);
    if (percent == playbackSpeed)
        return;
    playbackSpeed = percent;
    if (soundDevice)
        soundDevice->setSpeed(percent);
    if (loadingSection_ || frameTimerId == 0)
        return; // the section's clock starts at this speed
    // On from the frame shown: the next tick one period (at the new speed)
    // from now; fast play keeps its own pace until it ends.
    const auto now = WaveDevice::Clock::now();
    if (!fastPlay.load())
        MediaTimer::restart(frameTimerId, now + framePeriod().times(1), framePeriod());
    MediaTimer::restart(cursorTimerId, now + glidePeriod().times(1), glidePeriod());
    if (playing.load() && !fastPlay.load() && hasSound && soundDevice) {
        soundDevice->stop();
        playSoundFrom(currentFrame);
    }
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
