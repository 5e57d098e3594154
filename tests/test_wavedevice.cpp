// SPDX-License-Identifier: GPL-3.0-or-later
// The wave device on real WAV files through SDL's dummy and disk drivers:
// every coding opens and plays to its end, and the samples that reach the
// output are the track's own from the requested position.
#include "platform/WaveDevice.h"

#include "media/TimeStretch.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// A gentle triangle far from 0 (also after ADPCM), so that the silence the
// output device writes while nothing plays can be told from the track, and
// every position of it differs from its neighbours.
short TrackSample(sf_count_t frame, int channel)
{
    const auto phase = static_cast<int>((frame + channel * 97) % 800);
    const int v = 3000 + 25 * (phase < 400 ? phase : 800 - phase);
    return static_cast<short>(channel % 2 ? -v : v);
}

// Writes a WAV with libsndfile: frames × channels samples from TrackSample
// (as floats for the float coding), in the given coding.
bool WriteWav(const QString& path, int subformat, int channels, int rate, sf_count_t frames)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subformat;
    SNDFILE* f = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<short> samples(static_cast<std::size_t>(frames * channels));
    for (sf_count_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[static_cast<std::size_t>(i * channels + c)] = TrackSample(i, c);
    const bool ok = sf_writef_short(f, samples.data(), frames) == frames;
    sf_close(f);
    return ok;
}

// The track as libsndfile decodes it from frame `from`: what the device must play.
std::vector<short> DecodeFrom(const QString& path, sf_count_t from, sf_count_t frames)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!f)
        return {};
    std::vector<short> samples(static_cast<std::size_t>(frames * info.channels));
    sf_seek(f, from, SEEK_SET);
    const sf_count_t got = sf_readf_short(f, samples.data(), frames);
    samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0) * info.channels));
    sf_close(f);
    return samples;
}

bool WaitFor(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 30000)
            return false;
        QThread::msleep(10);
    }
    return true;
}

// Sets an environment variable for one scope; SDL reads these when its
// audio is started, which every device open does.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class WaveDeviceTest : public ::testing::Test {
protected:
    QString wavPath(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir_;
};

// ---- every coding a WAV may hold -------------------------------------------

