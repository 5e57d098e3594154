// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/WaveDevice.h"

#include "media/TimeStretch.h"

#include <SDL2/SDL.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// libsndfile decodes every coding a WAV may hold; we ask it for 16-bit
// samples where the file has no more than that, and for floats otherwise.
bool WantsFloat(const SF_INFO& info)
{
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
        return true;
    default:
        return false;
    }
}

// About 20 ms per buffer: short enough that a stop is heard at once. The
// position (positionAt) counts a buffer as heard one buffer after its
// callback, which is what PulseAudio gives at this size (SDL asks it for
// one buffer of latency). At 46 ms the server ran dry ten times less often
// on a busy machine, but heard each buffer some 14 ms sooner than that: the
// sound came 19 ms before its pictures (bench/README.md).
Uint16 BufferFrames(int rate)
{
    Uint16 frames = 256;
    while (frames < 4096 && frames < rate / 50)
        frames = static_cast<Uint16>(frames * 2);
    return frames;
}

// One sample between two neighbours, `frac` of the way from a to b.
short Between(short a, short b, double frac)
{
    return static_cast<short>(std::lround(a + (b - a) * frac));
}

float Between(float a, float b, double frac)
{
    return static_cast<float>(a + (b - a) * frac);
}

// Callbacks after a start or a play on before the followed clock is looked
// at: the first buffer after a start has silence in front of the track, and
// an output refilling after a stall asks for buffers back to back.
constexpr int kSettlingCallbacks = 2;

// Linear resampling of interleaved frames: output frame k is the frame at
// position phase + k × step of `in`, between its two neighbours. At step 1
// with a whole phase every frame is copied as it is. The frames used up are
// dropped from `in` and their count returned in `dropped`; phase carries on
// across calls. Returns the frames written to out.
template <class T>
std::size_t Resample(std::vector<T>& in, int channels, double& phase, double step, T* out, std::size_t maxFrames,
                     std::size_t& dropped)
{
    const auto ch = static_cast<std::size_t>(channels);
    const std::size_t frames = in.size() / ch;
    std::size_t made = 0;
    while (made < maxFrames) {
        const auto i = static_cast<std::size_t>(phase);
        const double frac = phase - static_cast<double>(i);
        if (i >= frames || (frac != 0.0 && i + 1 >= frames))
            break;
        for (std::size_t c = 0; c < ch; ++c)
            out[made * ch + c] = frac == 0.0 ? in[i * ch + c] : Between(in[i * ch + c], in[(i + 1) * ch + c], frac);
        ++made;
        phase += step;
    }
    dropped = std::min(static_cast<std::size_t>(phase), frames);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(dropped * ch));
    phase -= static_cast<double>(dropped);
    return made;
}

struct SndFileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFilePtr = std::unique_ptr<SNDFILE, SndFileCloser>;

struct AudioStreamFree {
    void operator()(SDL_AudioStream* s) const { SDL_FreeAudioStream(s); }
};
using AudioStreamPtr = std::unique_ptr<SDL_AudioStream, AudioStreamFree>;

QString SdlError(const char* what)
{
    return QStringLiteral("%1: %2").arg(QString::fromUtf8(what), QString::fromUtf8(SDL_GetError()));
}

