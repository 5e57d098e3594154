// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/Recorder.h"

#include "authoring/SoundEncoder.h"
#include "container/Gbk.h"
#include "container/Stream.h"
#include "media/Icon.h"
#include "record/Clicks.h"
#include "record/SoundCapture.h"
#include "record/X11Screen.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr int kPictureMode = 2;
constexpr int kHuffmanSound = 3;
constexpr auto kStatusEvery = Ms(250);
// How long one wait may last, so that a stop is noticed at once.
constexpr auto kWaitSlice = Ms(20);
constexpr int kWavHeaderSize = 44;
// Room kept on the output's disk for the end records (index and click texts,
// settings, trailers): given back when the disk fills, so that the recording
// can be ended there. An hour of recording with a click every two seconds
// needs less than a third of it.
constexpr off_t kEndRecordsReserve = 256 * 1024;

// A hidden file beside path: ".NAME.what".
std::string Beside(const std::string& path, const char* what)
{
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + name + "." + what;
}

SectionSpec SpecOf(const RecordOptions& options, const Rect& area, int32_t frameInterval, bool cursor)
{
    SectionSpec spec;
    spec.name = options.sectionName;
    spec.header.width = area.w;
    spec.header.height = area.h;
    spec.header.frameInterval = frameInterval;
    spec.header.hasCursor = cursor ? 1 : 0;
    spec.settings.pictureMode = kPictureMode;
    spec.settings.soundMode = 0;
    spec.settings.hasClickList = 1;
    spec.settings.showClickMarks = 1;
    HeaderExtras& x = spec.extras;
    x.captionText = options.caption;
    x.captionX = 10;
    x.captionY = 10;
    x.captionFontSize = 24;
    x.captionFontName = unicodeToGbk("宋体");
    x.captionFontColor = 0x0000FF;
    return spec;
}

std::vector<uint8_t> WavHeader(int sampleRate, int64_t samples)
{
    std::vector<uint8_t> h(kWavHeaderSize);
    const auto dataBytes = static_cast<int32_t>(samples * 2);
    std::memcpy(h.data(), "RIFF", 4);
    storeInt32(h.data() + 4, 36 + dataBytes);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    storeInt32(h.data() + 16, 16);
    h[20] = 1; // PCM
    h[22] = 1; // mono
    storeInt32(h.data() + 24, sampleRate);
    storeInt32(h.data() + 28, sampleRate * 2);
    h[32] = 2;  // bytes a sample
    h[34] = 16; // bits a sample
    std::memcpy(h.data() + 36, "data", 4);
    storeInt32(h.data() + 40, dataBytes);
    return h;
}

// The sound track as the section carries it: a WAV file of exactly `samples`
// samples, the captured ones (cut after `samples`) and silence after them,
// read from the raw file in pieces.
class Track {
public:
    Track(std::FILE* raw, int64_t captured, int sampleRate, int64_t samples)
        : raw_(raw),
          captured_(std::min(captured, samples)),
          header_(WavHeader(sampleRate, samples)),
          samples_(samples),
          buffer_(1 << 16)
    {}

    // Calls use(data, n) for the track's bytes in order; false when the raw file fails.
    template <typename Use>
    bool each(Use use)
    {
        use(header_.data(), header_.size());
        if (std::fseek(raw_, 0, SEEK_SET) != 0)
            return false;
        for (int64_t left = captured_ * 2; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer_.size())));
            if (std::fread(buffer_.data(), 1, n, raw_) != n)
                return false;
            use(buffer_.data(), n);
            left -= static_cast<int64_t>(n);
        }
        std::fill(buffer_.begin(), buffer_.end(), 0);
        for (int64_t left = (samples_ - captured_) * 2; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer_.size())));
            use(buffer_.data(), n);
            left -= static_cast<int64_t>(n);
        }
        return true;
    }

private:
    std::FILE* raw_;
    int64_t captured_;
    std::vector<uint8_t> header_;
    int64_t samples_;
    std::vector<uint8_t> buffer_;
};

// Writes `into` anew: the prefix, the section's sound block (Huffman coded,
// streamed from the raw file) and behind it the frames of the soundless
// recording at `live`, copied as they are.
std::string WriteWithSound(const std::string& into, const std::vector<uint8_t>& prefix, SectionSpec spec,
                           const std::string& live, const SectionOffsets& liveSection, std::FILE* raw, int64_t captured,
                           int sampleRate, int64_t samples)
{
    Track track(raw, captured, sampleRate, samples);
    ByteCounts counts{};
    if (!track.each([&](const uint8_t* data, std::size_t n) { CountBytes(counts, data, n); }))
        return "cannot read the sound kept beside the recording";
    HuffmanSoundCoder coder(counts);
    spec.settings.soundMode = kHuffmanSound;
    RecordingWriter writer(into, prefix);
    writer.beginSection(spec, coder.blockSize());
    std::vector<uint8_t> coded = coder.head();
    track.each([&](const uint8_t* data, std::size_t n) {
        coder.code(data, n, coded);
        writer.putSoundBlock(coded.data(), coded.size());
        coded.clear();
    });
    coder.finish(coded);
    writer.putSoundBlock(coded.data(), coded.size());
    std::string why;
    const std::unique_ptr<FileStream> source = FileStream::open(live, &why);
    if (!source)
        return "cannot read " + live + ": " + why;
    writer.copyFrames(*source, liveSection);
    writer.finish();
    return writer.error();
}

