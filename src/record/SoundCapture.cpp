// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/SoundCapture.h"

#include <SDL.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// SDL's audio subsystem while a capture needs it.
bool InitAudio(std::string& error)
{
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0)
        return true;
    error = std::string("no sound: ") + SDL_GetError();
    return false;
}

// The loudest of n bytes of 16-bit little-endian samples, as a magnitude.
int PeakOf(const uint8_t* data, Uint32 n)
{
    int peak = 0;
    for (Uint32 i = 0; i + 1 < n; i += 2) {
        const auto sample = static_cast<int16_t>(static_cast<uint16_t>(data[i] | (data[i + 1] << 8)));
        peak = std::max(peak, std::abs(int{sample}));
    }
    return peak;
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

std::unique_ptr<SoundCapture> SoundCapture::open(const std::string& device, int sampleRate, const std::string& rawPath,
                                                 std::string& error)
{
    if (!InitAudio(error))
        return nullptr;
    std::unique_ptr<SoundCapture> capture(new SoundCapture);
    capture->sampleRate_ = sampleRate;
    if (const char* driver = SDL_GetCurrentAudioDriver())
        capture->driver_ = driver;
    SDL_AudioSpec want{};
    want.freq = sampleRate;
    want.format = AUDIO_S16LSB;
    want.channels = 1;
    want.samples = 1024;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts whatever the device gives to 16-bit mono at our rate.
    capture->device_ = SDL_OpenAudioDevice(device.empty() ? nullptr : device.c_str(), 1, &want, &have, 0);
    if (capture->device_ == 0) {
        error = "cannot open the sound capture device " + (device.empty() ? std::string("(the default)") : device) +
                ": " + SDL_GetError();
        return nullptr;
    }
    if (rawPath.empty()) {
        capture->buffer_.resize(1 << 16);
        return capture;
    }
    capture->file_ = std::fopen(rawPath.c_str(), "wb");
    if (!capture->file_) {
        error = "cannot create " + rawPath + ": " + std::strerror(errno);
        return nullptr;
    }
    capture->buffer_.resize(1 << 16);
    return capture;
}

SoundCapture::~SoundCapture()
{
    if (device_ != 0)
        SDL_CloseAudioDevice(device_);
    if (file_)
        std::fclose(file_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void SoundCapture::start()
{
    SDL_PauseAudioDevice(device_, 0);
}

void SoundCapture::stop()
{
    SDL_PauseAudioDevice(device_, 1);
}

bool SoundCapture::drain(std::string& error)
{
    for (;;) {
        const Uint32 n = SDL_DequeueAudio(device_, buffer_.data(), static_cast<Uint32>(buffer_.size()));
        const Uint32 whole = n & ~Uint32{1};
        if (whole == 0)
            break;
        peak_ = std::max(peak_, PeakOf(buffer_.data(), whole));
        if (file_ && std::fwrite(buffer_.data(), 1, whole, file_) != whole) {
            error = std::string("cannot write the sound: ") + std::strerror(errno);
            return false;
        }
        samples_ += whole / 2;
    }
    if (file_ && std::fflush(file_) != 0) {
        error = std::string("cannot write the sound: ") + std::strerror(errno);
        return false;
    }
    return true;
}

int SoundCapture::takePeak()
{
    const int peak = peak_;
    peak_ = 0;
    return peak;
}
