// SPDX-License-Identifier: GPL-3.0-or-later
// The browser player's way into the core. The worker script calls these
// functions; each returns a JSON text (valid until the next call) and leaves
// pictures, the cursor's layers and the sound in buffers the script copies
// out. All reading of the recording goes through JsStream, which asks the
// worker for the bytes of the dropped file piece by piece.
//
// The playback engine plays the section: the first picture, the frame tick,
// the jumps, the range, the section's end, the glide and the click rings. The
// page gives it time (its clock asks for each frame) and shows what it
// composed, the caption and time label in the page's fonts at the places it
// gives, and the sound.
//
// The section's sound track is unpacked once into the worker's store (the
// page's private file storage, the counterpart of the desktop player's
// temporary WAV file) and decoded from there a piece at a time as the page
// asks for it: no more than a piece of it is ever in memory. A page without
// such storage reads the track in place (SoundTrack): the pieces it asks for
// are unpacked from the recording as they are due.
#include "container/Gbk.h"
#include "container/Section.h"
#include "container/Stream.h"
#include "engine/FrameMarks.h"
#include "engine/Overlay.h"
#include "engine/Playback.h"
#include "engine/Seek.h"
#include "media/SoundExtract.h"
#include "media/SoundTrack.h"
#include "media/TimeStretch.h"

#include <emscripten/emscripten.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Copies n bytes at offset of the dropped file into dst; returns how many.
EM_JS(int, selfplay_read_file, (double offset, void* dst, int n), { return Module.readFile(offset, dst, n); });
// The store of the unpacked track: appends n bytes (returns how many it
// took), reads n bytes at offset into dst (returns how many), its size.
EM_JS(int, selfplay_store_write, (const void* src, int n), { return Module.storeWrite(src, n); });
EM_JS(int, selfplay_store_read, (double offset, void* dst, int n), { return Module.storeRead(offset, dst, n); });
EM_JS(double, selfplay_store_size, (), { return Module.storeSize(); });
// How far the unpacking of the track has come, in the opening window's steps.
EM_JS(void, selfplay_unpack_progress, (int position, int steps), { Module.unpackProgress(position, steps); });

namespace {

class JsStream final : public Stream {
public:
    explicit JsStream(int64_t size) : Stream(size) {}
    JsStream(const JsStream&) = delete;
    JsStream& operator=(const JsStream&) = delete;

protected:
    std::size_t readAt(int64_t offset, void* dst, std::size_t n) override
    {
        // Each call across costs the worker a Blob slice and a FileReaderSync
        // read into a fresh ArrayBuffer: in chromium some milliseconds a call
        // whatever its size, several times the cost of copying the bytes once
        // more inside the module. The records and most pictures are read
        // through a buffer of 1 MiB, as large as what has been read straight
        // on since the last jump once that is more (playing), up to 4 MiB; a
        // seek reads little and keeps to 1 MiB. Only reads larger than the
        // buffer go straight to their place.
        auto* out = static_cast<uint8_t*>(dst);
        std::size_t done = 0;
        while (done < n) {
            const int64_t at = offset + static_cast<int64_t>(done);
            if (at >= bufferOffset_ && at < bufferOffset_ + static_cast<int64_t>(bufferLength_)) {
                const auto from = static_cast<std::size_t>(at - bufferOffset_);
                const std::size_t take = std::min(n - done, bufferLength_ - from);
                std::copy_n(buffer_.data() + from, take, out + done);
                done += take;
                continue;
            }
            if (at != readEnd_)
                straightFrom_ = at;
            const auto readAhead =
                static_cast<std::size_t>(std::clamp<int64_t>(at - straightFrom_, kMinBuffer, kMaxBuffer));
            if (n - done >= readAhead) {
                const int got = selfplay_read_file(static_cast<double>(at), out + done, static_cast<int>(n - done));
                if (got <= 0)
                    break;
                done += static_cast<std::size_t>(got);
                readEnd_ = at + got;
                continue;
            }
            if (buffer_.size() < readAhead)
                buffer_.resize(readAhead);
            const int got = selfplay_read_file(static_cast<double>(at), buffer_.data(), static_cast<int>(readAhead));
            bufferOffset_ = at;
            bufferLength_ = got > 0 ? static_cast<std::size_t>(got) : 0;
            readEnd_ = at + static_cast<int64_t>(bufferLength_);
            if (bufferLength_ == 0)
                break;
        }
        return done;
    }

private:
    static constexpr int64_t kMinBuffer = 1024 * 1024;
    static constexpr int64_t kMaxBuffer = 4 * 1024 * 1024;
    std::vector<uint8_t> buffer_;
    int64_t bufferOffset_ = 0;
    std::size_t bufferLength_ = 0;
    int64_t readEnd_ = -1;     // where the last read across ended
    int64_t straightFrom_ = 0; // where the reads since the last jump began
};

// ---- JSON --------------------------------------------------------------

std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

class Json {
public:
    Json& add(const char* key, const std::string& raw)
    {
        text_ += (text_.empty() ? "{" : ",") + Quote(key) + ":" + raw;
        return *this;
    }
    Json& num(const char* key, double v)
    {
        char number[32];
        std::snprintf(number, sizeof number, "%.10g", v);
        return add(key, number);
    }
    Json& str(const char* key, const std::string& v) { return add(key, Quote(v)); }
    Json& flag(const char* key, bool v) { return add(key, v ? "true" : "false"); }
    std::string done() const { return text_.empty() ? "{}" : text_ + "}"; }

private:
    std::string text_;
};

std::string Array(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? "," : "") + items[i];
    return out + "]";
}