// Holds one reference on SDL's audio subsystem.
class AudioSubsystem {
public:
    AudioSubsystem() : ok_(initAudio()) {}
    ~AudioSubsystem()
    {
        if (ok_)
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    AudioSubsystem(const AudioSubsystem&) = delete;
    AudioSubsystem& operator=(const AudioSubsystem&) = delete;
    bool ok() const { return ok_; }

private:
    static bool initAudio()
    {
        // SIGINT and SIGTERM belong to the program (the player closes on
        // them); SDL would otherwise turn them into quit events nobody reads.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    }

    bool ok_;
};

// The device: SDL pulls samples on its own thread through pull(); the
// UI thread's commands take SDL's device lock, so a command never meets
// the callback half-way. Decoded samples (at a speed other than the normal
// one first time-stretched, as floats, pitch kept) pass through our
// resampler (the rate the player asks for, 1 unless it corrects a drift) and an
// SDL_AudioStream that converts to whatever the output device took; both
// are cleared on every play so no tail of an earlier position ever sounds.
//
// Timing: SDL asks for the next buffer when its output has room for one,
// and that buffer is heard about one buffer later (kOutputBuffers). A play
// command meets the callback at any point of that cycle, so the first
// callback after it puts silence in front of the track to make every start
// take the same startDelay(): two buffers after the command.
class SdlWaveDevice final : public WaveDevice {
public:
    static std::unique_ptr<WaveDevice> create(const std::string& wavPath, QString* error);
    ~SdlWaveDevice() override;

    bool playFrom(int32_t milliseconds) override;
    void stop() override;
    bool isPlaying() const override;
    Clock::duration startDelay() const override;
    std::optional<double> positionAt(Clock::time_point now) const override;
    void setRate(double rate) override;
    void setSpeed(int percent) override;
    void follow(const TrackClock& clock, double toleranceMs) override;
    bool playOn(const TrackClock& clock) override;

private:
    SdlWaveDevice() = default;
    bool openFile(const std::string& wavPath, QString* error);
    bool openOutput(QString* error);
    bool openOutputOnce(QString* error);
    static void SDLCALL callback(void* self, Uint8* out, int length);
    void pull(Uint8* out, int length);
    bool feedStream();
    bool feedStretched();
    bool stretching() const { return speed_ != kNormalSpeed; }
    // The conversion stream in use: the file's coding, or floats when stretching.
    SDL_AudioStream* activeStream() const { return stretching() ? floatStream() : stream_.get(); }
    SDL_AudioStream* floatStream() const { return floatSamples_ ? stream_.get() : floatStream_.get(); }
    template <class T>
    bool feedStreamFrom(std::vector<T>& pending, sf_count_t (*read)(SNDFILE*, T*, sf_count_t));
    int silenceInFront(Clock::time_point now);
    // Puts the file, the resampler and the streams at `frame` (device lock held).
    bool seekTo(sf_count_t frame);
    // The file frame (fractional) the next output frame comes from.
    double nextFrame() const;
    // At a callback: starts this buffer at the followed clock's sample when
    // asked to or when it would be heard beyond the tolerance from it.
    void keepWithClock(Clock::time_point now);
    // Waits until SDL has asked for count more buffers; false after timeout.
    bool waitForCallbacks(uint64_t count, Clock::duration timeout);
    Clock::duration bufferTime() const;

    SndFilePtr file_;
    SF_INFO info_{};
    bool floatSamples_ = false;
    std::unique_ptr<AudioSubsystem> audio_;
    SDL_AudioDeviceID device_ = 0;
    SDL_AudioSpec obtained_{};
    AudioStreamPtr stream_;
    AudioStreamPtr floatStream_; // floats in (the stretched sound); stream_ itself for a float file
    std::vector<uint8_t> resampled_;
    int frameBytes_ = 0; // one frame as the output device takes it
    // Guarded by SDL's device lock.
    bool playing_ = false;
    bool fileEnded_ = false;
    // Decoded frames not yet resampled (one of them, by the file's coding),
    // the file frame of the first of them, and the resampler's place.
    std::vector<short> pendingShort_;
    std::vector<float> pendingFloat_;
    int64_t pendingStart_ = 0;
    double phase_ = 0;
    double rate_ = 1.0;
    // The speed, the one a play takes on, and the time stretch (made at the
    // first other speed). While stretching, pendingFloat_ holds stretched
    // frames; stretchedDone_ counts those the resampler used up since the
    // play at file frame trackStart_, each worth speed_ / 100 track frames.
    int speed_ = kNormalSpeed;
    int nextSpeed_ = kNormalSpeed;
    std::unique_ptr<TimeStretch> stretch_;
    int64_t trackStart_ = 0;
    double stretchedDone_ = 0;
    std::vector<float> fileFloats_;
    std::vector<float> stretchedOut_;
    // The play command not yet met by a callback, and when it came.
    bool startPending_ = false;
    Clock::time_point playAt_;
    // The last callback: when it came, and the file frame (fractional) its
    // buffer began with (before the track when it began with silence).
    bool headKnown_ = false;
    Clock::time_point headAt_;
    double headFrame_ = 0;
    // The clock followed (see follow()) and its tolerance, the clock of a
    // play on not yet met by a callback, and the callbacks left before the
    // followed clock is looked at again: a start (its silence in front) and
    // an output refilling after a stall take a buffer or two to settle.
    std::optional<TrackClock> clock_;
    double toleranceMs_ = 0;
    std::optional<TrackClock> playOn_;
    int settling_ = 0;
    // Counts the callbacks, so that stop can wait until the buffer filled
    // before it has gone out.
    std::mutex callbackMutex_;
    std::condition_variable callbackDone_;
    uint64_t callbacks_ = 0;
    // SELFPLAY_BENCH_AV=1: every callback is written on stderr (bench/av).
    bool logCallbacks_ = false;
};

std::unique_ptr<WaveDevice> SdlWaveDevice::create(const std::string& wavPath, QString* error)
{
    std::unique_ptr<SdlWaveDevice> device(new SdlWaveDevice());
    const char* bench = std::getenv("SELFPLAY_BENCH_AV");
    device->logCallbacks_ = bench && std::strcmp(bench, "1") == 0;
    if (!device->openFile(wavPath, error) || !device->openOutput(error))
        return nullptr;
    return device;
}

bool SdlWaveDevice::openFile(const std::string& wavPath, QString* error)
{
    file_.reset(sf_open(wavPath.c_str(), SFM_READ, &info_));
    if (!file_) {
        if (error)
            *error = QStringLiteral("cannot play %1: %2")
                         .arg(QString::fromStdString(wavPath), QString::fromUtf8(sf_strerror(nullptr)));
        return false;
    }
    if (info_.channels < 1 || info_.channels > 8 || info_.samplerate < 1 || !info_.seekable) {
        if (error)
            *error = QStringLiteral("cannot play %1: %2 channels at %3 Hz")
                         .arg(QString::fromStdString(wavPath))
                         .arg(info_.channels)
                         .arg(info_.samplerate);
        return false;
    }
    floatSamples_ = WantsFloat(info_);
    return true;
}

// Opens an output device; with no usable sound card SDL's silent dummy
// driver takes its place, so that the section still plays.
bool SdlWaveDevice::openOutput(QString* error)
{
    if (openOutputOnce(error))
        return true;
    const char* driver = SDL_GetHint(SDL_HINT_AUDIODRIVER);
    if (driver && std::strcmp(driver, "dummy") == 0)
        return false;
    audio_.reset();
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
    return openOutputOnce(error);
}

bool SdlWaveDevice::openOutputOnce(QString* error)
{
    audio_ = std::make_unique<AudioSubsystem>();
    if (!audio_->ok()) {
        if (error)
            *error = SdlError("no audio output");
        audio_.reset();
        return false;
    }
    SDL_AudioSpec wanted{};
    wanted.freq = info_.samplerate;
    wanted.format = floatSamples_ ? AUDIO_F32SYS : AUDIO_S16SYS;
    wanted.channels = static_cast<Uint8>(info_.channels);
    wanted.samples = BufferFrames(info_.samplerate);
    wanted.callback = &SdlWaveDevice::callback;
    wanted.userdata = this;
    device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained_, SDL_AUDIO_ALLOW_ANY_CHANGE);
    if (device_ == 0) {
        if (error)
            *error = SdlError("cannot open the audio device");
        audio_.reset();
        return false;
    }
    stream_.reset(SDL_NewAudioStream(wanted.format, wanted.channels, wanted.freq, obtained_.format, obtained_.channels,
                                     obtained_.freq));
    if (!stream_) {
        if (error)
            *error = SdlError("cannot convert the sound for the audio device");
        SDL_CloseAudioDevice(device_);
        device_ = 0;
        audio_.reset();
        return false;
    }
    const std::size_t sampleBytes = floatSamples_ ? sizeof(float) : sizeof(short);
    // A little more than one buffer of the file: a rate above 1 takes more.
    resampled_.resize((static_cast<std::size_t>(wanted.samples) + 64) * static_cast<std::size_t>(info_.channels) *
                      sampleBytes);
    frameBytes_ = obtained_.channels * static_cast<int>(SDL_AUDIO_BITSIZE(obtained_.format) / 8);
    // The output runs from here on, silent until a play, and is never
    // paused: SDL keeps writing silence ahead while a device is paused, and
    // a newly connected sound server stream (PulseAudio) takes half a second
    // and more before it asks for the first buffer. A play would wait behind
    // either: the sound would start that late after its picture. So the open
    // returns once the output has asked for its first buffers.
    SDL_PauseAudioDevice(device_, 0);
    waitForCallbacks(2, std::chrono::seconds(2));
    return true;
}

SdlWaveDevice::~SdlWaveDevice()
{
    if (device_ != 0)
        SDL_CloseAudioDevice(device_); // waits for the callback to finish
    stream_.reset();
    audio_.reset();
}

void SDLCALL SdlWaveDevice::callback(void* self, Uint8* out, int length)
{
    auto* device = static_cast<SdlWaveDevice*>(self);
    device->pull(out, length);
    {
        std::lock_guard lock(device->callbackMutex_);
        ++device->callbacks_;
    }
    device->callbackDone_.notify_all();
}

// Decodes one buffer of frames and puts them, resampled, into the
// conversion stream; false once the file has nothing more (the stream is
// then flushed so its rest comes out).
bool SdlWaveDevice::feedStream()
{
    if (stretching())
        return feedStretched();
    return floatSamples_ ? feedStreamFrom(pendingFloat_, &sf_readf_float)
                         : feedStreamFrom(pendingShort_, &sf_readf_short);
}

template <class T>
bool SdlWaveDevice::feedStreamFrom(std::vector<T>& pending, sf_count_t (*read)(SNDFILE*, T*, sf_count_t))
{
    const std::size_t channels = static_cast<std::size_t>(info_.channels);
    const std::size_t capacity = resampled_.size() / (channels * sizeof(T));
    const std::size_t had = pending.size();
    pending.resize(had + (capacity - 64) * channels);
    const sf_count_t got = read(file_.get(), pending.data() + had, static_cast<sf_count_t>(capacity - 64));
    pending.resize(had + static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * channels);
    if (got <= 0) {
        SDL_AudioStreamFlush(stream_.get());
        return false;
    }
    std::size_t dropped = 0;
    T* out = reinterpret_cast<T*>(resampled_.data());
    const std::size_t made = Resample(pending, info_.channels, phase_, rate_, out, capacity, dropped);
    pendingStart_ += static_cast<int64_t>(dropped);
    return SDL_AudioStreamPut(stream_.get(), out, static_cast<int>(made * channels * sizeof(T))) == 0;
}

// The same through the time stretch: one buffer of the file, as floats,
// in; what the stretch has ready out, resampled, into the float stream. At
// the file's end the stretch gives up what it holds and the stream is flushed.
bool SdlWaveDevice::feedStretched()
{
    const std::size_t channels = static_cast<std::size_t>(info_.channels);
    const std::size_t chunk = static_cast<std::size_t>(obtained_.samples > 0 ? obtained_.samples : 1024);
    fileFloats_.resize(chunk * channels);
    const sf_count_t got = sf_readf_float(file_.get(), fileFloats_.data(), static_cast<sf_count_t>(chunk));
    if (got > 0)
        stretch_->put(fileFloats_.data(), static_cast<std::size_t>(got));
    else
        stretch_->finish();
    const std::size_t had = pendingFloat_.size();
    const std::size_t ready = stretch_->available();
    pendingFloat_.resize(had + ready * channels);
    const std::size_t taken = stretch_->take(pendingFloat_.data() + had, ready);
    pendingFloat_.resize(had + taken * channels);
    // At a rate of at least 0.9 the resampler makes at most 10/9 frames of one.
    const std::size_t frames = pendingFloat_.size() / channels;
    stretchedOut_.resize((frames + frames / 8 + 2) * channels);
    std::size_t dropped = 0;
    const std::size_t made =
        Resample(pendingFloat_, info_.channels, phase_, rate_, stretchedOut_.data(), frames + frames / 8 + 2, dropped);
    stretchedDone_ += static_cast<double>(dropped);
    const bool put = made == 0 || SDL_AudioStreamPut(floatStream(), stretchedOut_.data(),
                                                     static_cast<int>(made * channels * sizeof(float))) == 0;
    if (got <= 0) {
        SDL_AudioStreamFlush(floatStream());
        return false;
    }
    return put;
}

SdlWaveDevice::Clock::duration SdlWaveDevice::bufferTime() const
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(obtained_.samples) / static_cast<double>(std::max(obtained_.freq, 1))));
}

