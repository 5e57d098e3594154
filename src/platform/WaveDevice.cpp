// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/WaveDevice.h"

#include <SDL2/SDL.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

// About 20 ms per buffer: short enough that a stop is heard at once.
Uint16 BufferFrames(int rate)
{
    Uint16 frames = 256;
    while (frames < 4096 && frames < rate / 50)
        frames = static_cast<Uint16>(frames * 2);
    return frames;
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
// the callback half-way. Samples pass through an SDL_AudioStream that
// converts to whatever the output device took; the stream is cleared on
// every play so no tail of an earlier position ever sounds.
class SdlWaveDevice final : public WaveDevice {
public:
    static std::unique_ptr<WaveDevice> create(const std::string& wavPath, QString* error);
    ~SdlWaveDevice() override;

    bool playFrom(int32_t milliseconds) override;
    void stop() override;
    bool isPlaying() const override;

private:
    SdlWaveDevice() = default;
    bool openFile(const std::string& wavPath, QString* error);
    bool openOutput(QString* error);
    bool openOutputOnce(QString* error);
    static void SDLCALL callback(void* self, Uint8* out, int length);
    void pull(Uint8* out, int length);
    bool feedStream();

    SndFilePtr file_;
    SF_INFO info_{};
    bool floatSamples_ = false;
    std::unique_ptr<AudioSubsystem> audio_;
    SDL_AudioDeviceID device_ = 0;
    SDL_AudioSpec obtained_{};
    AudioStreamPtr stream_;
    std::vector<uint8_t> decodeBuffer_;
    // Guarded by SDL's device lock.
    bool playing_ = false;
    bool fileEnded_ = false;
    // Counts the callbacks, so that stop can wait until the buffer filled
    // before it has gone out.
    std::mutex callbackMutex_;
    std::condition_variable callbackDone_;
    uint64_t callbacks_ = 0;
};

std::unique_ptr<WaveDevice> SdlWaveDevice::create(const std::string& wavPath, QString* error)
{
    std::unique_ptr<SdlWaveDevice> device(new SdlWaveDevice());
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
    decodeBuffer_.resize(static_cast<std::size_t>(wanted.samples) * static_cast<std::size_t>(info_.channels) *
                         sampleBytes);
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

// Decodes one buffer of frames into the conversion stream; false once the
// file has nothing more (the stream is then flushed so its rest comes out).
bool SdlWaveDevice::feedStream()
{
    const sf_count_t frames = static_cast<sf_count_t>(decodeBuffer_.size()) /
                              (info_.channels * static_cast<sf_count_t>(floatSamples_ ? sizeof(float) : sizeof(short)));
    const sf_count_t got = floatSamples_
                               ? sf_readf_float(file_.get(), reinterpret_cast<float*>(decodeBuffer_.data()), frames)
                               : sf_readf_short(file_.get(), reinterpret_cast<short*>(decodeBuffer_.data()), frames);
    if (got <= 0) {
        SDL_AudioStreamFlush(stream_.get());
        return false;
    }
    const auto bytes = static_cast<int>(got * info_.channels * (floatSamples_ ? sizeof(float) : sizeof(short)));
    return SDL_AudioStreamPut(stream_.get(), decodeBuffer_.data(), bytes) == 0;
}

void SdlWaveDevice::pull(Uint8* out, int length)
{
    int done = 0;
    while (playing_ && done < length) {
        if (!fileEnded_ && SDL_AudioStreamAvailable(stream_.get()) < length - done)
            fileEnded_ = !feedStream();
        const int got = SDL_AudioStreamGet(stream_.get(), out + done, length - done);
        if (got > 0)
            done += got;
        else if (fileEnded_ || got < 0)
            playing_ = false; // the track has run to its end
    }
    if (done < length)
        std::memset(out + done, obtained_.silence, static_cast<std::size_t>(length - done));
}

bool SdlWaveDevice::playFrom(int32_t milliseconds)
{
    // round(k × rate / 1000) in whole numbers: no rounding drift on long tracks.
    const int64_t scaled = int64_t{std::max<int32_t>(milliseconds, 0)} * info_.samplerate;
    const sf_count_t frame = std::min<sf_count_t>((scaled + 500) / 1000, info_.frames);
    SDL_LockAudioDevice(device_);
    const bool sought = sf_seek(file_.get(), frame, SEEK_SET) == frame;
    SDL_AudioStreamClear(stream_.get());
    fileEnded_ = false;
    playing_ = sought;
    SDL_UnlockAudioDevice(device_);
    if (sought)
        SDL_PauseAudioDevice(device_, 0);
    return sought;
}

// Silences the callback, then waits for one more (silent) callback: SDL
// hands each buffer to the output before it asks for the next, so after
// that nothing of the track is left on its way out.
void SdlWaveDevice::stop()
{
    const bool running = SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_PLAYING;
    SDL_LockAudioDevice(device_);
    playing_ = false;
    SDL_UnlockAudioDevice(device_);
    if (running) {
        std::unique_lock lock(callbackMutex_);
        const uint64_t target = callbacks_ + 1;
        callbackDone_.wait_for(lock, std::chrono::seconds(1), [&] { return callbacks_ >= target; });
    }
    SDL_PauseAudioDevice(device_, 1);
}

bool SdlWaveDevice::isPlaying() const
{
    SDL_LockAudioDevice(device_);
    const bool playing = playing_;
    SDL_UnlockAudioDevice(device_);
    return playing;
}

} // namespace

std::unique_ptr<WaveDevice> WaveDevice::open(const std::string& wavPath, QString* error)
{
    return SdlWaveDevice::create(wavPath, error);
}