// The English line beside each fixed message that has no English of its own.
std::string EnglishOf(const std::string& text)
{
    static const std::pair<const char*, const char*> kLines[] = {
        {"高度无损解压缩出错", "A picture's zlib data cannot be unpacked."},
        {"解压缩1出错", "A picture's run-length data does not fit the picture."},
        {"解压缩2失败", "The sound data cannot be unpacked."},
        {"读取声音失败", "The section's sound cannot be read; it plays without sound."},
        {"打开声音设备失败", "The section's sound track cannot be decoded; it plays without sound."},
        {"画面太大，无法播放这一节", "The section's picture is too large to play."},
    };
    for (const auto& [chinese, english] : kLines)
        if (text == chinese)
            return english;
    if (text.rfind("索引点 ", 0) == 0)
        return "The seek point cannot be reached.";
    return {};
}

// Every message of the core, with its English line.
class PageMessages : public MessageSink {
public:
    void showMessage(const std::string& text) override
    {
        Json item;
        item.str("text", text);
        if (const std::string english = EnglishOf(text); !english.empty())
            item.str("english", english);
        items.push_back(item.done());
    }
    void reportFault(int64_t offset, const std::string& english, const std::string& chinese) override
    {
        items.push_back(Json().str("text", chinese).str("english", english).num("offset", double(offset)).done());
    }
    std::string take()
    {
        std::string out = Array(items);
        items.clear();
        return out;
    }
    std::vector<std::string> items;
};

// ---- the player's state ---------------------------------------------------

// The caption and the time label are written by the page with its own fonts:
// the engine says what and where.
class PageText final : public OverlayText {
public:
    Rect drawCaption(Picture&, const CaptionStyle&) override { return {}; }
    void drawTimeLabel(Picture& canvas, const std::string& text) override
    {
        label = text;
        at = TimeLabelPosition(canvas);
    }
    std::optional<std::string> label; // of the frame composed last
    Point at;
};

struct Player {
    std::unique_ptr<JsStream> file;
    ContainerLayout layout;
    PageMessages messages;
    PageText text;
    PlaybackEngine engine{messages, &text};
    bool sectionLoaded = false;
    int sectionIndex = 0;
    bool alone = false; // the section plays by itself and ends the playing (a part of an export)
    bool iconChanged = true;
    bool wholePicture = true;        // the next picture goes to the page whole (a start or jump)
    Rect lastRings;                  // where the last frame's rings were: they go with the next
    std::vector<uint8_t> rgba;       // the composed picture as the canvas takes it
    std::vector<uint8_t> iconOver;   // cursor pixels drawn over the picture
    std::vector<uint8_t> iconInvert; // cursor pixels that invert what lies under them
    SNDFILE* track = nullptr;        // the unpacked track in the store, open for reading
    // Without a store: the track read in place, through a reader of the file
    // of its own (the frames' reader keeps its read-ahead).
    std::unique_ptr<JsStream> soundFile;
    std::unique_ptr<SoundTrack> inPlace;
    SF_INFO trackInfo{};
    std::vector<float> interleaved; // a piece of it as libsndfile reads it
    std::vector<float> piece;       // the same piece, one channel after the other
    std::string result;

    // Only what changed crosses to the page: a key frame's too.
    Player() { engine.narrowKeyFrames = true; }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    ~Player()
    {
        if (track)
            sf_close(track);
    }

    const CursorIcon& icon() const { return engine.cursorState.icon; }
};

std::unique_ptr<Player> player = std::make_unique<Player>();

const char* Return(std::string text)
{
    player->result = std::move(text);
    return player->result.c_str();
}