SdlWaveDevice::Clock::duration SdlWaveDevice::startDelay() const
{
    return 2 * bufferTime();
}

// Output frames of silence that the first buffer after a play puts in front
// of the track: what is left of the start delay once this buffer is heard.
int SdlWaveDevice::silenceInFront(Clock::time_point now)
{
    if (!startPending_)
        return 0;
    startPending_ = false;
    const auto heardAt = now + bufferTime();
    const double early = std::chrono::duration<double>(playAt_ + startDelay() - heardAt).count();
    return std::max(0, static_cast<int>(std::lround(early * obtained_.freq)));
}

double SdlWaveDevice::nextFrame() const
{
    const double fileFramesPerOutput = static_cast<double>(info_.samplerate) / obtained_.freq * rate_;
    const double held = static_cast<double>(SDL_AudioStreamAvailable(activeStream())) / std::max(frameBytes_, 1);
    if (!stretching())
        return static_cast<double>(pendingStart_) + phase_ - held * fileFramesPerOutput;
    return static_cast<double>(trackStart_) +
           (stretchedDone_ + phase_ - held * fileFramesPerOutput) * speed_ / kNormalSpeed;
}

void SdlWaveDevice::keepWithClock(Clock::time_point now)
{
    if (!playing_ || startPending_ || (!clock_ && !playOn_))
        return;
    if (settling_ > 0 && !playOn_) {
        --settling_;
        return;
    }
    // This buffer is heard one buffer from now (as positionAt() counts).
    const Clock::time_point heardAt = now + bufferTime();
    const double nextMs = nextFrame() * 1000.0 / info_.samplerate;
    double dueMs = 0;
    if (playOn_) {
        dueMs = playOn_->msAt(heardAt);
        playOn_.reset();
    } else {
        // The tolerance is the listener's: wall time, so that at 1.5 × an
        // output refilling after a stall (a buffer sooner than counted, 35 ms
        // of the track) is not taken for a sound run ahead.
        dueMs = clock_->msAt(heardAt);
        if (std::abs(nextMs - dueMs) <= toleranceMs_ * clock_->pace)
            return;
    }
    const auto frame = std::clamp<sf_count_t>(std::llround(dueMs * info_.samplerate / 1000.0), 0, info_.frames);
    settling_ = kSettlingCallbacks;
    playing_ = seekTo(frame);
    if (logCallbacks_)
        std::fprintf(stderr, "selfplay: sound played on from %.1f (was %.1f) at %.3f\n", dueMs, nextMs,
                     std::chrono::duration<double, std::milli>(now.time_since_epoch()).count());
}

