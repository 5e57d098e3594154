// SPDX-License-Identifier: GPL-3.0-or-later
// selfplay-bench-av: how far the player's sound lies from its pictures,
// heard through a real sound server. Three commands, run by bench/av/run.sh:
//   write PATH SECONDS SECTIONS  a recording of SECONDS per section at 10
//                                frames a second whose sound is silence with
//                                a short 2 kHz burst at every whole second
//                                (frame 10 j sounds at j s)
//   listen SOURCE OUT            records SOURCE (the null sink's monitor) and
//                                writes the CLOCK_MONOTONIC time at which each
//                                burst began, until SIGTERM
//   report FRAMES ONSETS         pairs each burst with the frame-tick time the
//                                player logged for its frame and prints the
//                                offsets (positive: the sound is late)
#include "authoring/Writer.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kInterval = 100; // ms: ten frames a second
constexpr int kBurstMs = 30;
constexpr int kWidth = 160;
constexpr int kHeight = 120;

double NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

void PutLe(std::vector<uint8_t>& out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> BurstWav(int seconds)
{
    const auto frames = static_cast<uint32_t>(seconds) * kRate;
    std::vector<uint8_t> wav;
    wav.insert(wav.end(), {'R', 'I', 'F', 'F'});
    PutLe(wav, 36 + frames * 2, 4);
    wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLe(wav, 16, 4);
    PutLe(wav, 1, 2); // PCM
    PutLe(wav, 1, 2); // mono
    PutLe(wav, kRate, 4);
    PutLe(wav, kRate * 2, 4);
    PutLe(wav, 2, 2);
    PutLe(wav, 16, 2);
    wav.insert(wav.end(), {'d', 'a', 't', 'a'});
    PutLe(wav, frames * 2, 4);
    const uint32_t burst = kRate * kBurstMs / 1000;
    for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t into = i % kRate;
        double v = 0;
        if (into < burst)
            v = 16000.0 * std::sin(2 * std::numbers::pi * 2000.0 * into / kRate);
        PutLe(wav, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v))), 2);
    }
    return wav;
}

// A bar that moves one step every frame: no frame is empty, so the player
// never skips one and logs every tick.
Picture FramePicture(int frame)
{
    Picture picture(kWidth, kHeight, 0xFFFFFFFFu);
    const int x = (frame * 4) % kWidth;
    for (int y = 0; y < kHeight; ++y)
        for (int dx = 0; dx < 4; ++dx)
            picture.row(y)[x + dx] = 0xFF2040C0u;
    return picture;
}

int Write(const std::string& path, int seconds, int sections)
{
    RecordingWriter writer(path, {});
    for (int s = 0; s < sections; ++s) {
        SectionSpec section;
        section.name = "av" + std::to_string(s);
        section.settings.pictureMode = 2;
        section.settings.soundMode = 1; // stored
        section.settings.showOpenProgress = 0;
        section.settings.fullScreen = 0;
        section.settings.maximized = 0;
        section.settings.controlWindowEnabled = 1;
        section.settings.controlWindowAtStart = 0;
        section.header.width = kWidth;
        section.header.height = kHeight;
        section.header.frameInterval = kInterval;
        section.header.hasCursor = 0;
        section.wav = BurstWav(seconds);
        writer.beginSection(section);
        PictureRecorder recorder(writer, 2, 100);
        for (int f = 0; f < seconds * 1000 / kInterval; ++f)
            recorder.addFrame(FramePicture(f));
        writer.endSection();
    }
    if (!writer.finish() || !writer.ok()) {
        std::fprintf(stderr, "selfplay-bench-av: %s\n", writer.error().c_str());
        return 1;
    }
    return 0;
}

std::atomic<bool> stopListening{false};
extern "C" void OnStop(int)
{
    stopListening.store(true);
}