// The part of the picture that changed into rgba (R, G, B, A bytes, opaque),
// with the click rings the engine decided on (they are not part of the
// composed picture, and the previous frame's go again). Returns that part;
// the page draws it over what it shows.
Rect ExportPicture(const FrameChange& change)
{
    Picture& p = player->engine.composedFrame;
    Rect part = player->wholePicture ? p.rect() : Union(change.damage, player->lastRings);
    player->wholePicture = false;
    player->lastRings = {};
    std::optional<std::pair<Picture, Point>> under;
    if (change.ringsShown && change.click) {
        const Rect area = Intersection(ClickRingsArea(change.click->x, change.click->y), p.rect());
        under.emplace(p.copy(area), Point{area.x, area.y});
        DrawClickRings(p, change.click->x, change.click->y, change.click->kind);
        player->lastRings = area;
        part = Union(part, area);
    }
    part = Intersection(part, p.rect());
    player->rgba.resize(static_cast<std::size_t>(part.w) * static_cast<std::size_t>(part.h) * 4);
    uint8_t* out = player->rgba.data();
    for (int y = part.y; y < part.y + part.h; ++y) {
        const uint32_t* row = p.row(y);
        for (int x = part.x; x < part.x + part.w; ++x, out += 4) {
            const uint32_t v = row[x];
            out[0] = static_cast<uint8_t>(v >> 16);
            out[1] = static_cast<uint8_t>(v >> 8);
            out[2] = static_cast<uint8_t>(v);
            out[3] = 255;
        }
    }
    if (under)
        RestoreBackground(p, under->first, under->second.x, under->second.y);
    return part;
}