void SdlWaveDevice::pull(Uint8* out, int length)
{
    const Clock::time_point now = Clock::now();
    keepWithClock(now);
    const int frames = length / std::max(frameBytes_, 1);
    const int silence = playing_ ? std::min(silenceInFront(now), frames) : 0;
    int done = silence * frameBytes_;
    std::memset(out, obtained_.silence, static_cast<std::size_t>(done));
    while (playing_ && done < length) {
        if (!fileEnded_ && SDL_AudioStreamAvailable(activeStream()) < length - done)
            fileEnded_ = !feedStream();
        const int got = SDL_AudioStreamGet(activeStream(), out + done, length - done);
        if (got > 0)
            done += got;
        else if (fileEnded_ || got < 0)
            playing_ = false; // the track has run to its end
    }
    if (done < length)
        std::memset(out + done, obtained_.silence, static_cast<std::size_t>(length - done));
    // Where this buffer began in the file: the frame the resampler takes next,
    // less what the stream still holds and what this buffer took.
    const double fileFramesPerOutput = static_cast<double>(info_.samplerate) / obtained_.freq * rate_;
    const double held = static_cast<double>(SDL_AudioStreamAvailable(activeStream())) / std::max(frameBytes_, 1);
    if (!stretching())
        headFrame_ = static_cast<double>(pendingStart_) + phase_ - (held + frames) * fileFramesPerOutput;
    else
        headFrame_ = static_cast<double>(trackStart_) +
                     (stretchedDone_ + phase_ - (held + frames) * fileFramesPerOutput) * speed_ / kNormalSpeed;
    if (logCallbacks_) {
        const double atMs = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
        std::fprintf(stderr, "selfplay: callback %d frames head %.1f%s at %.3f\n", frames,
                     headFrame_ * 1000.0 / info_.samplerate, playing_ ? "" : " idle", atMs);
    }
    headAt_ = now;
    headKnown_ = playing_;
}

