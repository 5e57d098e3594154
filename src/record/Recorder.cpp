// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/Recorder.h"

#include "authoring/RawSound.h"
#include "container/Gbk.h"
#include "container/Stream.h"
#include "media/Icon.h"
#include "record/Clicks.h"
#include "record/FramePacker.h"
#include "record/PauseKey.h"
#include "record/SoundCapture.h"
#include "record/X11Screen.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr int kPictureMode = 2;
// Pictures are packed on a thread of their own (FramePacker), at
// libdeflate's smallest level (12) while it keeps up: a large change can take
// longer than a frame there. The frames waiting for it hold at most
// kQueuedPictures whole pictures' pixels: while they hold that much, frames
// are taken as late (repeating the picture before) instead of grabbed. Such
// frames hold a hundred bytes each; kQueuedSeconds of them may wait (a
// packer stalled that long, by a stalled disk, makes the grab wait).
constexpr int kQueuedPictures = 2;
constexpr int64_t kLeastQueueBytes = 1 << 20;
constexpr int kQueuedSeconds = 60;
constexpr auto kStatusEvery = Ms(250);
// How long one wait may last, so that a stop is noticed at once.
constexpr auto kWaitSlice = Ms(20);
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

// The folder path lies in, as the user named it.
std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates a hidden file beside the output for this recording alone: a file
// or link of that name already there is never opened or followed.
int CreateHidden(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::FILE* CreateHiddenFile(const std::string& path)
{
    const int fd = CreateHidden(path);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (!file)
        close(fd);
    return file;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The hidden files of one recording: the sound as it is recorded and the
// map of its sections (what repair puts back after a crash), the room kept
// for the end records and the recording being assembled with its sound.
struct HiddenFiles {
    std::string sound, soundMap, reserve, assembling;
    bool ours = false;      // none was there before us: what is there now is this recording's
    bool keepSound = false; // the sound could not be put into the recording: it stays for repair
    int soundMapFd = -1;

    explicit HiddenFiles(const std::string& output)
        : sound(Beside(output, "sound")),
          soundMap(Beside(output, "soundmap")),
          reserve(Beside(output, "reserve")),
          assembling(Beside(output, "assembling"))
    {}
    ~HiddenFiles()
    {
        if (soundMapFd >= 0)
            close(soundMapFd);
        if (!ours)
            return;
        if (!keepSound) {
            unlink(sound.c_str());
            unlink(soundMap.c_str());
        }
        unlink(assembling.c_str());
    }
    HiddenFiles(const HiddenFiles&) = delete;
    HiddenFiles& operator=(const HiddenFiles&) = delete;

    // Where a recording cut off before left its sound: that is repair's to
    // put back, not ours to overwrite. A room or an assembly left behind
    // holds nothing of worth and goes.
    std::string leftBehind(const std::string& output)
    {
        for (const std::string* path : {&sound, &soundMap}) {
            if (Exists(*path))
                return *path + " is left beside " + output +
                       " by a recording that was cut off: 'selfplay-tool repair " + output +
                       " -o FIXED' puts its sound back; or remove " + *path + " to record over it";
        }
        unlink(reserve.c_str());
        unlink(assembling.c_str());
        ours = true;
        return {};
    }

    // The line of a section in the map, kept on the disk at once.
    bool mapSection(std::size_t index, int64_t firstSample, int sampleRate)
    {
        const std::string line = "section " + std::to_string(index) + " " + std::to_string(firstSample) + " " +
                                 std::to_string(sampleRate) + "\n";
        return write(soundMapFd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
               fdatasync(soundMapFd) == 0;
    }
};

SectionSpec SpecOf(const RecordOptions& options, const Rect& area, int32_t frameInterval, bool cursor,
                   std::size_t section)
{
    SectionSpec plan;
    // A section without a name of its own is called by its number, as the sections menu counts.
    plan.name = section < options.sectionNames.size() ? options.sectionNames[section]
                                                      : unicodeToGbk("第" + std::to_string(section + 1) + "节");
    plan.header.width = area.w;
    plan.header.height = area.h;
    plan.header.frameInterval = frameInterval;
    plan.header.hasCursor = cursor ? 1 : 0;
    plan.settings.pictureMode = kPictureMode;
    plan.settings.soundMode = 0;
    plan.settings.hasClickList = 1;
    plan.settings.showClickMarks = 1;
    HeaderExtras& x = plan.extras;
    x.captionText = options.caption;
    x.captionX = 10;
    x.captionY = 10;
    x.captionFontSize = 24;
    x.captionFontName = unicodeToGbk("宋体");
    x.captionFontColor = 0x0000FF;
    return plan;
}

// A section as it was recorded: what its header and end records say, and
// where its sound lies in the raw file.
struct SectionTaken {
    SectionSpec plan;      // its clicks included
    int64_t soundFrom = 0; // its first sample in the raw file
    int64_t soundTo = 0;   // the samples captured up to its end
    int64_t samples = 0;   // its track's length: exactly its pictures'
    int64_t captured() const { return soundTo - soundFrom; }
};

// Writes `into` anew: the prefix and each section of the soundless
// recording at `live` with its sound block in front of its frames (Huffman
// coded, streamed from the raw file), the frames copied as they are.
std::string WriteWithSound(const std::string& into, const std::vector<uint8_t>& prefix,
                           const std::vector<SectionTaken>& sections, const std::string& live,
                           const std::vector<SectionOffsets>& liveSections, std::FILE* raw, int sampleRate)
{
    std::string why;
    const std::unique_ptr<FileStream> source = FileStream::open(live, &why);
    if (!source)
        return "cannot read " + live + ": " + why;
    std::FILE* out = CreateHiddenFile(into);
    if (!out)
        return "cannot create " + into + ": " + std::strerror(errno);
    RecordingWriter writer(into, out, prefix);
    for (std::size_t k = 0; k < sections.size() && writer.ok(); ++k) {
        const SectionTaken& taken = sections[k];
        RawSoundTrack track(raw, taken.soundFrom, taken.captured(), sampleRate, taken.samples);
        std::string why;
        if (!BeginSectionWithTrack(writer, taken.plan, track, why))
            return "cannot read the sound kept beside the recording";
        writer.copyFrames(*source, liveSections[k]);
    }
    writer.finish();
    return writer.error();
}

std::string WindowName(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", id);
    return text;
}

// A hidden file holding room on the output's disk until it is needed.
class DiskReserve {
public:
    // fd: the file just created at path.
    DiskReserve(std::string path, int fd) : path_(std::move(path))
    {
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

Rect AreaWithin(const Rect& screen, const Rect& area, Point place)
{
    return {std::clamp(place.x, screen.x, screen.right() + 1 - area.w),
            std::clamp(place.y, screen.y, screen.bottom() + 1 - area.h), area.w, area.h};
}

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
                    const std::function<void(const RecordStatus&)>& status, const std::atomic<int>* pauseRequests)
{
    RecordResult result;
    Session s{options, result, nullptr, nullptr, nullptr, 0, false};
    s.screen = X11Screen::open(options.display, result.error);
    if (!s.screen)
        return result;
    Rect area = options.area.value_or(s.screen->screenRect());
    if (options.window) {
        const std::optional<Rect> window = s.screen->windowRect(*options.window);
        if (!window) {
            result.error = "there is no window " + WindowName(*options.window) + " shown on the screen";
            return result;
        }
        area = Intersection(*window, s.screen->screenRect());
        if (area.empty()) {
            result.error = "the window " + WindowName(*options.window) + " lies outside the screen";
            return result;
        }
    }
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
    std::unique_ptr<PauseKey> pauseKey;
    if (options.pauseKey) {
        pauseKey = PauseKey::grab(options.display, *options.pauseKey, why);
        if (!pauseKey) {
            result.error = "cannot take the pause key " + options.pauseKeyName + ": " + why;
            return result;
        }
    }
    HiddenFiles hidden(options.output);
    if (result.error = hidden.leftBehind(options.output); !result.error.empty())
        return result;
    // The room for the end records is the first file made: a folder we
    // cannot write in is said here, by its name.
    const int reserveFd = CreateHidden(hidden.reserve);
    if (reserveFd < 0) {
        result.error = "cannot write in the folder " + FolderOf(options.output) + ": " + std::strerror(errno);
        return result;
    }
    DiskReserve reserve(hidden.reserve, reserveFd);
    if (options.sound) {
        std::FILE* raw = CreateHiddenFile(hidden.sound);
        if (!raw) {
            result.error = "cannot create " + hidden.sound + ": " + std::strerror(errno);
            return result;
        }
        hidden.soundMapFd = CreateHidden(hidden.soundMap);
        if (hidden.soundMapFd < 0) {
            result.error = "cannot create " + hidden.soundMap + ": " + std::strerror(errno);
            std::fclose(raw);
            return result;
        }
        s.sound = SoundCapture::open(options.audioDevice, options.sampleRate, raw, result.error);
        if (!s.sound) {
            result.error += " (--no-sound records without sound)";
            return result;
        }
    }

    const int32_t interval = FrameIntervalOf(options.fps);
    result.frameInterval = interval;
    const int fullCompareEvery = std::max(1, options.fps);
    if (!s.screen->hasDamage())
        result.notes.push_back("the X server has no DAMAGE: every frame is compared whole, which costs more");
    RecordingWriter writer(options.output, options.prefix);
    if (!writer.ok()) {
        result.error = writer.error();
        return result;
    }
    FramePacker packer(writer, kPictureMode, std::max(kLeastQueueBytes, int64_t{kQueuedPictures} * area.w * area.h * 4),
                       kQueuedSeconds * std::max(1, options.fps), options.encodePicture);
    result.started = true;

    // Each request (SIGUSR1, the pause key) turns pausing on or off.
    int seenRequests = pauseRequests ? pauseRequests->load() : 0;
    const auto pauseAsked = [&] {
        int asked = pauseKey ? pauseKey->presses() : 0;
        if (pauseRequests) {
            const int now = pauseRequests->load();
            asked += now - seenRequests;
            seenRequests = now;
        }
        return asked % 2 != 0;
    };
    int32_t framesBefore = 0; // in the sections ended
    int32_t sectionsBegun = 0;
    Clock::time_point lastStatus = Clock::now();
    const auto report = [&](int32_t frames, bool paused) {
        if (status && Clock::now() - lastStatus >= kStatusEvery) {
            lastStatus = Clock::now();
            status({int64_t{interval} * (framesBefore + frames), framesBefore + frames, result.late,
                    packer.bytes() + (s.sound ? s.sound->codedSize() : 0), paused, sectionsBegun,
                    s.sound ? s.sound->takePeak() : 0});
        }
    };

    // A window followed: the area moves with it (a window hidden or gone
    // leaves the area where it was).
    const auto followWindow = [&](ClickMarks& clicks) {
        const std::optional<Rect> window = s.screen->windowRect(*options.window);
        const Rect now = s.screen->area();
        if (!window || (window->x == now.x && window->y == now.y))
            return;
        const Rect moved = AreaWithin(s.screen->screenRect(), now, {window->x, window->y});
        std::string refused;
        if (moved != now && s.screen->setArea(moved, refused))
            clicks.setArea(moved);
    };
    // The screen's size changing (RandR) ends the recording there: a
    // section keeps one picture size, and a picture scaled to the old size
    // would no longer be exact. What was recorded up to the change is kept.
    const auto screenResized = [&]() -> std::string {
        const std::optional<Rect> resized = s.screen->resizedScreen();
        if (!resized)
            return {};
        const Rect before = s.screen->screenRect();
        return "the screen's size changed from " + std::to_string(before.w) + "x" + std::to_string(before.h) + " to " +
               std::to_string(resized->w) + "x" + std::to_string(resized->h) +
               ": the recording ends at the change (start a new one for the new size)";
    };
    std::vector<SectionTaken> sections;
    bool fault = false;
    while (!stop.load() && !fault) {
        // One section: from the start or a resume to the stop or a pause.
        SectionTaken taken;
        taken.plan = SpecOf(options, area, interval, hasCursor, sections.size());
        FrameTaker pictures(std::max(1, options.indexSpacing), true);
        // The section exists from its first picture on: a stop right after a
        // resume leaves no empty section. The packer is idle when it begins
        // (drained at the end of the section before).
        bool begun = false;
        const auto addFrame = [&](const Picture& picture, std::optional<Point> cursor, const std::vector<uint8_t>& icon,
                                  const std::vector<Rect>* drawn = nullptr) {
            if (!begun) {
                writer.beginSection(taken.plan);
                ++sectionsBegun;
                // Where the section's sound starts in the raw file, for repair after a crash.
                if (s.sound && !hidden.mapSection(sections.size(), taken.soundFrom, options.sampleRate))
                    result.notes.push_back(std::string("cannot write ") + hidden.soundMap + ": " +
                                           std::strerror(errno));
            }
            begun = true;
            // A key frame (a whole picture) waits for a frame taken while the
            // packer has room, so that putting it never waits.
            packer.put(pictures.take(picture, cursor, icon, drawn, !packer.full()));
        };
        const std::vector<Rect> nothingDrawn;
        ClickMarks clicks(s.screen->area());
        if (s.clickWatch)
            s.clickWatch->take(); // presses made while paused
        // The section's time 0, its first frame's: the sound is laid from there.
        const Clock::time_point start = Clock::now();
        if (s.sound) {
            taken.soundFrom = s.sound->samples();
            s.sound->beginSection(SteadyUs(start));
            s.sound->start();
        }
        const Picture* picture = nullptr;
        std::optional<Point> cursor;
        bool pause = false;
        int32_t frame = 0;
        for (; !stop.load() && !fault; ++frame) {
            const Clock::time_point due = start + Ms(int64_t{interval} * frame);
            while (!stop.load() && !(pause = pauseAsked()) && Clock::now() < due)
                std::this_thread::sleep_until(std::min(due, Clock::now() + kWaitSlice));
            if (stop.load() || pause)
                break;
            // A frame whose time has passed while the one before was taken keeps
            // its place on the clock: it repeats the picture before, and counts as late.
            const auto slot = std::chrono::duration_cast<Ms>(Clock::now() - start).count() / interval;
            for (; picture && frame < slot; ++frame) {
                addFrame(*picture, cursor, {}, &nothingDrawn);
                ++result.late;
            }
            if (const std::string resized = screenResized(); !resized.empty()) {
                result.endedBy = resized;
                fault = true;
                break;
            }
            // Presses since the frame before count from where the area is now.
            if (options.window)
                followWindow(clicks);
            if (s.clickWatch) {
                for (const ButtonPress& press : s.clickWatch->take())
                    clicks.add(press, frame);
            }
            std::vector<uint8_t> icon;
            cursor = hasCursor ? s.cursorFor(frame == 0, icon) : std::nullopt;
            // Where DAMAGE says nothing was drawn there is nothing to read or
            // compare; once a second the whole area is compared all the same,
            // for what is drawn without DAMAGE seeing it. While the packer is
            // behind by its whole queue, nothing is grabbed: the frame repeats
            // the picture before (late), and what was drawn waits for the next.
            std::optional<std::vector<Rect>> drawn;
            if (picture && packer.full()) {
                drawn.emplace();
                ++result.late;
            } else {
                drawn = s.screen->takeDamage();
                if (frame % fullCompareEvery == 0)
                    drawn.reset();
            }
            if (!picture || !drawn || !drawn->empty()) {
                picture = s.screen->grab(why);
                if (!picture) {
                    // A screen made smaller under the area refuses its picture: say why.
                    const std::string resized = screenResized();
                    result.endedBy = resized.empty() ? why : resized;
                    fault = true;
                    break;
                }
            }
            addFrame(*picture, cursor, icon, drawn ? &*drawn : nullptr);
            if (s.sound && !s.sound->drain(why)) {
                result.endedBy = why;
                fault = true;
                break;
            }
            if (packer.failed()) {
                packer.drain();
                result.endedBy = "cannot write " + options.output + ": " + writer.error();
                fault = true;
                break;
            }
            report(frame + 1, false);
        }
        packer.drain();
        if (!begun && sections.empty() && writer.ok()) {
            // Stopped before the first picture: one frame all the same, so that the file is a recording.
            if (const Picture* first = s.screen->grab(why)) {
                std::vector<uint8_t> icon;
                addFrame(*first, hasCursor ? s.cursorFor(true, icon) : std::nullopt, icon);
                packer.drain();
            }
        }
        if (s.sound) {
            s.sound->stop();
            if (!s.sound->endSection(why) && !fault) {
                result.endedBy = why;
                fault = true;
            }
            taken.soundTo = s.sound->samples();
        }
        if (!begun)
            break;
        const int32_t frames = writer.framesWritten();
        if (s.clickWatch) {
            for (const ButtonPress& press : s.clickWatch->take())
                clicks.add(press, std::max(0, frames - 1));
        }
        taken.plan.clicks = clicks.marks();
        for (const ClickMark& mark : taken.plan.clicks)
            writer.addClick(mark);
        sections.push_back(std::move(taken));
        framesBefore += frames;
        if (!pause || fault)
            break;
        if (sections.size() == static_cast<std::size_t>(kMaxSections)) {
            result.notes.push_back("a recording holds at most " + std::to_string(kMaxSections) +
                                   " sections: the pause ends it");
            break;
        }
        // Paused until asked again or stopped.
        while (!stop.load() && !pauseAsked()) {
            std::this_thread::sleep_for(kWaitSlice);
            report(0, true);
        }
    }
    s.clickWatch.reset();

    // A write that failed (a full disk) ends the recording at the last frame
    // written whole, in the room the reserve gives back.
    const auto rollBack = [&] {
        reserve.release();
        if (!writer.rollBack())
            return false;
        sections.resize(writer.offsets().size());
        std::vector<ClickMark>& marks = sections.back().plan.clicks;
        marks.erase(std::remove_if(marks.begin(), marks.end(),
                                   [&](const ClickMark& m) { return m.frame >= writer.framesWritten(); }),
                    marks.end());
        for (const ClickMark& mark : marks)
            writer.addClick(mark);
        return true;
    };
    if (!writer.ok() && !rollBack()) {
        result.error = "cannot end " + options.output + " after a failed write: " + writer.error();
        return result;
    }
    if (sections.empty()) {
        result.error = options.output + " holds no frame: " + (result.endedBy.empty() ? why : result.endedBy);
        return result;
    }
    bool finished = writer.finish();
    if (!finished && reserve.held()) {
        finished = rollBack() && writer.finish();
        if (result.endedBy.empty())
            result.endedBy = "the disk filled while the recording was ended";
    }
    if (!finished) {
        result.error = "cannot finish " + options.output + ": " + writer.error();
        return result;
    }
    reserve.release();
    result.frames = 0;
    result.clicks = 0;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        const auto frames = static_cast<int32_t>(writer.offsets()[k].frameRecords.size());
        result.frames += frames;
        result.clicks += static_cast<int32_t>(sections[k].plan.clicks.size());
        sections[k].samples = int64_t{interval} * frames * options.sampleRate / 1000;
    }
    result.sections = static_cast<int32_t>(sections.size());
    result.bytes = writer.size();
    if (!s.sound)
        return result;

    // The sound: each section's exactly as long as its pictures.
    const int rate = options.sampleRate;
    for (const SectionTaken& taken : sections) {
        result.soundCapturedMs += taken.captured() * 1000 / rate;
        result.soundCorrectionMs += (taken.samples - taken.captured()) * 1000 / rate;
    }
    const SoundPlacer::Corrections& placing = s.sound->corrections();
    result.soundFrontFilledMs = placing.frontFilled * 1000 / rate;
    result.soundGapsFilledMs = placing.gapsFilled * 1000 / rate;
    result.soundLeftOutMs = (placing.frontCut + placing.cut) * 1000 / rate;
    result.soundRepeated = placing.repeated;
    result.soundDropped = placing.dropped;
    std::FILE* raw = std::fopen(hidden.sound.c_str(), "rb");
    const std::string& assembled = hidden.assembling;
    std::string soundFault = raw ? std::string() : "cannot read " + hidden.sound;
    if (soundFault.empty())
        soundFault = WriteWithSound(assembled, options.prefix, sections, options.output, writer.offsets(), raw,
                                    options.sampleRate);
    if (raw)
        std::fclose(raw);
    s.sound.reset();
    if (soundFault.empty() && std::rename(assembled.c_str(), options.output.c_str()) != 0)
        soundFault = std::string("cannot rename the recording with sound: ") + std::strerror(errno);
    if (!soundFault.empty()) {
        hidden.keepSound = true;
        result.notes.push_back("the recording has no sound: " + soundFault +
                               " (the pictures are whole; the sound, 16-bit mono at " +
                               std::to_string(options.sampleRate) + " Hz, is kept in " + hidden.sound +
                               ": 'selfplay-tool repair " + options.output + " -o FIXED' puts it back)");
        return result;
    }
    result.sound = true;
    if (const std::unique_ptr<FileStream> done = FileStream::open(options.output))
        result.bytes = done->size();
    return result;
}
