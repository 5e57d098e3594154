// SPDX-License-Identifier: GPL-3.0-or-later
// The browser player's way into the core. The worker script calls these
// functions; each returns a JSON text (valid until the next call) and leaves
// pictures, the cursor's layers and the sound in buffers the script copies
// out. All reading of the recording goes through JsStream, which asks the
// worker for the bytes of the dropped file piece by piece.
//
// The playback logic here is the desktop player's frame tick and jumps, less
// the windows: which record is read when, where the cursor glides from and to,
// which frame marks a click. Timing, drawing and sound stay in the page.
#include "container/Gbk.h"
#include "container/Section.h"
#include "container/Stream.h"
#include "engine/FrameMarks.h"
#include "engine/Overlay.h"
#include "engine/Seek.h"
#include "media/SoundExtract.h"

#include <emscripten/emscripten.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Copies n bytes at offset of the dropped file into dst; returns how many.
EM_JS(int, selfplay_read_file, (double offset, void* dst, int n), { return Module.readFile(offset, dst, n); });

namespace {

class JsStream final : public Stream {
public:
    explicit JsStream(int64_t size) : Stream(size) {}

protected:
    std::size_t readAt(int64_t offset, void* dst, std::size_t n) override
    {
        // The reads of the records are small; a buffer of 64 KiB saves the
        // worker a slice for each of them.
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
            if (n - done >= kBuffer) {
                const int got = selfplay_read_file(static_cast<double>(at), out + done, static_cast<int>(n - done));
                if (got <= 0)
                    break;
                done += static_cast<std::size_t>(got);
                continue;
            }
            buffer_.resize(kBuffer);
            const int got = selfplay_read_file(static_cast<double>(at), buffer_.data(), static_cast<int>(kBuffer));
            bufferOffset_ = at;
            bufferLength_ = got > 0 ? static_cast<std::size_t>(got) : 0;
            if (bufferLength_ == 0)
                break;
        }
        return done;
    }

private:
    static constexpr std::size_t kBuffer = 64 * 1024;
    std::vector<uint8_t> buffer_;
    int64_t bufferOffset_ = 0;
    std::size_t bufferLength_ = 0;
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

struct Player {
    std::unique_ptr<JsStream> file;
    ContainerLayout layout;
    PageMessages messages;
    SectionData section;
    bool sectionLoaded = false;
    PictureDecoder decoder;
    Picture composed;
    CursorState cursor;
    float toX = 0;
    float toY = 0;
    int32_t currentFrame = 0;
    bool broken = false;
    bool rangeActive = false;
    int32_t rangeFrom = 0;
    int32_t rangeTo = 0;
    bool iconChanged = true;
    std::vector<uint8_t> rgba;       // the composed picture as the canvas takes it
    std::vector<uint8_t> iconOver;   // cursor pixels drawn over the picture
    std::vector<uint8_t> iconInvert; // cursor pixels that invert what lies under them
    std::vector<uint8_t> sound;      // the section's WAV file image
    std::vector<float> samples;      // its samples, one channel after the other
    int soundChannels = 0;
    int soundRate = 0;
    std::string result;

    FrameReader reader() { return FrameReader{*file, section, decoder, messages}; }
    bool hasCursor() const { return section.header.hasCursor == 1; }
};

Player player;

const char* Return(std::string text)
{
    player.result = std::move(text);
    return player.result.c_str();
}

// Reads the next frame's cursor position, where the cursor glides to; at the
// last frame it stands still.
void SetGlideTarget()
{
    if (!ReadCursorPosition(*player.file, player.toX, player.toY)) {
        player.toX = player.cursor.x;
        player.toY = player.cursor.y;
    }
}

// The picture into rgba (R, G, B, A bytes), opaque.
void ExportPicture()
{
    const Picture& p = player.composed;
    const int w = p.width();
    const int h = p.height();
    player.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    uint8_t* out = player.rgba.data();
    for (int y = 0; y < h; ++y) {
        const uint32_t* row = p.row(y);
        for (int x = 0; x < w; ++x, out += 4) {
            const uint32_t v = row[x];
            out[0] = static_cast<uint8_t>(v >> 16);
            out[1] = static_cast<uint8_t>(v >> 8);
            out[2] = static_cast<uint8_t>(v);
            out[3] = 255;
        }
    }
}

// The cursor icon as two layers the canvas can draw: pixels that cover (or
// blend over) the picture, and white pixels that invert it (drawn with the
// "difference" operation, which for white is the XOR the icon asks for).
void ExportIcon()
{
    const CursorIcon& icon = player.cursor.icon;
    const int w = icon.isNull() ? 0 : icon.width();
    const int h = icon.isNull() ? 0 : icon.height();
    const auto n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
    player.iconOver.assign(n, 0);
    player.iconInvert.assign(n, 0);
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
                player.iconOver[i] = r;
                player.iconOver[i + 1] = g;
                player.iconOver[i + 2] = b;
                player.iconOver[i + 3] = static_cast<uint8_t>(c >> 24);
            } else if (mask[x] != kMaskKeep) {
                player.iconOver[i] = r;
                player.iconOver[i + 1] = g;
                player.iconOver[i + 2] = b;
                player.iconOver[i + 3] = 255;
            } else if ((c & 0xFFFFFF) != 0) {
                player.iconInvert[i] = r;
                player.iconInvert[i + 1] = g;
                player.iconInvert[i + 2] = b;
                player.iconInvert[i + 3] = 255;
            }
        }
    }
}