bool SdlWaveDevice::playFrom(int32_t milliseconds)
{
    // round(k × rate / 1000) in whole numbers: no rounding drift on long tracks.
    const int64_t scaled = int64_t{std::max<int32_t>(milliseconds, 0)} * info_.samplerate;
    const sf_count_t frame = std::min<sf_count_t>((scaled + 500) / 1000, info_.frames);
    SDL_LockAudioDevice(device_);
    speed_ = nextSpeed_;
    if (stretching())
        stretch_->setSpeed(speed_);
    const bool sought = seekTo(frame);
    playing_ = sought;
    startPending_ = true;
    playAt_ = Clock::now();
    headKnown_ = false;
    clock_.reset();
    playOn_.reset();
    settling_ = kSettlingCallbacks;
    SDL_UnlockAudioDevice(device_);
    return sought;
}

bool SdlWaveDevice::seekTo(sf_count_t frame)
{
    const bool sought = sf_seek(file_.get(), frame, SEEK_SET) == frame;
    SDL_AudioStreamClear(stream_.get());
    if (stretching()) {
        SDL_AudioStreamClear(floatStream());
        stretch_->reset();
    }
    trackStart_ = frame;
    stretchedDone_ = 0;
    pendingShort_.clear();
    pendingFloat_.clear();
    pendingStart_ = frame;
    phase_ = 0;
    fileEnded_ = false;
    return sought;
}

