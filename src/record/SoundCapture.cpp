// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/SoundCapture.h"

#include <SDL.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// SDL's audio subsystem while a capture needs it. SDL keeps its hands off
// the signals: the programs end a recording on SIGINT, SIGTERM and SIGHUP
// themselves, and SDL's handlers would only turn them into events nobody reads.
bool InitAudio(std::string& error)
{
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0)
        return true;
    error = std::string("no sound: ") + SDL_GetError();
    return false;
}

} // namespace

std::vector<std::string> SoundCapture::devices(std::string& error)
{
    std::vector<std::string> names;
    if (!InitAudio(error))
        return names;
    const int count = SDL_GetNumAudioDevices(1);
    for (int i = 0; i < count; ++i) {
        if (const char* name = SDL_GetAudioDeviceName(i, 1))
            names.emplace_back(name);
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return names;
}

SoundCapture::SoundCapture(int sampleRate)
    : sampleRate_(sampleRate), placer_(sampleRate, [this](const int16_t* s, std::size_t n) { return write(s, n); })
{}

std::unique_ptr<SoundCapture> SoundCapture::open(const std::string& device, int sampleRate, std::FILE* raw,
                                                 std::string& error)
{
    // The capture takes raw before anything can fail, so a failed open closes the file through the
    // destructor and the caller must not close it again.
    std::unique_ptr<SoundCapture> capture(new SoundCapture(sampleRate));
    capture->file_ = raw;
    if (!InitAudio(error))
        return nullptr;
    capture->audio_ = true;
    if (const char* driver = SDL_GetCurrentAudioDriver())
        capture->driver_ = driver;
    SDL_AudioSpec want{};
    want.freq = sampleRate;
    want.format = AUDIO_S16LSB;
    want.channels = 1;
    want.samples = 1024;
    want.callback = &SoundCapture::Arrived;
    // Arrived gets this bare pointer, so the device must be closed before the object goes. SDL
    // opens it paused: no call comes before start().
    want.userdata = capture.get();
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts whatever the device gives to 16-bit mono at our rate.
    capture->device_ = SDL_OpenAudioDevice(device.empty() ? nullptr : device.c_str(), 1, &want, &have, 0);
    if (capture->device_ == 0) {
        error = "cannot open the sound capture device " + (device.empty() ? std::string("(the default)") : device) +
                ": " + SDL_GetError();
        return nullptr;
    }
    return capture;
}

SoundCapture::~SoundCapture()
{
    // The device goes first: closing it ends the calls to Arrived, which uses mutex_ and arrived_.
    // audio_ is set after a successful init, so the quit below matches that init.
    if (device_ != 0)
        SDL_CloseAudioDevice(device_);
    if (file_)
        std::fclose(file_);
    if (audio_)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// On SDL's audio thread: the buffer and the time it came.
void SoundCapture::Arrived(void* self, uint8_t* stream, int length)
{
    auto* capture = static_cast<SoundCapture*>(self);
    // Stamped before the copying and the lock, whose delays would otherwise count as arrival time.
    const int64_t now = SteadyUs(std::chrono::steady_clock::now());
    Arrival arrival{now, std::vector<int16_t>(static_cast<std::size_t>(std::max(0, length)) / 2)};
    // Low byte first: the bytes 0x34 0x12 become 0x1234, and 0xFF 0xFF becomes -1.
    for (std::size_t i = 0; i < arrival.samples.size(); ++i)
        arrival.samples[i] = static_cast<int16_t>(static_cast<uint16_t>(stream[2 * i] | (stream[2 * i + 1] << 8)));
    const std::lock_guard<std::mutex> lock(capture->mutex_);
    capture->arrived_.push_back(std::move(arrival));
}

void SoundCapture::beginSection(int64_t startUs)
{
    {
        // Arrived may still be running, so arrived_ needs the lock; placer_ is not touched by that
        // thread. The placer drops what it still holds, so the section before must have gone
        // through endSection() first.
        const std::lock_guard<std::mutex> lock(mutex_);
        arrived_.clear();
    }
    placer_.beginSection(startUs);
}

void SoundCapture::start()
{
    SDL_PauseAudioDevice(device_, 0);
}

void SoundCapture::stop()
{
    SDL_PauseAudioDevice(device_, 1);
}

bool SoundCapture::write(const int16_t* samples, std::size_t n)
{
    if (!file_)
        return true;
    // The raw file is 16-bit little-endian, as the machines we run on keep them.
    static_assert(SDL_BYTEORDER == SDL_LIL_ENDIAN);
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
    // The placer calls this from within drain() and endSection(). errno is kept at once, as later
    // calls may change it before the message is made.
    if (std::fwrite(bytes, 2, n, file_) != n) {
        writeErrno_ = errno;
        return false;
    }
    CountBytes(counts_, bytes, n * 2);
    samples_ += static_cast<int64_t>(n);
    return true;
}

bool SoundCapture::drain(std::string& error)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The swap keeps the lock short: taken_ is empty here, so the audio thread goes on with an
        // empty list while this one places and writes.
        taken_.swap(arrived_);
    }
    bool ok = true;
    for (const Arrival& a : taken_) {
        // Measured even without a file or after a failed write. Widened to int so that -32768
        // gives 32768.
        for (const int16_t s : a.samples)
            peak_ = std::max(peak_, std::abs(int{s}));
        if (ok && file_)
            ok = placer_.add(a.us, a.samples.data(), a.samples.size());
    }
    taken_.clear();
    // Moves the samples out of stdio's buffer, so that a crash of the program does not lose them.
    if (ok && file_ && std::fflush(file_) != 0) {
        writeErrno_ = errno;
        ok = false;
    }
    if (!ok)
        error = std::string("cannot write the sound: ") + std::strerror(writeErrno_);
    return ok;
}

bool SoundCapture::endSection(std::string& error)
{
    // The last buffers have to reach the placer before its endSection() empties the queue it holds
    // back.
    if (!drain(error))
        return false;
    if (file_ && (!placer_.endSection() || std::fflush(file_) != 0)) {
        // A failed write has already left its errno here; zero means that the flush failed, and
        // errno is still its own.
        if (writeErrno_ == 0)
            writeErrno_ = errno;
        error = std::string("cannot write the sound: ") + std::strerror(writeErrno_);
        return false;
    }
    return true;
}

int64_t SoundCapture::codedSize() const
{
    return samples_ == 0 ? 0 : HuffmanSoundCoder(counts_).blockSize();
}

int SoundCapture::takePeak()
{
    const int peak = peak_;
    peak_ = 0;
    return peak;
}