std::string Rings(const std::optional<ClickAtFrame>& click)
{
    if (!click || player.section.settings.showClickMarks != 1)
        return "[]";
    std::vector<std::string> rings;
    const std::string color = click->kind == "2" ? "#ffff00" : "#ff0000";
    const auto ring = [&](int radius) {
        rings.push_back(Json().num("x", click->x).num("y", click->y).num("radius", radius).str("color", color).done());
    };
    if (click->kind == "3")
        ring(20);
    ring(15);
    return Array(rings);
}

// What the page shows of the frame just composed.
std::string FrameResult(int32_t frame, const std::optional<ClickAtFrame>& click)
{
    ExportPicture();
    const bool iconChanged = player.iconChanged;
    if (iconChanged)
        ExportIcon();
    player.iconChanged = false;
    const SectionData& s = player.section;
    Json out;
    out.num("frame", frame).num("next", player.currentFrame);
    out.str("time", TimeLabelText(frame, s.header.frameCount, s.header.frameInterval));
    if (player.hasCursor()) {
        Json cursor;
        cursor.num("fromX", player.cursor.x)
            .num("fromY", player.cursor.y)
            .num("toX", player.toX)
            .num("toY", player.toY);
        cursor.flag("hold", click.has_value()).flag("iconChanged", iconChanged);
        out.add("cursor", cursor.done());
    }
    out.add("rings", Rings(click));
    out.add("messages", player.messages.take());
    return out.done();
}

std::optional<ClickAtFrame> ClickAt(int32_t frame)
{
    const SectionData& s = player.section;
    return s.settings.hasClickList == 1 ? FindClick(s.clickLines, frame) : std::nullopt;
}

bool AtEnd()
{
    const int32_t frameCount = player.section.header.frameCount;
    return player.currentFrame >= frameCount || (player.rangeActive && player.currentFrame >= player.rangeTo) ||
           player.broken;
}

// Reading half of the player's frame tick: the cursor part, the picture, the
// glide target, the click.
std::string Tick()
{
    if (AtEnd()) {
        player.broken = false;
        return Json().flag("end", true).add("messages", player.messages.take()).done();
    }
    FrameReader r = player.reader();
    Stream& file = *player.file;
    if (player.hasCursor()) {
        const int64_t at = file.pos();
        if (file.seek(at - 8))
            ReadCursorPosition(file, player.cursor.x, player.cursor.y);
        file.seek(at);
        const uint32_t* before = player.cursor.icon.color.bits();
        if (!ReadCursorIcon(r, player.cursor))
            player.broken = true;
        if (player.cursor.icon.color.bits() != before)
            player.iconChanged = true;
    }
    if (!player.broken) {
        if (player.currentFrame > 0) {
            if (!ComposeUpdates(r, player.composed))
                player.broken = true;
        } else if (!ReadFirstPicture(r, player.composed)) {
            player.broken = true;
        }
    }
    if (player.hasCursor())
        SetGlideTarget();
    const int32_t frame = player.currentFrame;
    ++player.currentFrame;
    return FrameResult(frame, ClickAt(frame));
}