TEST_F(WaveDeviceTest, EveryCodingOpensAndPlaysToItsEnd)
{
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    struct Case {
        const char* name;
        int subformat;
        int channels;
        int rate;
    } cases[] = {
        {"pcm_u8", SF_FORMAT_PCM_U8, 1, 8000},      {"pcm_16", SF_FORMAT_PCM_16, 2, 44100},
        {"pcm_24", SF_FORMAT_PCM_24, 2, 48000},     {"pcm_32", SF_FORMAT_PCM_32, 1, 96000},
        {"float", SF_FORMAT_FLOAT, 2, 22050},       {"ima_adpcm", SF_FORMAT_IMA_ADPCM, 1, 11025},
        {"ms_adpcm", SF_FORMAT_MS_ADPCM, 2, 16000}, {"alaw", SF_FORMAT_ALAW, 1, 8000},
        {"ulaw", SF_FORMAT_ULAW, 2, 8000},          {"odd_rate", SF_FORMAT_PCM_16, 1, 12345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = wavPath(c.name);
        ASSERT_TRUE(WriteWav(path, c.subformat, c.channels, c.rate, c.rate / 5));
        QString error;
        auto device = WaveDevice::open(path.toStdString(), &error);
        ASSERT_TRUE(device) << error.toStdString();
        EXPECT_TRUE(device->playFrom(100));
        EXPECT_TRUE(WaitFor([&] { return !device->isPlaying(); })); // runs to its end by itself
        EXPECT_TRUE(device->playFrom(150));
        device->stop();
        EXPECT_FALSE(device->isPlaying());
        EXPECT_TRUE(device->playFrom(1000000)); // past the end: plays nothing
        EXPECT_TRUE(WaitFor([&] { return !device->isPlaying(); }));
    }
}

TEST_F(WaveDeviceTest, FilesThatCannotPlayFailTheOpen)
{
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    const QString text = wavPath("notes.wav");
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("RIFF, but not really a wave file at all");
    f.close();
    for (const QString& path : {text, wavPath("missing.wav")}) {
        QString error;
        EXPECT_FALSE(WaveDevice::open(path.toStdString(), &error));
        EXPECT_FALSE(error.isEmpty());
    }
}

// ---- what reaches the output -------------------------------------------------

// The disk driver writes the raw samples it is given to a file, in the
// format the device was opened with: the file's rate and channels, 16 bits.
class DiskOutput {
public:
    explicit DiskOutput(const QString& path)
        : path_(path), driver_("SDL_AUDIODRIVER", "disk"), file_("SDL_DISKAUDIOFILE", path.toStdString())
    {}
    std::vector<short> samples() const
    {
        QFile f(path_);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = f.readAll();
        std::vector<short> out(static_cast<std::size_t>(bytes.size()) / sizeof(short));
        if (!out.empty())
            std::memcpy(out.data(), bytes.constData(), out.size() * sizeof(short));
        return out;
    }

private:
    QString path_;
    ScopedEnv driver_;
    ScopedEnv file_;
};

// Runs of played frames, split where the output fell silent.
std::vector<std::vector<short>> PlayedRuns(const std::vector<short>& samples, int channels)
{
    std::vector<std::vector<short>> runs;
    bool inRun = false;
    for (std::size_t i = 0; i + static_cast<std::size_t>(channels) <= samples.size(); i += channels) {
        const bool silent = samples[i] == 0;
        if (!silent && !inRun)
            runs.emplace_back();
        if (!silent)
            runs.back().insert(runs.back().end(), samples.begin() + static_cast<std::ptrdiff_t>(i),
                               samples.begin() + static_cast<std::ptrdiff_t>(i) + channels);
        inRun = !silent;
    }
    return runs;
}

std::size_t PlayedSamples(const DiskOutput& out, int channels)
{
    std::size_t n = 0;
    for (const auto& run : PlayedRuns(out.samples(), channels))
        n += run.size();
    return n;
}

bool IsPrefix(const std::vector<short>& part, const std::vector<short>& whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

struct PositionCase {
    const char* name;
    int subformat;
    int channels;
    int rate;
};

class WaveDevicePosition : public WaveDeviceTest, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(WaveDevicePosition, PlayStartsAtTheSampleOfThatMillisecond)
{
    const PositionCase c = GetParam();
    const QString path = wavPath("track.wav");
    ASSERT_TRUE(WriteWav(path, c.subformat, c.channels, c.rate, c.rate * 3));
    const DiskOutput out(wavPath("played.raw"));
    QString error;
    auto device = WaveDevice::open(path.toStdString(), &error);
    ASSERT_TRUE(device) << error.toStdString();

    const int32_t ms = 1234;
    const sf_count_t frame = (int64_t{ms} * c.rate + 500) / 1000;
    const std::size_t wanted = 4000 * static_cast<std::size_t>(c.channels);
    ASSERT_TRUE(device->playFrom(ms));
    ASSERT_TRUE(WaitFor([&] { return PlayedSamples(out, c.channels) >= wanted; }));
    device.reset();

    const auto runs = PlayedRuns(out.samples(), c.channels);
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<short> expected = DecodeFrom(path, frame, static_cast<sf_count_t>(runs[0].size()) / c.channels);
    EXPECT_TRUE(runs[0] == expected) << "played " << runs[0].size() << " samples, first " << runs[0][0] << ", expected "
                                     << (expected.empty() ? 0 : expected[0]);
}

// A stop ends the first run wherever it had got to; the next play starts
// its own run cleanly at its own position, with nothing of the first left.
TEST_P(WaveDevicePosition, PlayAfterStopStartsCleanlyAtItsOwnPosition)
{
    const PositionCase c = GetParam();
    const QString path = wavPath("track.wav");
    ASSERT_TRUE(WriteWav(path, c.subformat, c.channels, c.rate, c.rate * 3));
    const DiskOutput out(wavPath("played.raw"));
    auto device = WaveDevice::open(path.toStdString());
    ASSERT_TRUE(device);

    const std::size_t wanted = 2000 * static_cast<std::size_t>(c.channels);
    ASSERT_TRUE(device->playFrom(500));
    ASSERT_TRUE(WaitFor([&] { return PlayedSamples(out, c.channels) >= wanted; }));
    device->stop();
    EXPECT_FALSE(device->isPlaying());
    // the disk driver's writes reach the file through a stdio buffer: let
    // enough silence follow to push the whole first run out
    const std::size_t stoppedAt = out.samples().size();
    ASSERT_TRUE(WaitFor([&] { return out.samples().size() > stoppedAt + 16384; }));
    const std::size_t firstRun = PlayedSamples(out, c.channels);

    ASSERT_TRUE(device->playFrom(2000));
    ASSERT_TRUE(WaitFor([&] { return PlayedSamples(out, c.channels) >= firstRun + wanted; }));
    device.reset();

    const auto runs = PlayedRuns(out.samples(), c.channels);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(IsPrefix(runs[0], DecodeFrom(path, (int64_t{500} * c.rate + 500) / 1000, c.rate * 3)));
    EXPECT_TRUE(IsPrefix(runs[1], DecodeFrom(path, (int64_t{2000} * c.rate + 500) / 1000, c.rate * 3)));
}

INSTANTIATE_TEST_SUITE_P(Codings, WaveDevicePosition,
                         ::testing::Values(PositionCase{"pcm16_stereo", SF_FORMAT_PCM_16, 2, 22050},
                                           PositionCase{"ima_adpcm_mono", SF_FORMAT_IMA_ADPCM, 1, 11025}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- keeping with a clock --------------------------------------------------

// A mono 16-bit track whose sample tells its frame: 1000 + frame / 3, so
// that where the output jumped in it, and to where, can be read off.
constexpr int kCountingRate = 11025;

short CountingSample(sf_count_t frame)
{
    return static_cast<short>(1000 + frame / 3);
}

bool WriteCounting(const QString& path, sf_count_t frames)
{
    SF_INFO info{};
    info.samplerate = kCountingRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<short> samples(static_cast<std::size_t>(frames));
    for (sf_count_t i = 0; i < frames; ++i)
        samples[static_cast<std::size_t>(i)] = CountingSample(i);
    const bool ok = sf_writef_short(f, samples.data(), frames) == frames;
    sf_close(f);
    return ok;
}

double CountingMs(short sample)
{
    return (sample - 1000) * 3 * 1000.0 / kCountingRate;
}

// The stretches of a counting track in what was played: where each began
// (track milliseconds) and how many samples it ran, split wherever the count
// does not go on by 0 or 1 (a jump in the track).
struct Stretch {
    double fromMs;
    std::size_t samples;
};
std::vector<Stretch> Stretches(const std::vector<short>& run)
{
    std::vector<Stretch> out;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const int step = i == 0 ? -1 : run[i] - run[i - 1];
        if (step != 0 && step != 1)
            out.push_back({CountingMs(run[i]), 0});
        ++out.back().samples;
    }
    return out;
}

bool SampleReached(const DiskOutput& out, short sample)
{
    const std::vector<short> played = out.samples();
    return std::any_of(played.begin(), played.end(), [&](short v) { return v >= sample; });
}

// An output that has fallen behind the clock it follows (here: a clock put
// 2.5 s ahead, as a long stall would leave it) plays on from the clock's
// sample at its next buffer: the run goes on without a gap of silence, from
// where the clock is when that buffer is heard, not from where it was.
TEST_F(WaveDeviceTest, FallingBehindTheFollowedClockPlaysOnFromItsSample)
{
    using Clock = WaveDevice::Clock;
    const QString path = wavPath("counting.wav");
    ASSERT_TRUE(WriteCounting(path, kCountingRate * 8));
    const DiskOutput out(wavPath("played.raw"));
    auto device = WaveDevice::open(path.toStdString());
    ASSERT_TRUE(device);

    ASSERT_TRUE(device->playFrom(500));
    ASSERT_TRUE(WaitFor([&] { return PlayedSamples(out, 1) >= 2000; }));
    const WaveDevice::TrackClock clock{3000, Clock::now(), 1.0};
    device->follow(clock, 30);
    ASSERT_TRUE(WaitFor([&] { return SampleReached(out, CountingSample(3000 * kCountingRate / 1000 + 2000)); }));
    const double latestMs = clock.msAt(Clock::now() + device->startDelay());
    device.reset();

    const auto runs = PlayedRuns(out.samples(), 1);
    ASSERT_EQ(runs.size(), 1u) << "no silence where the device played on";
    const std::vector<Stretch> stretches = Stretches(runs[0]);
    ASSERT_GE(stretches.size(), 2u);
    EXPECT_NEAR(stretches[0].fromMs, 500, 0.5);
    EXPECT_GE(stretches[1].fromMs, 3000) << "from the clock's sample when the buffer is heard";
    EXPECT_LE(stretches[1].fromMs, latestMs);
    // an output that falls behind again (the disk driver keeps the machine's
    // pace) plays on again, always forward and never beyond the clock
    for (std::size_t i = 2; i < stretches.size(); ++i) {
        EXPECT_GT(stretches[i].fromMs, stretches[i - 1].fromMs);
        EXPECT_LE(stretches[i].fromMs, latestMs);
    }
}

// Within the tolerance the device is left alone; a play forgets the clock.
TEST_F(WaveDeviceTest, AFollowedClockWithinTheToleranceLeavesTheSoundAlone)
{
    using Clock = WaveDevice::Clock;
    const QString path = wavPath("counting.wav");
    ASSERT_TRUE(WriteCounting(path, kCountingRate * 8));
    const DiskOutput out(wavPath("played.raw"));
    auto device = WaveDevice::open(path.toStdString());
    ASSERT_TRUE(device);

    ASSERT_TRUE(device->playFrom(500));
    // the disk driver keeps the machine's pace, which a busy machine slows:
    // a tolerance no such lag reaches
    device->follow({500, Clock::now() + device->startDelay(), 1.0}, 1000);
    ASSERT_TRUE(WaitFor([&] { return PlayedSamples(out, 1) >= 4000; }));
    device->stop();
    const std::size_t stoppedAt = out.samples().size();
    ASSERT_TRUE(WaitFor([&] { return out.samples().size() > stoppedAt + 16384; }));
    const std::size_t firstRun = PlayedSamples(out, 1);

    device->follow({6000, Clock::now(), 1.0}, 30);
    ASSERT_TRUE(device->playFrom(2000));
    ASSERT_TRUE(WaitFor([&] { return PlayedSamples(out, 1) >= firstRun + 4000; }));
    device.reset();

    const auto runs = PlayedRuns(out.samples(), 1);
    ASSERT_EQ(runs.size(), 2u);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<Stretch> stretches = Stretches(runs[i]);
        ASSERT_EQ(stretches.size(), 1u) << "then at " << stretches[1].fromMs << " ms";
        EXPECT_NEAR(stretches[0].fromMs, i == 0 ? 500 : 2000, 0.5);
    }
}

// A play on (the player's own looks found the sound too far off) takes the
// clock's sample at the next buffer, with no tolerance and no silence, and
// leaves no clock followed behind it.
TEST_F(WaveDeviceTest, PlayOnStartsTheNextBufferAtTheClocksSample)
{
    using Clock = WaveDevice::Clock;
    const QString path = wavPath("counting.wav");
    ASSERT_TRUE(WriteCounting(path, kCountingRate * 8));
    const DiskOutput out(wavPath("played.raw"));
    auto device = WaveDevice::open(path.toStdString());
    ASSERT_TRUE(device);

    ASSERT_TRUE(device->playFrom(500));
    ASSERT_TRUE(WaitFor([&] { return PlayedSamples(out, 1) >= 2000; }));
    const WaveDevice::TrackClock clock{4000, Clock::now(), 1.0};
    ASSERT_TRUE(device->playOn(clock));
    ASSERT_TRUE(WaitFor([&] { return SampleReached(out, CountingSample(4000 * kCountingRate / 1000)); }));
    const double latestMs = clock.msAt(Clock::now() + device->startDelay());
    ASSERT_TRUE(WaitFor([&] { return SampleReached(out, CountingSample(4000 * kCountingRate / 1000 + 4000)); }));
    device.reset();

    const auto runs = PlayedRuns(out.samples(), 1);
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<Stretch> stretches = Stretches(runs[0]);
    ASSERT_EQ(stretches.size(), 2u);
    EXPECT_NEAR(stretches[0].fromMs, 500, 0.5);
    EXPECT_GE(stretches[1].fromMs, 4000);
    EXPECT_LE(stretches[1].fromMs, latestMs);
}

// ---- playback speeds ------------------------------------------------------

// A sine tone of `hz` at a quarter of full scale.
bool WriteTone(const QString& path, int channels, int rate, sf_count_t frames, double hz)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<short> samples(static_cast<std::size_t>(frames * channels));
    for (sf_count_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[static_cast<std::size_t>(i * channels + c)] =
                static_cast<short>(std::lround(8000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
    const bool ok = sf_writef_short(f, samples.data(), frames) == frames;
    sf_close(f);
    return ok;
}

// The first channel of what was played: from the first sample that is not
// silence to the last.
std::vector<short> PlayedSpan(const std::vector<short>& samples, int channels)
{
    std::vector<short> first;
    for (std::size_t i = 0; i < samples.size(); i += static_cast<std::size_t>(channels))
        first.push_back(samples[i]);
    const auto begin = std::find_if(first.begin(), first.end(), [](short v) { return v != 0; });
    const auto end = std::find_if(first.rbegin(), first.rend(), [](short v) { return v != 0; }).base();
    return begin < end ? std::vector<short>(begin, end) : std::vector<short>{};
}

// The main frequency of a tone, from its rising zero crossings over the
// middle four fifths (the stretch's splices at the very ends left out).
double MainFrequency(const std::vector<short>& tone, int rate)
{
    const std::size_t from = tone.size() / 10;
    const std::size_t to = tone.size() - tone.size() / 10;
    std::size_t first = 0;
    std::size_t last = 0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (tone[i - 1] < 0 && tone[i] >= 0) {
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first) : 0.0;
}

struct SpeedCase {
    const char* name;
    int channels;
    int rate;
    int percent;
};

class WaveDeviceSpeed : public WaveDeviceTest, public ::testing::WithParamInterface<SpeedCase> {};

// At a speed the track plays in 100 / speed of its time with its pitch kept:
// a 440 Hz tone of 1.5 s comes out of the disk driver 1 s long at 1.5 ×,
// still at 440 Hz; at the normal speed it is the track itself.
TEST_P(WaveDeviceSpeed, TheTrackTakesItsTimeAtTheSpeedWithItsPitchKept)
{
    const SpeedCase c = GetParam();
    constexpr double kHz = 440;
    const sf_count_t frames = c.rate * 3 / 2;
    const QString path = wavPath("tone.wav");
    ASSERT_TRUE(WriteTone(path, c.channels, c.rate, frames, kHz));
    const DiskOutput out(wavPath("played.raw"));
    QString error;
    auto device = WaveDevice::open(path.toStdString(), &error);
    ASSERT_TRUE(device) << error.toStdString();
    device->setSpeed(c.percent);
    ASSERT_TRUE(device->playFrom(0));
    ASSERT_TRUE(WaitFor([&] { return !device->isPlaying(); }));
    // push the end of the track out of the disk driver's stdio buffer
    const std::size_t endedAt = out.samples().size();
    ASSERT_TRUE(WaitFor([&] { return out.samples().size() > endedAt + 16384; }));
    device.reset();

    const std::vector<short> played = PlayedSpan(out.samples(), c.channels);
    const double expected = static_cast<double>(frames) * 100.0 / c.percent;
    EXPECT_NEAR(static_cast<double>(played.size()), expected, expected * 0.03) << "frames played";
    EXPECT_NEAR(MainFrequency(played, c.rate), kHz, kHz * 0.01);
    if (c.percent == kNormalSpeed) {
        const std::vector<short> track = DecodeFrom(path, 0, frames);
        std::vector<short> firstChannel;
        for (std::size_t i = 0; i < track.size(); i += static_cast<std::size_t>(c.channels))
            firstChannel.push_back(track[i]);
        // the tone starts with a 0 the span leaves out
        EXPECT_TRUE(std::equal(played.begin(), played.end(), firstChannel.begin() + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, WaveDeviceSpeed,
                         ::testing::Values(SpeedCase{"mono_1_5x", 1, 22050, 150},
                                           SpeedCase{"stereo_1_5x", 2, 44100, 150},
                                           SpeedCase{"mono_0_5x", 1, 16000, 50}, SpeedCase{"mono_2x", 1, 22050, 200},
                                           SpeedCase{"mono_1x", 1, 22050, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
