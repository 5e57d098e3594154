// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/Crafted.h"

#include "authoring/PictureEncoder.h"
#include "container/Records.h"
#include "media/SoundExtract.h"
#include "support/Fixtures.h"

#include <filesystem>
#include <stdexcept>
#include <zlib.h>

namespace crafted {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kTextPadding = int64_t{16} << 20; // of empty lines

fixture::Section Base(int32_t frames = 12)
{
    fixture::Section s;
    s.width = kWidth;
    s.height = kHeight;
    s.frames = frames;
    s.settings.fullScreen = 0;
    s.settings.maximized = 0;
    s.settings.loop = 0;
    return s;
}

Bytes Zlib(const Bytes& data)
{
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    Bytes out(length);
    if (compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
        throw std::runtime_error("zlib failed");
    out.resize(length);
    return out;
}

void Put32(Bytes& b, int32_t v)
{
    b.resize(b.size() + 4);
    storeInt32(b.data() + b.size() - 4, v);
}

// The file at path, named, with what the tool and the player must say of it.
File Described(const std::string& name, const std::string& path, const std::string& toolSays,
               const std::string& playerSays = {})
{
    File f;
    f.name = name;
    f.path = path;
    f.size = static_cast<int64_t>(std::filesystem::file_size(path));
    f.toolSays = toolSays;
    f.playerSays = playerSays;
    return f;
}

// One section written by the fixtures' writer into dir/file; its path.
std::string WriteOne(const std::string& dir, const std::string& file, const fixture::Section& s)
{
    const std::string path = dir + "/" + file;
    const fixture::Written w = fixture::WriteRecording(path, {s});
    if (!w.ok)
        throw std::runtime_error("writing a crafted file failed: " + w.error);
    return path;
}

// A lossless (mode 2) payload of about a kilobyte whose run-length data
// expands to 100 000 runs of 65 535 words: 13 GB.
Bytes ExpandingPayload()
{
    Bytes runs;
    auto word = [&runs](uint16_t w) {
        runs.push_back(static_cast<uint8_t>(w));
        runs.push_back(static_cast<uint8_t>(w >> 8));
    };
    word(0x4D42); // "BM"
    for (int i = 0; i < 100000; ++i) {
        word(0);
        word(0);
        word(0xFFFF);
        word(0x1234);
    }
    for (int i = 0; i < 3; ++i)
        word(0x1234);
    Bytes payload;
    Put32(payload, static_cast<int32_t>(runs.size()));
    const Bytes packed = Zlib(runs);
    payload.insert(payload.end(), packed.begin(), packed.end());
    return payload;
}

// Frame 0 a true picture, frame 1 one update of the given rectangle holding
// the expanding payload, then two empty frames.
File DegenerateRectangle(const std::string& dir, const std::string& name, int32_t left, int32_t top, int32_t right,
                         int32_t bottom)
{
    fixture::Section s = Base(4);
    s.pictureMode = 2;
    s.cursor = false;
    const std::string path = dir + "/" + name + ".rec";
    RecordingWriter writer(path, {});
    writer.beginSection(fixture::SpecOf(s));
    WriterFrame first;
    first.firstPicture = EncodePicture(fixture::FramePicture(s, 0), 2);
    writer.addFrame(first, true);
    WriterFrame bomb;
    bomb.updates.push_back({left, top, right, bottom, ExpandingPayload()});
    writer.addFrame(bomb);
    writer.addFrame(WriterFrame{});
    writer.addFrame(WriterFrame{});
    writer.endSection();
    if (!writer.finish())
        throw std::runtime_error(writer.error());
    return Described(name, path, "expands beyond the picture", "解压缩1出错");
}

// The index (or, with clicks, the click list) padded at its end with 16 MiB
// of empty lines; the section is the file's only one, so only its length
// word changes.
File TextOfNewlines(const std::string& dir, bool clicks)
{
    fixture::Section s = Base();
    if (clicks)
        s.clicks = {{2, 10, 10, 1}, {5, 20, 20, 2}};
    const std::string path = WriteOne(dir, clicks ? "click-newlines.rec" : "index-newlines.rec", s);
    Bytes b = fixture::ReadBytes(path);
    const int64_t l1At = static_cast<int64_t>(b.size()) - 228;
    const int32_t l1 = fixture::Int32At(b, l1At);
    std::string pad;
    for (int64_t i = 0; i < kTextPadding / 2; ++i)
        pad += "\r\n";
    // The index ends at its length word; the click list at its own, in front of the index.
    const int64_t at = clicks ? l1At - l1 - 4 : l1At;
    const int32_t length = fixture::Int32At(b, at);
    b.insert(b.begin() + at, pad.begin(), pad.end());
    fixture::PatchInt32(b, at + static_cast<int64_t>(pad.size()), length + static_cast<int32_t>(pad.size()));
    fixture::WriteBytes(path, b);
    return clicks ? Described("ClickListOfNewlines", path, "click list of", "点击数据错误")
                  : Described("IndexOfNewlines", path, "frame index of", "索引数据错误");
}

// 0.2 s of pictures over a zlib sound block of tiny chunks: each inflates
// to 125 000 bytes of silence behind an 8 kHz mono WAV header.
File SoundBomb(const std::string& dir)
{
    constexpr int kChunks = 2000;
    Bytes first(kMaxInflatedChunk, 0);
    const Bytes header = fixture::MakeWav(8000, 1, 0);
    std::copy(header.begin(), header.end(), first.begin());
    storeInt32(first.data() + 4, 0x7ffffff0);  // RIFF size
    storeInt32(first.data() + 40, 0x7fffffc0); // data size
    const Bytes firstPacked = Zlib(first);
    const Bytes silencePacked = Zlib(Bytes(kMaxInflatedChunk, 0));
    Bytes block;
    Put32(block, kChunks);
    for (int i = 0; i < kChunks; ++i) {
        const Bytes& chunk = i == 0 ? firstPacked : silencePacked;
        Put32(block, static_cast<int32_t>(chunk.size()));
        block.insert(block.end(), chunk.begin(), chunk.end());
    }

    fixture::Section s = Base(4);
    s.frameInterval = 50;
    s.settings.soundMode = 2;
    const std::string path = dir + "/sound-bomb.rec";
    RecordingWriter writer(path, {});
    writer.beginSection(fixture::SpecOf(s), static_cast<int64_t>(block.size()));
    writer.putSoundBlock(block.data(), block.size());
    PictureRecorder recorder(writer, s.pictureMode, s.indexSpacing);
    for (int32_t f = 0; f < s.frames; ++f)
        recorder.addFrame(fixture::FramePicture(s, f), fixture::CursorAt(s, f),
                          f == 0 ? fixture::IconAt(s, f) : Bytes{});
    writer.endSection();
    if (!writer.finish())
        throw std::runtime_error(writer.error());
    File f = Described("SoundBombOfTinyChunks", path, "sound track runs on", "声音比画面长");
    f.picturesSoundBytes = 8000 * 2 * s.frames * s.frameInterval / 1000;
    return f;
}

// A 1-bit ICO image of 8192 x 8192 pixels (16 MiB of rows and mask).
Bytes HugeIcon()
{
    constexpr int32_t kSide = 8192;
    const int64_t rowBytes = kSide / 8;
    const int64_t image = 40 + 8 + 2 * rowBytes * kSide;
    Bytes ico(6 + 16 + static_cast<std::size_t>(image), 0);
    ico[2] = 1; // an icon
    ico[4] = 1; // of one image
    ico[6 + 4] = 1;
    ico[6 + 6] = 1; // 1 plane, 1 bit
    storeInt32(ico.data() + 6 + 8, static_cast<int32_t>(image));
    storeInt32(ico.data() + 6 + 12, 22);
    uint8_t* dib = ico.data() + 22;
    storeInt32(dib, 40);
    storeInt32(dib + 4, kSide);
    storeInt32(dib + 8, 2 * kSide);
    dib[12] = 1;
    dib[14] = 1;
    storeInt32(dib + 40 + 4, 0x00FFFFFF); // palette: black, white
    return ico;
}

File HugeCursorIcon(const std::string& dir)
{
    fixture::Section s = Base(4);
    s.laterIcon = HugeIcon();
    s.iconChangeFrame = 0;
    return Described("CursorIcon8192", WriteOne(dir, "huge-icon.rec", s), "larger than 256 x 256", "光标图标错误");
}

File HugeInterval(const std::string& dir)
{
    fixture::Section s = Base(30);
    s.frameInterval = 0x7fffffff;
    return Described("IntervalOf0x7fffffff", WriteOne(dir, "huge-interval.rec", s), "more than a day");
}

// 240 frames (room for 200 points) whose index is 200 points at an offset
// beyond every record.
File BadIndexPoints(const std::string& dir)
{
    fixture::Section s = Base(240);
    s.indexSpacing = 100;
    const std::string path = WriteOne(dir, "bad-points.rec", s);
    Bytes b = fixture::ReadBytes(path);
    const int64_t l1At = static_cast<int64_t>(b.size()) - 228;
    const int32_t l1 = fixture::Int32At(b, l1At);
    std::string text;
    for (int k = 0; k < 200; ++k)
        text += std::to_string(k) + "\r\n2000000000\r\n";
    b.erase(b.begin() + (l1At - l1), b.begin() + l1At);
    b.insert(b.begin() + (l1At - l1), text.begin(), text.end());
    fixture::PatchInt32(b, l1At - l1 + static_cast<int64_t>(text.size()), static_cast<int32_t>(text.size()));
    fixture::WriteBytes(path, b);
    return Described("IndexOf200BadPoints", path, "is not a valid point", "索引数据错误");
}

} // namespace

File WriteValid(const std::string& dir)
{
    fixture::Section s = Base();
    s.wav = fixture::MakeWav(8000, 1, 8000 * s.frames * s.frameInterval / 1000);
    s.settings.soundMode = 2;
    File f = Described("Valid", WriteOne(dir, "valid.rec", s), "");
    f.picturesSoundBytes = static_cast<int64_t>(s.wav.size());
    return f;
}

std::vector<File> WriteAll(const std::string& dir)
{
    return {
        DegenerateRectangle(dir, "RectangleOnePixelWide", 0, 0, 1, 0x7fffffff),
        DegenerateRectangle(dir, "RectangleFromFarLeft", -0x7fffffff, 0, 1, 1),
        TextOfNewlines(dir, false),
        TextOfNewlines(dir, true),
        SoundBomb(dir),
        HugeCursorIcon(dir),
        HugeInterval(dir),
        BadIndexPoints(dir),
    };
}

} // namespace crafted