// Shows frame f (0 … frameCount − 1) as the control window's jumps do: the
// picture of f − 1 rebuilt, then one tick.
std::string JumpToFrame(int32_t f)
{
    FrameReader r = player.reader();
    const uint32_t* before = player.cursor.icon.color.bits();
    SeekToFrame(r, f - 1, player.composed, player.cursor);
    if (player.cursor.icon.color.bits() != before)
        player.iconChanged = true;
    if (player.hasCursor())
        SetGlideTarget();
    player.currentFrame = f;
    return Tick();
}

// libsndfile reading the WAV file image in memory.
struct WavBytes {
    const std::vector<uint8_t>& bytes;
    sf_count_t at = 0;
};

sf_count_t WavLength(void* user)
{
    return static_cast<sf_count_t>(static_cast<WavBytes*>(user)->bytes.size());
}
sf_count_t WavTell(void* user)
{
    return static_cast<WavBytes*>(user)->at;
}
sf_count_t WavSeek(sf_count_t offset, int whence, void* user)
{
    auto* w = static_cast<WavBytes*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? w->at : WavLength(user);
    w->at = std::clamp<sf_count_t>(base + offset, 0, WavLength(user));
    return w->at;
}
sf_count_t WavRead(void* ptr, sf_count_t count, void* user)
{
    auto* w = static_cast<WavBytes*>(user);
    const sf_count_t n = std::clamp<sf_count_t>(count, 0, WavLength(user) - w->at);
    std::copy_n(w->bytes.data() + w->at, n, static_cast<uint8_t*>(ptr));
    w->at += n;
    return n;
}
sf_count_t WavWrite(const void*, sf_count_t, void*)
{
    return 0;
}

// Decodes the track as the desktop player's sound device does (libsndfile:
// PCM, float, ADPCM, A-law, µ-law …) into samples, a channel after the other.
bool DecodeSound()
{
    SF_VIRTUAL_IO io{WavLength, WavSeek, WavRead, WavWrite, WavTell};
    WavBytes source{player.sound};
    SF_INFO info{};
    SNDFILE* wav = sf_open_virtual(&io, SFM_READ, &info, &source);
    if (!wav)
        return false;
    const int64_t channels = info.channels;
    const int64_t frames = info.frames;
    bool ok = channels > 0 && frames >= 0 && info.samplerate > 0 && frames * channels <= (int64_t{1} << 28);
    if (ok) {
        std::vector<float> interleaved(static_cast<std::size_t>(frames * channels));
        const sf_count_t got = sf_readf_float(wav, interleaved.data(), frames);
        player.samples.assign(static_cast<std::size_t>(got * channels), 0.0f);
        for (sf_count_t f = 0; f < got; ++f)
            for (int64_t c = 0; c < channels; ++c)
                player.samples[static_cast<std::size_t>(c * got + f)] =
                    interleaved[static_cast<std::size_t>(f * channels + c)];
        player.soundChannels = static_cast<int>(channels);
        player.soundRate = info.samplerate;
        ok = got > 0;
    }
    sf_close(wav);
    return ok;
}

std::optional<std::pair<int32_t, int32_t>> ParseRange(const std::string& a, const std::string& b, int32_t frameCount)
{
    const auto from = ParseInt32(a);
    const auto to = ParseInt32(b);
    if (!from || !to || *from < 0 || *from >= *to || *to >= frameCount)
        return std::nullopt;
    return std::make_pair(*from, *to);
}

} // namespace