// The cursor icon as two layers the canvas can draw: pixels that cover (or
// blend over) the picture, and white pixels that invert it (drawn with the
// "difference" operation, which for white is the XOR the icon asks for).
void ExportIcon()
{
    const CursorIcon& icon = player->icon();
    const int w = icon.isNull() ? 0 : icon.width();
    const int h = icon.isNull() ? 0 : icon.height();
    const auto n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
    player->iconOver.assign(n, 0);
    player->iconInvert.assign(n, 0);
    for (int y = 0; y < h; ++y) {
        const uint32_t* color = icon.color.row(y);
        const uint32_t* mask = icon.mask.row(y);
        for (int x = 0; x < w; ++x) {
            const std::size_t i =
                (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4;
            const uint32_t c = color[x];
            const auto r = static_cast<uint8_t>(c >> 16);
            const auto g = static_cast<uint8_t>(c >> 8);
            const auto b = static_cast<uint8_t>(c);
            if (icon.hasAlpha) {
                player->iconOver[i] = r;
                player->iconOver[i + 1] = g;
                player->iconOver[i + 2] = b;
                player->iconOver[i + 3] = static_cast<uint8_t>(c >> 24);
            } else if (mask[x] != kMaskKeep) {
                player->iconOver[i] = r;
                player->iconOver[i + 1] = g;
                player->iconOver[i + 2] = b;
                player->iconOver[i + 3] = 255;
            } else if ((c & 0xFFFFFF) != 0) {
                player->iconInvert[i] = r;
                player->iconInvert[i + 1] = g;
                player->iconInvert[i + 2] = b;
                player->iconInvert[i + 3] = 255;
            }
        }
    }
}

// The cursor's place at every glide message of the frame (the first is where
// the frame shows it), in pixels: the page's clock picks one.
std::string GlidePlaces(int32_t steps)
{
    const PlaybackEngine& e = player->engine;
    const int32_t interval = e.section.header.frameInterval;
    const int32_t perFrame = GlideStepsPerFrame(interval);
    const int32_t period = std::max(1, interval / perFrame);
    const GlidePlan plan = e.glidePlan(steps);
    // An interval of a minute has 1500 steps; one of days (a file's claim)
    // would have millions: the page is given every stride-th of them, so
    // that the list is never longer than kMostGlidePlaces.
    constexpr int32_t kMostGlidePlaces = 1500;
    const int32_t stride = (perFrame + kMostGlidePlaces - 1) / kMostGlidePlaces;
    std::vector<std::string> places;
    for (int64_t m = 0;; m += stride) {
        m = std::min<int64_t>(m, perFrame);
        const auto [x, y] = GlidePositionAt(plan, interval, m * period);
        places.push_back("[" + std::to_string(TruncToPixel(x)) + "," + std::to_string(TruncToPixel(y)) + "]");
        if (m == perFrame)
            break;
    }
    return Json().add("places", Array(places)).num("stepTime", static_cast<double>(period) * stride).done();
}

// What the page shows of the frame just composed; steps is the glide budget
// the frame has (none after a jump to an index point).
std::string FrameResult(const FrameChange& change, int32_t steps, const PlaybackEngine::CatchUp* caught = nullptr)
{
    const Rect part = ExportPicture(change);
    const bool iconChanged = player->iconChanged;
    if (iconChanged)
        ExportIcon();
    player->iconChanged = false;
    const PlaybackEngine& e = player->engine;
    Json out;
    out.num("frame", e.frameShown()).num("next", e.currentFrame);
    out.add("part", Json().num("x", part.x).num("y", part.y).num("width", part.w).num("height", part.h).done());
    if (player->text.label) {
        const Point at = player->text.at;
        out.add("timeLabel", Json()
                                 .str("text", *player->text.label)
                                 .num("x", at.x)
                                 .num("y", at.y)
                                 .num("pixels", PointsToPixels(kTimeLabelPoints))
                                 .num("color", static_cast<double>(kTimeLabelColor & 0xFFFFFFu))
                                 .done());
    }
    if (e.hasCursor())
        out.add("cursor", Json().add("glide", GlidePlaces(steps)).flag("iconChanged", iconChanged).done());
    if (caught)
        out.add("caughtUp", Json()
                                .num("composed", caught->composed)
                                .num("skipped", caught->skipped)
                                .flag("seeked", caught->seeked)
                                .done());
    out.add("messages", player->messages.take());
    return out.done();
}

const char* AfterName(AfterSection after)
{
    switch (after) {
    case AfterSection::Close:
        return "close";
    case AfterSection::Restart:
        return "restart";
    case AfterSection::NextSection:
        return "next";
    case AfterSection::FirstSection:
        return "first";
    }
    return "close";
}

// The end of the section, and what follows it by the loop box of the page.
std::string EndResult(bool loop)
{
    const PlaybackEngine& e = player->engine;
    const AfterSection after =
        WhatFollowsSection(player->layout.multiSection && !player->alone, player->sectionIndex,
                           static_cast<int32_t>(player->layout.sections.size()), loop, e.rangeActive);
    return Json().flag("end", true).str("after", AfterName(after)).add("messages", player->messages.take()).done();
}

// One frame tick; steps is the glide budget of the frame it shows. When the
// page's clock fell `missed` periods behind, the step brings the picture to
// the frame due now, `missed` frames on: those that change nothing are
// skipped, the others composed one after the other, and the page draws only
// the last (the joined change), so that the pictures catch up at once.
std::string Tick(int32_t steps, bool loop, int32_t missed = 0)
{
    PlaybackEngine& e = player->engine;
    if (e.atEnd()) {
        e.clearBroken();
        return EndResult(loop);
    }
    const uint32_t* before = player->icon().color.bits();
    player->text.label.reset();
    const PlaybackEngine::CatchUp caught = e.catchUp(e.tick(), missed);
    if (player->icon().color.bits() != before)
        player->iconChanged = true;
    return FrameResult(caught.change, steps, &caught);
}

// The budget of a frame shown by a tick: all periods of the interval but the
// one kept in hand.
int32_t TickGlideSteps()
{
    return GlideStepsPerFrame(player->engine.section.header.frameInterval) - 1;
}

// libsndfile reading the unpacked track from the store, or in place.
sf_count_t StoreLength(void*)
{
    if (player->inPlace)
        return player->inPlace->size();
    return static_cast<sf_count_t>(selfplay_store_size());
}
sf_count_t StoreTell(void* user)
{
    return *static_cast<sf_count_t*>(user);
}
sf_count_t StoreSeek(sf_count_t offset, int whence, void* user)
{
    auto* at = static_cast<sf_count_t*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? *at : StoreLength(user);
    *at = std::clamp<sf_count_t>(base + offset, 0, StoreLength(user));
    return *at;
}
sf_count_t StoreRead(void* ptr, sf_count_t count, void* user)
{
    auto* at = static_cast<sf_count_t*>(user);
    if (player->inPlace) {
        const std::size_t got =
            player->inPlace->read(*at, static_cast<uint8_t*>(ptr), static_cast<std::size_t>(count), player->messages);
        *at += static_cast<sf_count_t>(got);
        return static_cast<sf_count_t>(got);
    }
    sf_count_t done = 0;
    // The store takes reads of up to 2 GiB; libsndfile asks for little at a time.
    while (done < count) {
        const int n = static_cast<int>(std::min<sf_count_t>(count - done, 1 << 24));
        const int got = selfplay_store_read(static_cast<double>(*at), static_cast<uint8_t*>(ptr) + done, n);
        if (got <= 0)
            break;
        done += got;
        *at += got;
    }
    return done;
}
sf_count_t StoreWrite(const void*, sf_count_t, void*)
{
    return 0;
}
sf_count_t trackAt = 0; // libsndfile's place in the store

void CloseTrack()
{
    if (player->track)
        sf_close(player->track);
    player->track = nullptr;
    player->trackInfo = {};
    player->inPlace.reset();
    player->soundFile.reset();
    std::vector<float>().swap(player->interleaved);
    std::vector<float>().swap(player->piece);
}

// Opens the unpacked track as the desktop player's sound device does
// (libsndfile: PCM, float, ADPCM, A-law, µ-law …).
bool OpenTrack()
{
    static SF_VIRTUAL_IO io{StoreLength, StoreSeek, StoreRead, StoreWrite, StoreTell};
    trackAt = 0;
    SF_INFO info{};
    SNDFILE* wav = sf_open_virtual(&io, SFM_READ, &info, &trackAt);
    if (!wav)
        return false;
    if (info.channels <= 0 || info.channels > 64 || info.samplerate <= 0 || info.frames <= 0) {
        sf_close(wav);
        return false;
    }
    player->track = wav;
    player->trackInfo = info;
    return true;
}

// The answer of the track's opening: the track opened as the desktop
// player's sound device opens it, or why not.
std::string TrackOpened(bool unpacked)
{
    bool ok = unpacked;
    if (!ok)
        player->messages.showMessage("读取声音失败");
    else if (!(ok = OpenTrack()))
        player->messages.showMessage("打开声音设备失败");
    if (!ok)
        CloseTrack();
    const SF_INFO& info = player->trackInfo;
    return Json()
        .flag("ok", ok)
        .num("channels", ok ? info.channels : 0)
        .num("rate", ok ? info.samplerate : 0)
        .num("frames", ok ? static_cast<double>(info.frames) : 0)
        .add("messages", player->messages.take())
        .done();
}

// The opening window's progress, handed to the page.
class UnpackProgress final : public SoundProgress {
public:
    void begin(int steps) override
    {
        steps_ = steps;
        selfplay_unpack_progress(0, steps_);
    }
    void setPosition(int position) override { selfplay_unpack_progress(position, steps_); }
    void end() override {}

private:
    int steps_ = 0;
};

// The time stretcher of the track playing at a speed other than the recorded
// pace, made for the track's rate and channels.
struct StretchedTrack {
    std::unique_ptr<TimeStretch> stretch;
    int rate = 0;
    int channels = 0;
    std::vector<float> out; // what it gives, interleaved
};
StretchedTrack stretchedTrack;

std::optional<std::pair<int32_t, int32_t>> ParseRange(const std::string& a, const std::string& b, int32_t frameCount)
{
    const auto from = ParseInt32(a);
    const auto to = ParseInt32(b);
    if (!from || !to || *from < 0 || *from >= *to || *to >= frameCount)
        return std::nullopt;
    return std::make_pair(*from, *to);
}

// A part given as its first and last frame (both shown, as an export of the
// part shows them), as the engine's range: the whole section when the frames
// are not a part of it.
std::pair<int32_t, int32_t> PartRange(const std::string& a, const std::string& b, int32_t frameCount)
{
    const auto from = ParseInt32(a);
    const auto to = ParseInt32(b);
    if (!from || !to || *from < 0 || *from > *to || *to >= frameCount)
        return {0, frameCount};
    return {*from, *to + 1};
}

} // namespace