// A hidden file holding room on the output's disk until it is needed.
class DiskReserve {
public:
    explicit DiskReserve(std::string path) : path_(std::move(path))
    {
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        held_ = posix_fallocate(fd, 0, kEndRecordsReserve) == 0;
        close(fd);
        if (!held_)
            unlink(path_.c_str());
    }
    ~DiskReserve() { release(); }
    DiskReserve(const DiskReserve&) = delete;
    DiskReserve& operator=(const DiskReserve&) = delete;

    bool held() const { return held_; }
    void release()
    {
        if (held_)
            unlink(path_.c_str());
        held_ = false;
    }

private:
    std::string path_;
    bool held_ = false;
};

struct Session {
    const RecordOptions& options;
    RecordResult& result;
    std::unique_ptr<X11Screen> screen;
    std::unique_ptr<ClickWatch> clickWatch;
    std::unique_ptr<SoundCapture> sound;
    std::string rawSoundPath;
    uint32_t cursorSerial = 0;
    bool cursorSeen = false;

    // The cursor for the next frame: its place and, when its shape changed
    // (or always, for the first frame), its icon.
    std::optional<Point> cursorFor(bool first, std::vector<uint8_t>& icon)
    {
        const std::optional<ScreenCursor> c = screen->cursor();
        if (!c)
            return std::nullopt;
        if ((first || !cursorSeen || c->serial != cursorSerial) && !c->image.isNull()) {
            icon = MakeIcon(c->image);
            cursorSerial = c->serial;
            cursorSeen = true;
        }
        return CursorPlace(screen->area(), c->position, c->hotspot);
    }
};

} // namespace

int32_t FrameIntervalOf(int fps)
{
    return std::max(1, (1000 + fps / 2) / std::max(1, fps));
}

std::optional<Point> CursorPlace(const Rect& area, Point pointer, Point hotspot)
{
    if (!area.contains(pointer))
        return std::nullopt;
    return Point{pointer.x - hotspot.x - area.x, pointer.y - hotspot.y - area.y};
}

