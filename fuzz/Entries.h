// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the fuzz targets do with their bytes, shared with the regression test
// that replays every kept input through the same calls. Each entry takes any
// bytes and must neither crash nor hang nor allocate beyond what the bytes
// justify; what it finds wrong goes to the sink.
#include "container/Messages.h"
#include "container/Section.h"
#include "container/Stream.h"
#include "engine/Playback.h"
#include "engine/Seek.h"
#include "media/Icon.h"
#include "media/Inflate.h"
#include "media/PictureCodec.h"
#include "media/SoundExtract.h"
#include "media/SoundTrack.h"

#include "Structured.h"
#include "container/Text.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzentry {

// The end records and every section's records, as the loader reads them.
inline void Container(const uint8_t* data, std::size_t size, MessageSink& messages)
{
    MemoryStream file(data, size);
    (void)LooksLikeRecording(file);
    ContainerLayout layout;
    if (!ReadContainer(file, layout, messages))
        return;
    for (const SectionEntry& e : layout.sections) {
        SectionData section;
        ReadSection(file, e.start, e.end, section, messages);
    }
}

// The section played as the front ends play it: the first picture, every
// tick with a catch-up now and then, a jump to the middle and to the last
// index point, each followed by its tick.
inline void PlayThroughEngine(Stream& file, const SectionData& section, MessageSink& messages)
{
    PlaybackEngine engine(messages, nullptr);
    if (!engine.open(file, section))
        return;
    engine.showFirstPicture();
    // A tick reads at least a marker or ends the section, so the loop ends with the bytes.
    for (int32_t n = 0; !engine.atEnd(); ++n) {
        engine.tick();
        engine.skipEmptyFrames(n % 4, true);
    }
    engine.clearBroken();
    engine.prepareFrame(engine.frameCount / 2);
    if (!engine.atEnd())
        engine.tick();
    engine.clearBroken();
    if (engine.prepareIndexPoint(engine.section.indexPointCount() - 1) && !engine.atEnd())
        engine.tick();
}

// Every frame record of every section, read in order as playback reads them
// (cursor block, then frame 0's picture or the update entries), then a seek
// to the last frame and to the middle one, as the control window does.
inline void Frames(const uint8_t* data, std::size_t size, MessageSink& messages)
{
    MemoryStream file(data, size);
    ContainerLayout layout;
    if (!ReadContainer(file, layout, messages))
        return;
    PictureDecoder decoder;
    for (const SectionEntry& e : layout.sections) {
        SectionData section;
        if (!ReadSection(file, e.start, e.end, section, messages))
            continue;
        FrameReader r{file, section, decoder, messages};
        const StreamHeader& h = section.header;
        ::Picture canvas;
        CursorState cursor;
        file.setWindow(section.streamStart, section.recordsEnd);
        file.seek(section.streamStart + kFirstRecordOffset);
        bool ok = (h.hasCursor != 1 || ReadCursorBlock(r, cursor)) && ReadFirstPicture(r, canvas);
        // Every frame costs at least its end marker, so the loop ends with the bytes.
        for (int32_t f = 1; ok && f < h.frameCount; ++f) {
            if (h.hasCursor == 1 && !ReadCursorBlock(r, cursor))
                break;
            ok = ComposeUpdates(r, canvas).has_value();
            // Positions come from the file: any int32, held as float.
            const auto pixel = [](float v) { return static_cast<int>(std::clamp(v, -1e6f, 1e6f)); };
            DrawIcon(canvas, pixel(cursor.x), pixel(cursor.y), cursor.icon);
        }
        ::Picture composed;
        CursorState seekCursor;
        SeekToFrame(r, h.frameCount - 1, composed, seekCursor);
        SeekToFrame(r, h.frameCount / 2, composed, seekCursor);
        SeekToFrame(r, -1, composed, seekCursor);
        PlayThroughEngine(file, section, messages);
    }
}

// Picture payloads. Byte 0 picks the mode (low two bits; bit 7 claims one
// byte more than there is, a payload cut short), bytes 1–4 the width and
// height as little-endian int16 (so negative and oversized ones occur too);
// the rest is the payload, decoded twice with one decoder as a frame's
// rectangles are.
inline constexpr std::size_t kPictureHead = 5;

inline void Picture(const uint8_t* data, std::size_t size, MessageSink& messages)
{
    if (size < kPictureHead)
        return;
    const int32_t mode = data[0] & 3;
    const bool cutShort = (data[0] & 0x80) != 0;
    const auto width = static_cast<int16_t>(loadUInt16(data + 1));
    const auto height = static_cast<int16_t>(loadUInt16(data + 3));
    const auto length = static_cast<int32_t>(size - kPictureHead) + (cutShort ? 1 : 0);
    PictureDecoder decoder;
    ::Picture target;
    for (int pass = 0; pass < 2; ++pass) {
        MemoryStream source(data + kPictureHead, size - kPictureHead);
        decoder.decode(source, length, mode, width, height, target, messages);
    }
}