int Listen(const std::string& source, const std::string& outPath)
{
    std::signal(SIGTERM, OnStop);
    std::signal(SIGINT, OnStop);
    pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = kRate / 200 * 2; // 5 ms: a read arrives soon after its samples
    int error = 0;
    pa_simple* in = pa_simple_new(nullptr, "selfplay-bench-av", PA_STREAM_RECORD, source.c_str(), "monitor", &format,
                                  nullptr, &attr, &error);
    if (!in) {
        std::fprintf(stderr, "selfplay-bench-av: cannot record %s: %s\n", source.c_str(), pa_strerror(error));
        return 1;
    }
    std::FILE* out = std::fopen(outPath.c_str(), "w");
    if (!out)
        return 1;
    std::vector<int16_t> block(kRate / 200);
    int quiet = kRate;   // samples since the last loud one
    int64_t samples = 0; // read so far
    while (!stopListening.load()) {
        if (pa_simple_read(in, block.data(), block.size() * 2, &error) < 0)
            break;
        const double arrived = NowMs();
        const pa_usec_t latency = pa_simple_get_latency(in, &error);
        const double lastSampleAt = arrived - static_cast<double>(latency) / 1000.0;
        samples += static_cast<int64_t>(block.size());
        // every read: its last sample's index and when it was recorded
        std::fprintf(out, "read %lld %.3f\n", static_cast<long long>(samples - 1), lastSampleAt);
        for (std::size_t i = 0; i < block.size(); ++i) {
            if (std::abs(static_cast<int>(block[i])) > 4000) {
                if (quiet > kRate / 5) {
                    std::fprintf(out, "onset %lld\n",
                                 static_cast<long long>(samples - static_cast<int64_t>(block.size() - i)));
                    std::fflush(out);
                }
                quiet = 0;
            } else {
                ++quiet;
            }
        }
    }
    std::fclose(out);
    pa_simple_free(in);
    return 0;
}

struct Tick {
    int section;
    int frame;
    double at;
};

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(k, values.size() - 1)];
}

