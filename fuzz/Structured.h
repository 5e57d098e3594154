// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A recording built from the fuzzer's bytes read as fields, not laid as
// bytes: every rectangle, length, count, claim and text size is a number
// that is either the true one (most of the time, so that the records around
// it stay whole) or a value of the fuzzer's choice (an edge value or any
// int32). So a rectangle 1 pixel wide and 0x7fffffff high, an icon that
// claims 8192 x 8192, a sound chunk that inflates to its limit, an index of
// points pointing nowhere or a text of a million newlines are a few bytes of
// input away, where a mutated file would have to hit them by chance.
#include "container/Records.h"
#include "container/Stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzstructured {

using Bytes = std::vector<uint8_t>;

// The fuzzer's bytes as a stream of fields; past their end every field is 0
// (and every choice the true value).
class Fields {
public:
    Fields(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    int32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(byte()) << (8 * i);
        return static_cast<int32_t>(v);
    }
    // 0 … most.
    int32_t small(int32_t most)
    {
        return most <= 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(word()) % (static_cast<uint32_t>(most) + 1));
    }
    // Mostly the true value; now and then an edge value or any int32.
    int32_t claim(int32_t truth)
    {
        static constexpr int32_t kEdges[] = {
            0,     1,      -1,     2,      -2,     255,     256,        1000,      -1000,     32767,      32768, 65535,
            65536, 100000, 100001, 125000, 125001, 1 << 24, 0x7ffffffe, INT32_MAX, INT32_MIN, -INT32_MAX, 8192,  16384};
        const uint8_t choice = byte();
        if (choice < 208)
            return truth;
        if (choice < 216)
            return static_cast<int32_t>(static_cast<uint32_t>(truth) + 1u);
        if (choice < 224)
            return static_cast<int32_t>(static_cast<uint32_t>(truth) - 1u);
        if (choice < 248)
            return kEdges[byte() % std::size(kEdges)];
        return word();
    }
    bool flag() { return (byte() & 1) != 0; }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Arithmetic on claims wraps as the file's int32 words do.