// Sound blocks. Byte 0 picks the coding (1 stored, 2 zlib chunks, anything
// else the Huffman code); the rest is the block. The track read in place
// (SoundTrack) must open where the unpacking succeeds and give its bytes at
// a few places picked by the input; a difference aborts.
inline int32_t SoundModeOf(uint8_t b)
{
    static constexpr int32_t kModes[] = {1, 2, 0};
    return kModes[b % 3];
}

inline void Sound(const uint8_t* data, std::size_t size, MessageSink& messages)
{
    if (size < 1)
        return;
    MemoryStream block(data + 1, size - 1);
    std::vector<uint8_t> wav;
    const int32_t unpacked = ExtractSoundTo(
        block, SoundModeOf(data[0]),
        [&wav](const uint8_t* bytes, std::size_t n) {
            wav.insert(wav.end(), bytes, bytes + n);
            return true;
        },
        messages);
    MemoryStream own(data + 1, size - 1);
    SoundTrack track(own, 0, own.size(), SoundModeOf(data[0]));
    NullMessageSink quiet;
    const bool opened = track.open(quiet) == SoundTrack::Opening::Done;
    if (opened != (unpacked == 1) || (opened && track.size() != static_cast<int64_t>(wav.size())))
        std::abort();
    if (!opened || wav.empty())
        return;
    std::vector<uint8_t> piece;
    for (std::size_t i = 0; i < 4 && i < size; ++i) {
        const auto at = static_cast<std::size_t>(data[size - 1 - i]) * 977 % wav.size();
        const std::size_t n = std::min<std::size_t>(wav.size() - at, 1 + data[i] * 37);
        piece.assign(n, 0);
        if (track.read(static_cast<int64_t>(at), piece.data(), n, quiet) != n ||
            !std::equal(piece.begin(), piece.end(), wav.begin() + static_cast<std::ptrdiff_t>(at)))
            std::abort();
    }
}

// Cursor icons: loaded, then drawn as the player draws them, partly off the canvas.
inline void Icon(const uint8_t* data, std::size_t size, MessageSink& messages)
{
    std::string why;
    const auto icon = LoadIcon(data, size, &why);
    if (!icon) {
        messages.reportFault(0, why, "光标图标错误");
        return;
    }
    ::Picture canvas(40, 30, Rgb(255, 255, 255));
    DrawIcon(canvas, -3, 5, *icon);
    DrawIcon(canvas, 30, -2, *icon);
}

// Our inflate against zlib's uncompress(): bytes 0–1 give the output room
// (little-endian, 0 … 65535 bytes), the rest is the stream. Whatever zlib
// accepts must come out the same, byte for byte; where only ours succeeds,
// zlib must have refused a header declaring more codes than deflate uses
// (the one tolerance of ours) and not anything else, which is reported.
inline constexpr std::size_t kInflateHead = 2;

inline void Inflate(const uint8_t* data, std::size_t size, MessageSink& messages)
{
    if (size < kInflateHead)
        return;
    const std::size_t room = loadUInt16(data);
    const uint8_t* stream = data + kInflateHead;
    const std::size_t streamLength = size - kInflateHead;
    std::vector<uint8_t> ours(room + 1), theirs(room + 1);
    const std::optional<std::size_t> got = InflateZlib(stream, streamLength, ours.data(), room);

    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return;
    z.next_in = const_cast<Bytef*>(stream);
    z.avail_in = static_cast<uInt>(streamLength);
    z.next_out = theirs.data();
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_FINISH);
    const bool theirsOk = rc == Z_STREAM_END;
    const std::string why = z.msg ? z.msg : "";
    const std::size_t theirLength = z.total_out;
    inflateEnd(&z);

    if (theirsOk &&
        (!got || *got != theirLength ||
         !std::equal(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(theirLength), theirs.begin())))
        std::abort();
    if (got && !theirsOk) {
        if (why != "too many length or distance symbols")
            std::abort();
        messages.reportFault(0, Format("zlib refuses the stream (%1); it is read all the same", why),
                             "高度无损解压缩出错");
    }
}
// Every section's sound block unpacked as the front ends unpack it (only counted).
inline void Sounds(const uint8_t* data, std::size_t size, MessageSink& messages)
{
    MemoryStream file(data, size);
    ContainerLayout layout;
    if (!ReadContainer(file, layout, messages))
        return;
    for (const SectionEntry& e : layout.sections) {
        SectionData section;
        if (!ReadSection(file, e.start, e.end, section, messages) || !section.hasSound())
            continue;
        file.setWindow(section.soundBlockStart, section.soundBlockEnd());
        file.seek(section.soundBlockStart);
        ExtractSoundTo(
            file, section.settings.soundMode, [](const uint8_t*, std::size_t) { return true; }, messages);
        file.clearWindow();
    }
}

// A recording built from the bytes read as fields (Structured.h), then read
// by the loader, played frame by frame, sought through and its sound unpacked.
inline void Structured(const uint8_t* data, std::size_t size, MessageSink& messages)
{
    fuzzstructured::Fields fields(data, size);
    const std::vector<uint8_t> recording = fuzzstructured::BuildRecording(fields);
    Container(recording.data(), recording.size(), messages);
    Frames(recording.data(), recording.size(), messages);
    Sounds(recording.data(), recording.size(), messages);
}

} // namespace fuzzentry