RecordResult Record(const RecordOptions& options, const std::atomic<bool>& stop,
                    const std::function<void(const RecordStatus&)>& status)
{
    RecordResult result;
    Session s{options, result, nullptr, nullptr, nullptr, {}, 0, false};
    s.screen = X11Screen::open(options.display, result.error);
    if (!s.screen)
        return result;
    const Rect area = options.area.value_or(s.screen->screenRect());
    if (!s.screen->setArea(area, result.error))
        return result;
    if (area.w > 32767 || area.h > 32767 || int64_t{area.w} * area.h > kMaxPicturePixels) {
        result.error = "the area is " + std::to_string(area.w) + "x" + std::to_string(area.h) + ", more than the " +
                       std::to_string(kMaxPicturePixels) + " pixels a player shows; record a smaller --area";
        return result;
    }
    result.area = area;
    result.sharedMemory = s.screen->sharedMemory();
    if (!result.sharedMemory)
        result.notes.push_back(
            "the X server shares no memory with us (MIT-SHM): pictures are copied, which costs more");
    std::string why;
    s.clickWatch = ClickWatch::start(options.display, why);
    if (!s.clickWatch)
        result.notes.push_back("no clicks are recorded: " + why);
    const bool hasCursor = s.screen->cursor().has_value();
    if (!hasCursor)
        result.notes.push_back("no cursor is recorded: the X server has no XFIXES");
    if (options.sound) {
        s.rawSoundPath = Beside(options.output, "sound");
        s.sound = SoundCapture::open(options.audioDevice, options.sampleRate, s.rawSoundPath, result.error);
        if (!s.sound) {
            result.error += " (--no-sound records without sound)";
            unlink(s.rawSoundPath.c_str());
            return result;
        }
    }

    const int32_t interval = FrameIntervalOf(options.fps);
    result.frameInterval = interval;
    const SectionSpec spec = SpecOf(options, area, interval, hasCursor);
    RecordingWriter writer(options.output, options.prefix);
    writer.beginSection(spec);
    if (!writer.ok()) {
        result.error = writer.error();
        return result;
    }
    DiskReserve reserve(Beside(options.output, "reserve"));
    result.started = true;
    PictureRecorder pictures(writer, kPictureMode, std::max(1, options.indexSpacing));
    ClickMarks clicks(area);

    const Clock::time_point start = Clock::now();
    Clock::time_point lastStatus = start;
    const Picture* picture = nullptr;
    std::optional<Point> cursor;
    if (s.sound)
        s.sound->start();
    for (int32_t frame = 0; !stop.load(); ++frame) {
        const Clock::time_point due = start + Ms(int64_t{interval} * frame);
        while (!stop.load() && Clock::now() < due)
            std::this_thread::sleep_until(std::min(due, Clock::now() + kWaitSlice));
        if (stop.load())
            break;
        // A frame whose time has passed while the one before was taken keeps
        // its place on the clock: it repeats the picture before, and counts as late.
        const auto slot = std::chrono::duration_cast<Ms>(Clock::now() - start).count() / interval;
        for (; picture && frame < slot; ++frame) {
            pictures.addFrame(*picture, cursor);
            ++result.late;
        }
        if (s.clickWatch) {
            for (const ButtonPress& press : s.clickWatch->take())
                clicks.add(press, frame);
        }
        std::vector<uint8_t> icon;
        cursor = hasCursor ? s.cursorFor(frame == 0, icon) : std::nullopt;
        picture = s.screen->grab(why);
        if (!picture) {
            result.endedBy = why;
            break;
        }
        pictures.addFrame(*picture, cursor, icon);
        result.frames = frame + 1;
        if (s.sound && !s.sound->drain(why)) {
            result.endedBy = why;
            break;
        }
        if (!writer.flush()) {
            result.endedBy = "cannot write " + options.output + ": " + writer.error();
            break;
        }
        if (status && Clock::now() - lastStatus >= kStatusEvery) {
            lastStatus = Clock::now();
            status({int64_t{interval} * result.frames, result.frames, result.late, writer.size()});
        }
    }
    // A write that failed (a full disk) ends the recording at the last frame
    // written whole, in the room the reserve gives back.
    if (!writer.ok()) {
        reserve.release();
        if (!writer.rollBack()) {
            result.error = "cannot end " + options.output + " after a failed write: " + writer.error();
            return result;
        }
    }
    result.frames = writer.framesWritten();
    if (s.clickWatch) {
        for (const ButtonPress& press : s.clickWatch->take())
            clicks.add(press, std::max(0, result.frames - 1));
    }
    s.clickWatch.reset();
    if (result.frames == 0 && writer.ok()) {
        // Stopped before the first picture: one frame all the same, so that the file is a recording.
        if (const Picture* first = s.screen->grab(why)) {
            std::vector<uint8_t> icon;
            pictures.addFrame(*first, hasCursor ? s.cursorFor(true, icon) : std::nullopt, icon);
            result.frames = writer.framesWritten();
        }
    }
    if (result.frames == 0) {
        result.error = options.output + " holds no frame: " + (result.endedBy.empty() ? why : result.endedBy);
        return result;
    }
    std::vector<ClickMark> marks;
    for (const ClickMark& mark : clicks.marks())
        if (mark.frame < result.frames)
            marks.push_back(mark);
    for (const ClickMark& mark : marks)
        writer.addClick(mark);
    result.clicks = static_cast<int32_t>(marks.size());
    bool finished = writer.finish();
    if (!finished && reserve.held()) {
        reserve.release();
        finished = writer.rollBack() && writer.finish();
        if (result.endedBy.empty())
            result.endedBy = "the disk filled while the recording was ended";
    }
    if (!finished) {
        result.error = "cannot finish " + options.output + ": " + writer.error();
        return result;
    }
    reserve.release();
    result.bytes = writer.size();
    if (!s.sound)
        return result;

    // The sound: exactly as long as the pictures.
    s.sound->stop();
    const bool drained = s.sound->drain(why);
    const int64_t pictureMs = int64_t{interval} * result.frames;
    const int64_t samples = pictureMs * options.sampleRate / 1000;
    const int64_t captured = s.sound->samples();
    result.soundCapturedMs = captured * 1000 / options.sampleRate;
    result.soundCorrectionMs = (samples - captured) * 1000 / options.sampleRate;
    std::FILE* raw = std::fopen(s.rawSoundPath.c_str(), "rb");
    const std::string assembled = Beside(options.output, "assembling");
    std::string fault = !drained ? why : raw ? std::string() : "cannot read " + s.rawSoundPath;
    SectionSpec withSound = spec;
    withSound.clicks = marks;
    if (fault.empty())
        fault = WriteWithSound(assembled, options.prefix, withSound, options.output, writer.offsets().front(), raw,
                               captured, options.sampleRate, samples);
    if (raw)
        std::fclose(raw);
    s.sound.reset();
    if (fault.empty() && std::rename(assembled.c_str(), options.output.c_str()) != 0)
        fault = std::string("cannot rename the recording with sound: ") + std::strerror(errno);
    if (!fault.empty()) {
        unlink(assembled.c_str());
        result.notes.push_back("the recording has no sound: " + fault +
                               " (the pictures are whole; the sound, 16-bit mono at " +
                               std::to_string(options.sampleRate) + " Hz, is kept in " + s.rawSoundPath + ")");
        return result;
    }
    unlink(s.rawSoundPath.c_str());
    result.sound = true;
    if (const std::unique_ptr<FileStream> done = FileStream::open(options.output))
        result.bytes = done->size();
    return result;
}