void SdlWaveDevice::follow(const TrackClock& clock, double toleranceMs)
{
    SDL_LockAudioDevice(device_);
    clock_ = clock;
    toleranceMs_ = toleranceMs;
    SDL_UnlockAudioDevice(device_);
}

// The next callback starts its buffer at the clock's sample; a device that
// is not playing (stopped, or at the track's end) starts as a play does.
bool SdlWaveDevice::playOn(const TrackClock& clock)
{
    SDL_LockAudioDevice(device_);
    const bool playing = playing_;
    if (playing)
        playOn_ = clock;
    SDL_UnlockAudioDevice(device_);
    return playing || WaveDevice::playOn(clock);
}

// Silences the callback, then waits for one more (silent) callback: SDL
// hands each buffer to the output before it asks for the next, so after
// that nothing of the track is left on its way out.
void SdlWaveDevice::stop()
{
    SDL_LockAudioDevice(device_);
    playing_ = false;
    clock_.reset();
    playOn_.reset();
    SDL_UnlockAudioDevice(device_);
    waitForCallbacks(1, std::chrono::seconds(1));
}

bool SdlWaveDevice::waitForCallbacks(uint64_t count, Clock::duration timeout)
{
    std::unique_lock lock(callbackMutex_);
    const uint64_t target = callbacks_ + count;
    return callbackDone_.wait_for(lock, timeout, [&] { return callbacks_ >= target; });
}

bool SdlWaveDevice::isPlaying() const
{
    SDL_LockAudioDevice(device_);
    const bool playing = playing_;
    SDL_UnlockAudioDevice(device_);
    return playing;
}

std::optional<double> SdlWaveDevice::positionAt(Clock::time_point now) const
{
    SDL_LockAudioDevice(device_);
    std::optional<double> ms;
    if (playing_ && headKnown_) {
        // The buffer is heard one buffer after its callback (until then the
        // one before it is); a device whose callbacks stopped has played what
        // it was given and no more.
        const double buffer = std::chrono::duration<double>(bufferTime()).count();
        const double heard = std::clamp(std::chrono::duration<double>(now - headAt_).count() - buffer, -buffer, buffer);
        const double frame = headFrame_ + heard * info_.samplerate * rate_ * speed_ / kNormalSpeed;
        ms = frame * 1000.0 / info_.samplerate;
    }
    SDL_UnlockAudioDevice(device_);
    return ms;
}

void SdlWaveDevice::setRate(double rate)
{
    SDL_LockAudioDevice(device_);
    rate_ = std::clamp(rate, 0.9, 1.1);
    SDL_UnlockAudioDevice(device_);
}

// The stretch and its float stream are made at the first speed other than
// the normal one; a device that cannot have them stays at the normal speed.
void SdlWaveDevice::setSpeed(int percent)
{
    if (!IsPlaybackSpeed(percent))
        return;
    if (percent != kNormalSpeed && !stretch_) {
        auto stretch = std::make_unique<TimeStretch>(info_.samplerate, info_.channels);
        AudioStreamPtr floats(floatSamples_ ? nullptr
                                            : SDL_NewAudioStream(AUDIO_F32SYS, static_cast<Uint8>(info_.channels),
                                                                 info_.samplerate, obtained_.format, obtained_.channels,
                                                                 obtained_.freq));
        if (!floatSamples_ && !floats)
            return;
        SDL_LockAudioDevice(device_);
        stretch_ = std::move(stretch);
        if (floats)
            floatStream_ = std::move(floats);
        SDL_UnlockAudioDevice(device_);
    }
    SDL_LockAudioDevice(device_);
    nextSpeed_ = percent;
    SDL_UnlockAudioDevice(device_);
}

} // namespace

std::unique_ptr<WaveDevice> WaveDevice::open(const std::string& wavPath, QString* error)
{
    return SdlWaveDevice::create(wavPath, error);
}