inline int32_t Wrap(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

inline void PutWord(Bytes& out, int32_t v)
{
    uint8_t b[4];
    storeInt32(b, v);
    out.insert(out.end(), b, b + 4);
}

inline void PutRecord(Bytes& out, const uint8_t* p, std::size_t n)
{
    out.insert(out.end(), p, p + n);
}

inline Bytes Compressed(const Bytes& raw)
{
    uLongf length = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(length);
    if (compress2(packed.data(), &length, raw.data(), static_cast<uLong>(raw.size()), 1) != Z_OK)
        return {};
    packed.resize(length);
    return packed;
}

// A 16-bit BMP of the claimed size in one colour, as word runs: the size its
// header claims need not be the rectangle's, and the runs stop after at
// most a few thousand (the decoder's capacity bounds what they expand to).
inline Bytes RunLengthBmp(Fields& f, int32_t width, int32_t height)
{
    const int32_t w = f.claim(width);
    const int32_t h = f.claim(height);
    const int64_t rowBytes = w <= 0 ? 0 : ((int64_t{w} * 16 + 31) / 32) * 4;
    const int64_t pixelBytes = h <= 0 ? 0 : std::min<int64_t>(rowBytes, INT32_MAX) * h;
    Bytes bmp(66, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    storeInt32(bmp.data() + 2, f.claim(static_cast<int32_t>(std::min<int64_t>(INT32_MAX, 66 + pixelBytes))));
    storeInt32(bmp.data() + 10, f.claim(66));
    storeInt32(bmp.data() + 14, 40);
    storeInt32(bmp.data() + 18, w);
    storeInt32(bmp.data() + 22, h);
    bmp[26] = 1;
    bmp[28] = static_cast<uint8_t>(f.claim(16));
    storeInt32(bmp.data() + 30, f.claim(3));
    storeInt32(bmp.data() + 34, static_cast<int32_t>(std::min<int64_t>(INT32_MAX, pixelBytes)));
    storeInt32(bmp.data() + 54, 0xF800);
    storeInt32(bmp.data() + 58, 0x07E0);
    storeInt32(bmp.data() + 62, 0x001F);
    const auto colour = static_cast<uint16_t>(f.word());
    int64_t words = f.claim(static_cast<int32_t>(std::min<int64_t>(INT32_MAX, pixelBytes / 2)));
    for (int runs = 0; words > 0 && runs < 4096; ++runs) {
        const auto count = static_cast<uint16_t>(std::min<int64_t>(words, 65535));
        for (const uint16_t word : {uint16_t{0}, uint16_t{0}, count, colour}) {
            bmp.push_back(static_cast<uint8_t>(word & 0xFF));
            bmp.push_back(static_cast<uint8_t>(word >> 8));
        }
        words -= count;
    }
    return bmp;
}

// A picture payload in the section's mode, its length word in front (a claim).
inline void PutPayload(Bytes& out, Fields& f, int32_t mode, int32_t width, int32_t height)
{
    Bytes payload;
    if (mode == 1) {
        payload = RunLengthBmp(f, width, height);
    } else if (mode == 2 || mode == 3) {
        const Bytes words = RunLengthBmp(f, width, height);
        PutWord(payload, f.claim(static_cast<int32_t>(words.size())));
        const Bytes packed = Compressed(words);
        payload.insert(payload.end(), packed.begin(), packed.end());
    } else {
        // A JPEG's markers are the picture target's to reach: here a few bytes.
        for (int32_t n = f.small(64); n > 0; --n)
            payload.push_back(f.byte());
    }
    PutWord(out, f.claim(static_cast<int32_t>(payload.size())));
    out.insert(out.end(), payload.begin(), payload.end());
}

// A 1-bit icon of the claimed size (its directory and bitmap header both claim).
inline Bytes Icon(Fields& f)
{
    const int32_t side = f.claim(32);
    Bytes ico(22 + 40 + 8, 0);
    ico[2] = 1; // icon
    ico[4] = 1; // one image
    ico[6] = static_cast<uint8_t>(side);
    ico[7] = static_cast<uint8_t>(side);
    ico[10] = 1;
    ico[12] = static_cast<uint8_t>(f.claim(1));
    const int64_t rows = (int64_t{side} + 31) / 32 * 4 * side * 2;
    const int32_t pixels = static_cast<int32_t>(std::clamp<int64_t>(rows, 0, 4096));
    storeInt32(ico.data() + 14, f.claim(40 + 8 + pixels));
    storeInt32(ico.data() + 18, f.claim(22));
    uint8_t* dib = ico.data() + 22;
    storeInt32(dib, 40);
    storeInt32(dib + 4, f.claim(side));
    storeInt32(dib + 8, f.claim(Wrap(int64_t{side} * 2)));
    dib[12] = 1;
    dib[14] = static_cast<uint8_t>(f.claim(1));
    storeInt32(dib + 44, 0xFFFFFF); // palette entry 1: white
    ico.resize(ico.size() + static_cast<std::size_t>(pixels), 0xA5);
    return ico;
}

inline void PutText(Bytes& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

// A text block of lines: numbers, or (a claim of its size) newlines alone.
inline std::string LinesOf(Fields& f, const std::vector<int32_t>& numbers)
{
    std::string text;
    if (f.byte() >= 240) {
        // Up to 4 MB of empty lines from a few bytes of input.
        text.assign(static_cast<std::size_t>(f.small(2 << 20)) * 2, '\n');
        for (std::size_t i = 0; i < text.size(); i += 2)
            text[i] = '\r';
        return text;
    }
    for (const int32_t n : numbers)
        text += std::to_string(n) + "\r\n";
    return text;
}

struct SectionPlace {
    int32_t start = 0;
    int32_t end = 0;
};

// One section at the end of `out`; dataStart: section 0's start.
inline SectionPlace PutSection(Bytes& out, Fields& f, int32_t dataStart)
{
    SectionPlace place;
    place.start = static_cast<int32_t>(out.size());
    const int32_t pictureMode = f.small(3);
    const int32_t soundMode = f.small(3); // 0: no sound
    Bytes sound;
    if (soundMode == 1) {
        const int32_t n = f.small(4096);
        PutWord(sound, f.claim(n));
        sound.resize(sound.size() + static_cast<std::size_t>(n), 0x11);
    } else if (soundMode == 2) {
        const int32_t chunks = f.small(8);
        PutWord(sound, f.claim(chunks));
        for (int32_t k = 0; k < chunks; ++k) {
            // A chunk of silence up to (and past) its limit.
            const Bytes packed = Compressed(Bytes(static_cast<std::size_t>(f.claim(f.small(125000)) & 0x3ffff), 0));
            PutWord(sound, f.claim(static_cast<int32_t>(packed.size())));
            sound.insert(sound.end(), packed.begin(), packed.end());
        }
    } else if (soundMode == 3) {
        // Root 510 with two leaves, the bytes 0x00 and 0x80; node numbers are claims.
        Bytes tree(511 * 16, 0);
        storeInt32(tree.data() + 510 * 16 + 8, f.claim(0x80));
        storeInt32(tree.data() + 510 * 16 + 12, f.claim(0));
        sound = tree;
        const int32_t code = f.small(4096);
        PutWord(sound, f.claim(code * 8));
        for (int32_t k = 0; k < code; ++k)
            sound.push_back(f.byte());
    }
    const auto streamStart = static_cast<int32_t>(place.start + 4 + sound.size());
    PutWord(out, soundMode == 0 ? f.claim(0) : f.claim(streamStart - place.start + dataStart));
    out.insert(out.end(), sound.begin(), sound.end());

    StreamHeader header;
    header.width = f.claim(1 + f.small(47));
    header.height = f.claim(1 + f.small(31));
    const int32_t frames = 1 + f.small(6);
    header.frameCount = f.claim(frames);
    header.frameInterval = f.claim(100);
    header.hasCursor = f.claim(f.small(1));
    uint8_t record[kFirstRecordOffset] = {};
    header.serialize(record);
    HeaderExtras extras;
    extras.captionText = f.flag() ? "caption" : "";
    extras.captionX = f.claim(4);
    extras.captionY = f.claim(4);
    extras.captionFontSize = f.claim(12);
    extras.serialize(record + kStreamHeaderSize);
    PutRecord(out, record, sizeof record);

    // The frames, within the picture as the header says (a claim may move them out).
    const int32_t w = std::clamp(header.width, 1, 48);
    const int32_t h = std::clamp(header.height, 1, 32);
    std::vector<int32_t> index;
    for (int32_t frame = 0; frame < frames; ++frame) {
        const int32_t recordAt = static_cast<int32_t>(out.size()) - streamStart;
        if (frame == 0 || f.byte() >= 224) {
            index.push_back(f.claim(frame));
            index.push_back(f.claim(recordAt));
        }
        if (header.hasCursor == 1) {
            PutWord(out, f.claim(f.small(w)));
            PutWord(out, f.claim(f.small(h)));
            const Bytes icon = frame == 0 || f.byte() >= 192 ? Icon(f) : Bytes();
            PutWord(out, f.claim(static_cast<int32_t>(icon.size())));
            out.insert(out.end(), icon.begin(), icon.end());
        }
        if (frame == 0) {
            PutPayload(out, f, pictureMode, header.width, header.height);
        } else {
            for (int32_t updates = f.small(3); updates > 0; --updates) {
                PutWord(out, f.claim(frame));
                const int32_t left = f.claim(f.small(w - 1));
                const int32_t top = f.claim(f.small(h - 1));
                const int32_t right = f.claim(Wrap(int64_t{left} + 1 + f.small(w - 1)));
                const int32_t bottom = f.claim(Wrap(int64_t{top} + 1 + f.small(h - 1)));
                for (const int32_t edge : {left, top, right, bottom})
                    PutWord(out, edge);
                const int64_t rw = int64_t{right} - left;
                const int64_t rh = int64_t{bottom} - top;
                PutPayload(out, f, pictureMode, static_cast<int32_t>(std::clamp<int64_t>(rw, INT32_MIN, INT32_MAX)),
                           static_cast<int32_t>(std::clamp<int64_t>(rh, INT32_MIN, INT32_MAX)));
            }
        }
        PutWord(out, f.claim(-frame));
    }

    PlaySettings settings;
    settings.pictureMode = f.claim(pictureMode);
    settings.soundMode = f.claim(soundMode);
    settings.hasClickList = f.claim(f.small(1));
    settings.showClickMarks = 1;
    settings.showTime = f.small(1);
    if (settings.hasClickList == 1) {
        std::vector<int32_t> clicks;
        for (int32_t k = f.small(6); k > 0; --k)
            for (const int32_t line : {f.claim(f.small(frames)), f.claim(f.small(w)), f.claim(f.small(h)),
                                       f.claim(1 + f.small(2)), 10, 10, 0, 0})
                clicks.push_back(line);
        const std::string text = LinesOf(f, clicks);
        PutText(out, text);
        PutWord(out, f.claim(static_cast<int32_t>(text.size())));
    }
    const std::string indexText = LinesOf(f, index);
    PutText(out, indexText);
    PutWord(out, f.claim(static_cast<int32_t>(indexText.size())));
    uint8_t settingsRecord[kPlaySettingsSize];
    settings.serialize(settingsRecord);
    PutRecord(out, settingsRecord, sizeof settingsRecord);
    SectionTrailer trailer;
    trailer.dataStart = f.claim(dataStart);
    std::memcpy(trailer.tag.data(), kSectionTag, sizeof kSectionTag);
    uint8_t trailerRecord[kSectionTrailerSize];
    trailer.serialize(trailerRecord);
    PutRecord(out, trailerRecord, sizeof trailerRecord);
    place.end = static_cast<int32_t>(out.size());
    return place;
}

// A whole recording: a program's bytes in front, one to three sections, and
// for several the section table and container trailer.
inline Bytes BuildRecording(Fields& f)
{
    Bytes out(static_cast<std::size_t>(f.small(64)), 'P');
    const auto dataStart = static_cast<int32_t>(out.size());
    const int32_t count = 1 + f.small(2);
    std::vector<SectionPlace> places;
    for (int32_t k = 0; k < count; ++k)
        places.push_back(PutSection(out, f, dataStart));
    if (count == 1 && !f.flag())
        return out;
    for (const SectionPlace& p : places) {
        SectionEntry entry;
        entry.name = "s";
        entry.start = f.claim(p.start);
        entry.end = f.claim(p.end);
        uint8_t e[kSectionEntrySize];
        entry.serialize(e);
        PutRecord(out, e, sizeof e);
    }
    ContainerTrailer trailer;
    trailer.firstSectionStart = dataStart;
    trailer.sectionCount = f.claim(count);
    std::memcpy(trailer.tag.data(), kContainerTag, sizeof kContainerTag);
    uint8_t t[kContainerTrailerSize];
    trailer.serialize(t);
    PutRecord(out, t, sizeof t);
    return out;
}

} // namespace fuzzstructured