extern "C" {

// Reads the end records of a file of `size` bytes: the sections to play.
EMSCRIPTEN_KEEPALIVE const char* selfplay_open(double size)
{
    player = Player();
    player.file = std::make_unique<JsStream>(static_cast<int64_t>(size));
    const bool ok = ReadContainer(*player.file, player.layout, player.messages);
    std::vector<std::string> sections;
    for (const SectionEntry& entry : player.layout.sections)
        sections.push_back(Json().str("name", gbkToUnicode(entry.name)).done());
    return Return(Json()
                      .flag("ok", ok)
                      .flag("multiSection", player.layout.multiSection)
                      .add("sections", Array(sections))
                      .add("messages", player.messages.take())
                      .done());
}

// Loads section i and shows its first picture (or frame `from` of a range
// from … to, which a single section may carry in the page address).
EMSCRIPTEN_KEEPALIVE const char* selfplay_section(int index, const char* rangeFrom, const char* rangeTo)
{
    player.sectionLoaded = false;
    player.sound.clear();
    player.samples.clear();
    if (index < 0 || index >= static_cast<int>(player.layout.sections.size()))
        return Return(Json().flag("ok", false).add("messages", "[]").done());
    const SectionEntry& entry = player.layout.sections[static_cast<std::size_t>(index)];
    SectionData loaded;
    Stream& file = *player.file;
    file.clearWindow();
    if (!ReadSection(file, entry.start, entry.end, loaded, player.messages))
        return Return(Json().flag("ok", false).add("messages", player.messages.take()).done());
    player.section = std::move(loaded);
    SectionData& s = player.section;

    // The sound, into memory: the page decodes it.
    bool hasSound = false;
    if (s.hasSound()) {
        file.setWindow(s.soundBlockStart, s.soundBlockEnd());
        int32_t extracted = -1;
        if (file.seek(s.soundBlockStart))
            extracted = ExtractSoundTo(
                file, s.settings.soundMode,
                [](const uint8_t* data, std::size_t n) {
                    player.sound.insert(player.sound.end(), data, data + n);
                    return true;
                },
                player.messages);
        file.clearWindow();
        if (extracted == -1) {
            player.messages.showMessage("读取声音失败");
            player.sound.clear();
        }
        if (!player.sound.empty() && !DecodeSound())
            player.messages.showMessage("打开声音设备失败");
        std::vector<uint8_t>().swap(player.sound);
        hasSound = !player.samples.empty();
    }

    const StreamHeader& h = s.header;
    if (int64_t{h.width} * h.height > kMaxPicturePixels || h.width <= 0 || h.height <= 0) {
        player.messages.showMessage("画面太大，无法播放这一节");
        return Return(Json().flag("ok", false).add("messages", player.messages.take()).done());
    }
    player.composed = Picture(h.width, h.height);
    player.composed.fill(0xFF000000u);
    player.cursor = CursorState();
    player.iconChanged = true;
    player.broken = false;
    file.setWindow(s.streamStart, s.recordsEnd);

    player.rangeActive = false;
    if (!player.layout.multiSection && rangeFrom && rangeTo && *rangeFrom && *rangeTo) {
        if (const auto range = ParseRange(rangeFrom, rangeTo, h.frameCount)) {
            player.rangeActive = true;
            player.rangeFrom = range->first;
            player.rangeTo = range->second;
        }
    }
    FrameReader r = player.reader();
    int32_t shown = 0;
    if (player.rangeActive) {
        SeekToFrame(r, player.rangeFrom, player.composed, player.cursor);
        player.currentFrame = player.rangeFrom + 1;
        shown = player.rangeFrom;
    } else {
        file.seek(s.streamStart + kFirstRecordOffset);
        if (player.hasCursor())
            ReadCursorBlock(r, player.cursor);
        ReadFirstPicture(r, player.composed);
        player.currentFrame = 1;
    }
    if (player.hasCursor())
        SetGlideTarget();
    player.sectionLoaded = true;

    const PlaySettings& ps = s.settings;
    const CaptionStyle caption = CaptionStyleOf(s.extras);
    Json captionJson;
    captionJson.str("text", caption.text).num("x", caption.x).num("y", caption.y);
    captionJson.num("pixels", PointsToPixels(caption.sizePoints)).str("font", caption.fontName);
    const auto c = static_cast<uint32_t>(caption.color);
    char color[8];
    std::snprintf(color, sizeof color, "#%02x%02x%02x", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    captionJson.str("color", color).flag("bold", caption.bold).flag("italic", caption.italic);
    captionJson.flag("underline", caption.underline).flag("strikeOut", caption.strikeOut);

    std::vector<std::string> points;
    for (const FrameIndexPoint& p : s.frameIndex)
        points.push_back(std::to_string(p.frame));

    Json out;
    out.flag("ok", true).num("width", h.width).num("height", h.height).num("frameCount", h.frameCount);
    out.num("frameInterval", h.frameInterval).flag("hasCursor", player.hasCursor()).flag("hasSound", hasSound);
    out.flag("loop", ps.loop == 1).flag("autoExit", ps.autoExit == 1).flag("showTime", ps.showTime == 1);
    out.str("title", gbkToUnicode(ps.title)).num("backColor", ps.backColor);
    out.add("caption", captionJson.done()).add("indexPoints", Array(points));
    out.flag("rangeActive", player.rangeActive).num("rangeFrom", player.rangeFrom).num("rangeTo", player.rangeTo);
    out.add("picture", FrameResult(shown, std::nullopt));
    return Return(out.done());
}

// One frame tick: the next frame, or {"end": true} at the section's end.
EMSCRIPTEN_KEEPALIVE const char* selfplay_tick()
{
    if (!player.sectionLoaded)
        return Return(Json().flag("end", true).add("messages", "[]").done());
    return Return(Tick());
}

// Shows frame f (typed frame, previous frame, seek bar).
EMSCRIPTEN_KEEPALIVE const char* selfplay_jump(int f)
{
    if (!player.sectionLoaded || f < 0 || f >= player.section.header.frameCount)
        return Return(Json().flag("end", true).add("messages", "[]").done());
    return Return(JumpToFrame(f));
}

// Shows index point k as the seek bar does: the stream put at the point's
// record, which holds a whole picture, and one tick.
EMSCRIPTEN_KEEPALIVE const char* selfplay_point(int k)
{
    const SectionData& s = player.section;
    if (!player.sectionLoaded || k < 0 || k >= s.indexPointCount())
        return Return(Json().flag("end", true).add("messages", "[]").done());
    const FrameIndexPoint& p = s.frameIndex[static_cast<std::size_t>(k)];
    if (p.frame < 0 || !player.file->seek(s.streamStart + p.offset + (player.hasCursor() ? 8 : 0))) {
        player.messages.showMessage("索引点 " + std::to_string(k) + " 无法定位");
        return Return(Json().flag("end", true).add("messages", player.messages.take()).done());
    }
    player.currentFrame = p.frame;
    return Return(Tick());
}

EMSCRIPTEN_KEEPALIVE const uint8_t* selfplay_picture()
{
    return player.rgba.data();
}
EMSCRIPTEN_KEEPALIVE const uint8_t* selfplay_icon_over()
{
    return player.iconOver.data();
}
EMSCRIPTEN_KEEPALIVE const uint8_t* selfplay_icon_invert()
{
    return player.iconInvert.data();
}
EMSCRIPTEN_KEEPALIVE int selfplay_icon_width()
{
    return player.cursor.icon.isNull() ? 0 : player.cursor.icon.width();
}
EMSCRIPTEN_KEEPALIVE int selfplay_icon_height()
{
    return player.cursor.icon.isNull() ? 0 : player.cursor.icon.height();
}
// The section's sound: channels × frames samples at rate, channel by channel.
EMSCRIPTEN_KEEPALIVE const float* selfplay_sound()
{
    return player.samples.data();
}
EMSCRIPTEN_KEEPALIVE int selfplay_sound_channels()
{
    return player.samples.empty() ? 0 : player.soundChannels;
}
EMSCRIPTEN_KEEPALIVE int selfplay_sound_frames()
{
    return player.samples.empty()
               ? 0
               : static_cast<int>(player.samples.size() / static_cast<std::size_t>(player.soundChannels));
}
EMSCRIPTEN_KEEPALIVE int selfplay_sound_rate()
{
    return player.soundRate;
}
EMSCRIPTEN_KEEPALIVE void selfplay_sound_free()
{
    std::vector<float>().swap(player.samples);
}

// ---- benchmark entries (bench/web): the core's speed inside the browser -----

// Plays every frame of the loaded section in order, as fast as it goes, the
// way selfplay-bench does natively; seconds taken.
EMSCRIPTEN_KEEPALIVE double selfplay_bench_play()
{
    const SectionData& s = player.section;
    if (!player.sectionLoaded)
        return -1;
    FrameReader r = player.reader();
    const double start = emscripten_get_now();
    player.file->seek(s.streamStart + kFirstRecordOffset);
    if (!ReadCursorBlock(r, player.cursor) || !ReadFirstPicture(r, player.composed))
        return -1;
    for (int32_t f = 1; f < s.header.frameCount; ++f)
        if (!ReadCursorBlock(r, player.cursor) || !ComposeUpdates(r, player.composed))
            return -1;
    return (emscripten_get_now() - start) / 1000;
}

// Rebuilds frame a from its index point; seconds taken.
EMSCRIPTEN_KEEPALIVE double selfplay_bench_seek(int a)
{
    if (!player.sectionLoaded)
        return -1;
    const double start = emscripten_get_now();
    if (!SeekToFrame(player.reader(), a, player.composed, player.cursor))
        return -1;
    return (emscripten_get_now() - start) / 1000;
}

} // extern "C"