int Report(const std::string& framesPath, const std::string& onsetsPath)
{
    // "selfplay: section S frame F at T" for every frame tick, and
    // "selfplay: pause at T" / "selfplay: resume at T".
    std::vector<Tick> ticks;
    std::vector<double> resumes;
    std::ifstream frames(framesPath);
    for (std::string line; std::getline(frames, line);) {
        Tick t{};
        double at = 0;
        if (std::sscanf(line.c_str(), "selfplay: section %d frame %d at %lf", &t.section, &t.frame, &t.at) == 3 &&
            t.frame % (1000 / kInterval) == 0)
            ticks.push_back(t);
        else if (std::sscanf(line.c_str(), "selfplay: resume at %lf", &at) == 1)
            resumes.push_back(at);
    }
    std::vector<double> onsets;
    // The monitor's samples come at the sink's pace, its reads whenever the
    // listener gets the processor: a burst's time is its sample's place on
    // the sample clock, anchored by the median of the reads' recorded times
    // (arrival less the server's latency) within 5 s of it, never by its own
    // read alone (a late or bunched read would shift it).
    struct Read {
        long long index;
        double base; // recorded time of sample 0 by this read's account
    };
    std::vector<Read> reads;
    std::vector<long long> onsetIndices;
    std::ifstream onsetFile(onsetsPath);
    for (std::string line; std::getline(onsetFile, line);) {
        long long index = 0;
        double at = 0;
        if (std::sscanf(line.c_str(), "read %lld %lf", &index, &at) == 2)
            reads.push_back({index, at - static_cast<double>(index) * 1000.0 / kRate});
        else if (std::sscanf(line.c_str(), "onset %lld", &index) == 1)
            onsetIndices.push_back(index);
    }
    const long long window = 5LL * kRate;
    for (const long long index : onsetIndices) {
        const auto from = std::lower_bound(reads.begin(), reads.end(), index - window,
                                           [](const Read& r, long long i) { return r.index < i; });
        const auto to = std::upper_bound(reads.begin(), reads.end(), index + window,
                                         [](long long i, const Read& r) { return i < r.index; });
        std::vector<double> bases;
        for (auto r = from; r != to; ++r)
            bases.push_back(r->base);
        if (bases.empty())
            continue;
        std::nth_element(bases.begin(), bases.begin() + static_cast<std::ptrdiff_t>(bases.size() / 2), bases.end());
        onsets.push_back(bases[bases.size() / 2] + static_cast<double>(index) * 1000.0 / kRate);
    }
    if (ticks.empty() || onsets.empty()) {
        std::fprintf(stderr, "selfplay-bench-av: nothing to pair (%zu ticks, %zu bursts)\n", ticks.size(),
                     onsets.size());
        return 1;
    }
    // Each burst belongs to the whole-second tick nearest to it.
    struct Pair {
        Tick tick;
        double offset;
    };
    std::vector<Pair> pairs;
    for (const double onset : onsets) {
        const Tick* best = nullptr;
        for (const Tick& t : ticks)
            if (!best || std::abs(onset - t.at) < std::abs(onset - best->at))
                best = &t;
        if (best && std::abs(onset - best->at) < 500)
            pairs.push_back({*best, onset - best->at});
    }
    std::printf("%-8s %-6s %-12s %s\n", "section", "frame", "tick (s)", "offset (ms)");
    const double t0 = ticks.front().at;
    std::vector<double> settled;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Pair& p : pairs) {
        std::printf("%-8d %-6d %-12.3f %+.1f\n", p.tick.section, p.tick.frame, (p.tick.at - t0) / 1000.0, p.offset);
        if (p.tick.frame < 1000 / kInterval)
            continue; // the first second of a section
        settled.push_back(std::abs(p.offset));
        const double x = (p.tick.at - t0) / 60000.0;
        sx += x;
        sy += p.offset;
        sxx += x * x;
        sxy += x * p.offset;
    }
    const auto n = static_cast<double>(settled.size());
    double mean = 0;
    for (const Pair& p : pairs)
        mean += p.offset;
    mean /= static_cast<double>(pairs.size());
    const double drift = n > 2 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0;
    std::printf("\nbursts %zu; after each section's first second: |offset| mean %.1f ms, p95 %.1f ms, max %.1f ms; "
                "mean offset %+.1f ms; drift %+.2f ms a minute\n",
                pairs.size(), n > 0 ? [&] {
                    double s = 0;
                    for (double v : settled)
                        s += v;
                    return s / n;
                }()
                                    : 0,
                Percentile(settled, 0.95), settled.empty() ? 0 : *std::max_element(settled.begin(), settled.end()),
                mean, drift);
    // Minute by minute (from the first tick), after each section's first second.
    std::map<int, std::vector<double>> minutes;
    for (const Pair& p : pairs)
        if (p.tick.frame >= 1000 / kInterval)
            minutes[static_cast<int>((p.tick.at - t0) / 60000.0)].push_back(p.offset);
    std::printf("\n%-7s %-7s %-10s %-10s %-10s %s\n", "minute", "bursts", "mean |ms|", "p95 |ms|", "max |ms|",
                "mean ms");
    for (const auto& [minute, offsets] : minutes) {
        std::vector<double> magnitudes;
        double sum = 0;
        for (const double o : offsets) {
            magnitudes.push_back(std::abs(o));
            sum += o;
        }
        double magnitudeSum = 0;
        for (const double m : magnitudes)
            magnitudeSum += m;
        const auto count = static_cast<double>(offsets.size());
        std::printf("%-7d %-7zu %-10.1f %-10.1f %-10.1f %+.1f\n", minute, offsets.size(), magnitudeSum / count,
                    Percentile(magnitudes, 0.95), *std::max_element(magnitudes.begin(), magnitudes.end()), sum / count);
    }
    // How far each resume moved the offset: the last burst before it against
    // the first one after it.
    for (const double r : resumes) {
        const Pair* before = nullptr;
        const Pair* after = nullptr;
        for (const Pair& p : pairs) {
            if (p.tick.at < r)
                before = &p;
            else if (!after)
                after = &p;
        }
        if (before && after)
            std::printf("resume at %.1f s moved the offset by %+.1f ms (%+.1f -> %+.1f)\n", (r - t0) / 1000.0,
                        after->offset - before->offset, before->offset, after->offset);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "write")
        return Write(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    if (args.size() == 3 && args[0] == "listen")
        return Listen(args[1], args[2]);
    if (args.size() == 3 && args[0] == "report")
        return Report(args[1], args[2]);
    std::fprintf(stderr, "usage: selfplay-bench-av write PATH SECONDS SECTIONS | listen SOURCE OUT | report FRAMES "
                         "ONSETS\n");
    return 2;
}