extern "C" {

// Reads the end records of a file of `size` bytes: the sections to play.
EMSCRIPTEN_KEEPALIVE const char* selfplay_open(double size)
{
    player = std::make_unique<Player>();
    player->file = std::make_unique<JsStream>(static_cast<int64_t>(size));
    const bool ok = ReadContainer(*player->file, player->layout, player->messages);
    ReportTruncatedFile(*player->file, player->layout, player->messages);
    // Each section's frame count and interval, from its records before the
    // frames (a few small reads): the page's shelf shows the length and where
    // a remembered place lies. A section that cannot be read counts 0 here;
    // loading it reports why.
    std::vector<std::string> sections;
    for (const SectionEntry& entry : player->layout.sections) {
        SectionData data;
        NullMessageSink quiet;
        player->file->clearWindow();
        const bool readable = ReadSection(*player->file, entry.start, entry.end, data, quiet);
        player->file->clearWindow();
        const int32_t frames = readable ? std::max(0, data.header.frameCount) : 0;
        const int32_t interval = readable ? std::max(0, data.header.frameInterval) : 0;
        sections.push_back(Json()
                               .str("name", gbkToUnicode(entry.name))
                               .num("frameCount", frames)
                               .num("frameInterval", interval)
                               .done());
    }
    return Return(Json()
                      .flag("ok", ok)
                      .flag("multiSection", player->layout.multiSection)
                      .add("sections", Array(sections))
                      .add("messages", player->messages.take())
                      .done());
}

// Loads section i and shows its first picture (or frame `from` of a range
// from … to, which a single section may carry in the page address). With
// `alone`, the section is a part played by itself, frames from … to both
// included (all of them when the range is empty), whatever sections the
// recording has, and its end ends the playing, as an export of the part ends.
EMSCRIPTEN_KEEPALIVE const char* selfplay_section(int index, const char* rangeFrom, const char* rangeTo, int alone)
{
    player->alone = false;
    player->sectionLoaded = false;
    CloseTrack();
    if (index < 0 || index >= static_cast<int>(player->layout.sections.size()))
        return Return(Json().flag("ok", false).add("messages", "[]").done());
    const SectionEntry& entry = player->layout.sections[static_cast<std::size_t>(index)];
    SectionData loaded;
    Stream& file = *player->file;
    file.clearWindow();
    if (!ReadSection(file, entry.start, entry.end, loaded, player->messages))
        return Return(Json().flag("ok", false).add("messages", player->messages.take()).done());
    const SectionData& s = loaded;
    const bool hasSound = s.hasSound();
    const StreamHeader h = s.header;
    if (int64_t{h.width} * h.height > kMaxPicturePixels || h.width <= 0 || h.height <= 0) {
        player->messages.showMessage("画面太大，无法播放这一节");
        return Return(Json().flag("ok", false).add("messages", player->messages.take()).done());
    }
    PlaybackEngine& e = player->engine;
    if (!e.open(file, std::move(loaded))) {
        player->messages.showMessage("画面太大，无法播放这一节");
        return Return(Json().flag("ok", false).add("messages", player->messages.take()).done());
    }
    player->iconChanged = true;
    player->wholePicture = true;
    player->lastRings = {};
    player->sectionIndex = index;
    player->alone = alone != 0;
    if (player->alone)
        e.setRange(PartRange(rangeFrom ? rangeFrom : "", rangeTo ? rangeTo : "", h.frameCount));
    else
        e.setRange(!player->layout.multiSection && rangeFrom && rangeTo && *rangeFrom && *rangeTo
                       ? ParseRange(rangeFrom, rangeTo, h.frameCount)
                       : std::nullopt);
    player->text.label.reset();
    const FrameChange first = e.showFirstPicture();
    player->sectionLoaded = true;

    const PlaySettings& ps = e.section.settings;
    const CaptionStyle caption = CaptionStyleOf(e.section.extras);
    Json captionJson;
    captionJson.str("text", caption.text).num("x", caption.x).num("y", caption.y);
    captionJson.num("pixels", PointsToPixels(caption.sizePoints)).str("font", caption.fontName);
    const auto c = static_cast<uint32_t>(caption.color);
    char color[8];
    std::snprintf(color, sizeof color, "#%02x%02x%02x", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    captionJson.str("color", color).flag("bold", caption.bold).flag("italic", caption.italic);
    captionJson.flag("underline", caption.underline).flag("strikeOut", caption.strikeOut);

    std::vector<std::string> points;
    for (const FrameIndexPoint& p : e.section.frameIndex)
        points.push_back(std::to_string(p.frame));

    Json out;
    out.flag("ok", true).num("width", h.width).num("height", h.height).num("frameCount", h.frameCount);
    out.num("frameInterval", h.frameInterval).flag("hasCursor", e.hasCursor()).flag("hasSound", hasSound);
    out.flag("loop", ps.loop == 1).flag("autoExit", ps.autoExit == 1).flag("showTime", ps.showTime == 1);
    out.str("title", gbkToUnicode(ps.title)).num("backColor", ps.backColor);
    out.add("caption", captionJson.done()).add("indexPoints", Array(points));
    out.flag("rangeActive", e.rangeActive).num("rangeFrom", e.rangeFrom).num("rangeTo", e.rangeTo);
    // The first picture has the whole interval for its glide.
    out.add("picture", FrameResult(first, GlideStepsPerFrame(h.frameInterval)));
    return Return(out.done());
}

// One frame tick: the next frame, or {"end": true, "after": …} at the
// section's end; loop is the page's loop box, missed the clock periods it
// fell behind.
EMSCRIPTEN_KEEPALIVE const char* selfplay_tick(int loop, int missed)
{
    if (!player->sectionLoaded)
        return Return(Json().flag("end", true).str("after", "close").add("messages", "[]").done());
    return Return(Tick(TickGlideSteps(), loop != 0, std::max(0, missed)));
}

// Shows frame f (typed frame, previous frame, seek bar) as the control
// window's jumps do: the picture of f − 1 rebuilt, then one tick.
EMSCRIPTEN_KEEPALIVE const char* selfplay_jump(int f, int loop)
{
    if (!player->sectionLoaded || f < 0 || f >= player->engine.frameCount)
        return Return(Json().flag("end", true).str("after", "close").add("messages", "[]").done());
    const uint32_t* before = player->icon().color.bits();
    player->engine.prepareFrame(f);
    if (player->icon().color.bits() != before)
        player->iconChanged = true;
    player->wholePicture = true;
    return Return(Tick(TickGlideSteps(), loop != 0));
}

// Shows index point k as the slider does: the stream put at the point's
// record, which holds a whole picture, and one tick; the rest of that frame
// has no glide.
EMSCRIPTEN_KEEPALIVE const char* selfplay_point(int k, int loop)
{
    if (!player->sectionLoaded)
        return Return(Json().flag("end", true).str("after", "close").add("messages", "[]").done());
    if (!player->engine.prepareIndexPoint(k)) {
        player->messages.showMessage("索引点 " + std::to_string(k) + " 无法定位");
        return Return(EndResult(loop != 0));
    }
    player->wholePicture = true;
    return Return(Tick(0, loop != 0));
}

EMSCRIPTEN_KEEPALIVE const uint8_t* selfplay_picture()
{
    return player->rgba.data();
}
EMSCRIPTEN_KEEPALIVE const uint8_t* selfplay_icon_over()
{
    return player->iconOver.data();
}
EMSCRIPTEN_KEEPALIVE const uint8_t* selfplay_icon_invert()
{
    return player->iconInvert.data();
}
EMSCRIPTEN_KEEPALIVE int selfplay_icon_width()
{
    return player->icon().isNull() ? 0 : player->icon().width();
}
EMSCRIPTEN_KEEPALIVE int selfplay_icon_height()
{
    return player->icon().isNull() ? 0 : player->icon().height();
}
// Where the section's sound track lies in the file, the bytes its unpacking
// reads: {"start", "end"} (both 0 without a track).
EMSCRIPTEN_KEEPALIVE const char* selfplay_sound_block()
{
    const SectionData& s = player->engine.section;
    const bool has = player->sectionLoaded && s.hasSound();
    return Return(Json()
                      .add("start", std::to_string(has ? s.soundBlockStart : 0))
                      .add("end", std::to_string(has ? s.soundBlockEnd() : 0))
                      .done());
}

// Unpacks the section's sound track into the store (the script has emptied
// it) and opens it: {"ok", "channels", "rate", "frames", "messages"}. The
// frame records are read on where they were left.
EMSCRIPTEN_KEEPALIVE const char* selfplay_sound_unpack()
{
    CloseTrack();
    const SectionData& s = player->engine.section;
    if (!player->sectionLoaded || !s.hasSound())
        return Return(Json().flag("ok", false).add("messages", "[]").done());
    Stream& file = *player->file;
    const int64_t at = file.pos();
    const int64_t windowBegin = file.windowBegin();
    const int64_t windowEnd = file.windowEnd();
    file.setWindow(s.soundBlockStart, s.soundBlockEnd());
    UnpackProgress progress;
    int32_t extracted = -1;
    if (file.seek(s.soundBlockStart))
        extracted = ExtractSoundTo(
            file, s.settings.soundMode,
            [](const uint8_t* data, std::size_t n) {
                return selfplay_store_write(data, static_cast<int>(n)) == static_cast<int>(n);
            },
            player->messages, &progress, TrackBoundOf(s));
    file.setWindow(windowBegin, windowEnd);
    file.seek(at);
    return Return(TrackOpened(extracted != -1));
}

// Opens the section's sound track in place, for a page without a store:
// the recording's sound block read through once (the zlib chunks found,
// the Huffman code's checkpoints taken) in steps, each reading nothing of
// the file at or beyond `until` (the script holds the bytes from "from" up
// to there). {"more": true, "from"} while bytes are still to come, then as
// selfplay_sound_unpack answers.
EMSCRIPTEN_KEEPALIVE const char* selfplay_sound_open()
{
    CloseTrack();
    const SectionData& s = player->engine.section;
    if (!player->sectionLoaded || !s.hasSound())
        return Return(Json().flag("ok", false).add("messages", "[]").done());
    player->soundFile = std::make_unique<JsStream>(player->file->size());
    player->inPlace =
        std::make_unique<SoundTrack>(*player->soundFile, s.soundBlockStart, s.soundBlockEnd(), s.settings.soundMode);
    return Return(Json().flag("more", true).add("from", std::to_string(s.soundBlockStart)).done());
}
EMSCRIPTEN_KEEPALIVE const char* selfplay_sound_open_step(double until)
{
    if (!player->inPlace || player->track)
        return Return(TrackOpened(false));
    static UnpackProgress progress;
    const SoundTrack::Opening opening = player->inPlace->open(player->messages, &progress, static_cast<int64_t>(until));
    if (opening == SoundTrack::Opening::More)
        return Return(Json().flag("more", true).add("from", std::to_string(player->inPlace->readFrom())).done());
    if (opening == SoundTrack::Opening::Failed)
        CloseTrack();
    return Return(TrackOpened(opening == SoundTrack::Opening::Done));
}

// Decodes up to `count` sample frames of the track from sample frame `from`
// into the piece, one channel after the other; how many it holds.
EMSCRIPTEN_KEEPALIVE int selfplay_sound_read(double from, int count)
{
    SNDFILE* wav = player->track;
    const int64_t frames = player->trackInfo.frames;
    const auto start = static_cast<int64_t>(from);
    if (!wav || count <= 0 || start < 0 || start >= frames)
        return 0;
    const int64_t n = std::min<int64_t>({count, frames - start, 1 << 20});
    const auto channels = static_cast<std::size_t>(player->trackInfo.channels);
    if (sf_seek(wav, start, SEEK_SET) < 0)
        return 0;
    player->interleaved.resize(static_cast<std::size_t>(n) * channels);
    const sf_count_t got = std::max<sf_count_t>(0, sf_readf_float(wav, player->interleaved.data(), n));
    const auto length = static_cast<std::size_t>(got);
    player->piece.resize(length * channels);
    for (std::size_t f = 0; f < length; ++f)
        for (std::size_t c = 0; c < channels; ++c)
            player->piece[c * length + f] = player->interleaved[f * channels + c];
    return static_cast<int>(got);
}
EMSCRIPTEN_KEEPALIVE const float* selfplay_sound_piece()
{
    return player->piece.data();
}

// The playback speeds the page offers, in percent of the recorded pace.
EMSCRIPTEN_KEEPALIVE const char* selfplay_speeds()
{
    std::vector<std::string> speeds;
    for (const int percent : kPlaybackSpeeds)
        speeds.push_back(std::to_string(percent));
    return Return(Json().add("speeds", Array(speeds)).num("normal", kNormalSpeed).done());
}

// The track played at `percent` % of the recorded pace with its pitch kept:
// decodes up to `count` sample frames from sample frame `from` and leaves in
// the piece, one channel after the other, what the core's time stretcher
// gives for them; at the normal speed the track's own samples. `restart`
// begins anew (playback started, resumed or jumped): what the stretcher held
// of the place before is dropped. At the track's end it gives all it still
// holds. A track of more channels than the stretcher takes is silent at the
// other speeds (its pictures keep their pace).
// {"read": sample frames decoded, "frames": sample frames in the piece}
EMSCRIPTEN_KEEPALIVE const char* selfplay_sound_stretch(double from, int count, int percent, int restart)
{
    const int speed = IsPlaybackSpeed(percent) ? percent : kNormalSpeed;
    const bool faultedBefore = player->inPlace && player->inPlace->faulted();
    const int read = selfplay_sound_read(from, count);
    // A part of the recording read in place that cannot be read ends the
    // sound as a failed unpacking does: the fault, then that the section
    // plays without sound.
    if (!faultedBefore && player->inPlace && player->inPlace->faulted())
        player->messages.showMessage("读取声音失败");
    auto answer = [&](double frames) {
        return Return(Json().num("read", read).num("frames", frames).add("messages", player->messages.take()).done());
    };
    if (speed == kNormalSpeed || !player->track)
        return answer(read);
    const SF_INFO& info = player->trackInfo;
    const auto channels = static_cast<std::size_t>(info.channels);
    StretchedTrack& s = stretchedTrack;
    if (!s.stretch || s.rate != info.samplerate || s.channels != info.channels) {
        s.stretch = std::make_unique<TimeStretch>(info.samplerate, info.channels);
        s.rate = info.samplerate;
        s.channels = info.channels;
    } else if (restart) {
        s.stretch->reset();
    }
    s.stretch->setSpeed(speed);
    if (s.stretch->channels() != info.channels) {
        player->piece.clear();
        return answer(0);
    }
    s.stretch->put(player->interleaved.data(), static_cast<std::size_t>(read));
    if (read == 0 || static_cast<int64_t>(from) + read >= info.frames)
        s.stretch->finish();
    const std::size_t length = s.stretch->available();
    s.out.resize(length * channels);
    const std::size_t taken = s.stretch->take(s.out.data(), length);
    player->piece.resize(taken * channels);
    for (std::size_t f = 0; f < taken; ++f)
        for (std::size_t c = 0; c < channels; ++c)
            player->piece[c * taken + f] = s.out[f * channels + c];
    return answer(static_cast<double>(taken));
}

// ---- benchmark entries (bench/web): the core's speed inside the browser -----

// Plays every frame of the loaded section in order, as fast as it goes, the
// way selfplay-bench does natively; seconds taken.
EMSCRIPTEN_KEEPALIVE double selfplay_bench_play()
{
    PlaybackEngine& e = player->engine;
    const SectionData& s = e.section;
    if (!player->sectionLoaded)
        return -1;
    FrameReader r = e.reader();
    const double start = emscripten_get_now();
    player->file->seek(s.streamStart + kFirstRecordOffset);
    if (!ReadCursorBlock(r, e.cursorState) || !ReadFirstPicture(r, e.composedFrame))
        return -1;
    for (int32_t f = 1; f < s.header.frameCount; ++f)
        if (!ReadCursorBlock(r, e.cursorState) || !ComposeUpdates(r, e.composedFrame))
            return -1;
    return (emscripten_get_now() - start) / 1000;
}

// Rebuilds frame a from its index point; seconds taken.
EMSCRIPTEN_KEEPALIVE double selfplay_bench_seek(int a)
{
    if (!player->sectionLoaded)
        return -1;
    const double start = emscripten_get_now();
    if (!SeekToFrame(player->engine.reader(), a, player->engine.composedFrame, player->engine.cursorState))
        return -1;
    return (emscripten_get_now() - start) / 1000;
}

} // extern "C"
