// SPDX-License-Identifier: GPL-3.0-or-later
#include "container/Records.h"

#include "container/Gbk.h"
#include "container/Stream.h"

#include <algorithm>
#include <cstring>

namespace {

// Writes text into a field of size bytes: the rest of the field becomes zeros, and longer text is
// cut at that byte count. A text that fills the field gets no NUL, so a caller that needs one
// passes a size one less than the field's.
void putText(uint8_t* p, std::size_t size, const std::string& text)
{
    std::memset(p, 0, size);
    std::memcpy(p, text.data(), std::min<std::size_t>(size, static_cast<std::size_t>(text.size())));
}

// N counts the literal's own NUL, so for the nine letters of kContainerTag ten bytes are compared
// and the last two of the tag are ignored. A literal may have at most 11 characters, or the
// comparison would read past the array.
template <std::size_t N>
bool tagEquals(const std::array<uint8_t, 12>& tag, const char (&expected)[N])
{
    // Compared as a NUL-terminated string: bytes after the NUL do not matter.
    return std::memcmp(tag.data(), expected, N) == 0;
}

} // namespace

bool ContainerTrailer::hasTag() const
{
    return tagEquals(tag, kContainerTag);
}

// Takes kContainerTrailerSize readable bytes and checks nothing; the caller asks hasTag() before
// relying on the counts. Bytes 16 to 55 are not kept.
ContainerTrailer ContainerTrailer::parse(const uint8_t* p)
{
    ContainerTrailer t;
    t.word0 = loadInt32(p);
    t.word1 = loadInt32(p + 4);
    t.firstSectionStart = loadInt32(p + 8);
    t.sectionCount = loadInt32(p + 12);
    std::memcpy(t.tag.data(), p + 56, 12);
    return t;
}

void ContainerTrailer::serialize(uint8_t* p) const
{
    // Clears the bytes that have no member, 16 to 55, so the output never carries leftovers of the
    // caller's buffer.
    std::memset(p, 0, kContainerTrailerSize);
    storeInt32(p, word0);
    storeInt32(p + 4, word1);
    storeInt32(p + 8, firstSectionStart);
    storeInt32(p + 12, sectionCount);
    std::memcpy(p + 56, tag.data(), 12);
}

SectionEntry SectionEntry::parse(const uint8_t* p)
{
    SectionEntry e;
    e.name = fixedFieldText(p, 52);
    e.start = loadInt32(p + 52);
    e.end = loadInt32(p + 56);
    return e;
}

void SectionEntry::serialize(uint8_t* p) const
{
    std::memset(p, 0, kSectionEntrySize);
    // One byte less than the 52 that parse() reads, so the name always ends in a NUL: a name of 60
    // bytes is stored as its first 51.
    putText(p, 51, name);
    storeInt32(p + 52, start);
    storeInt32(p + 56, end);
}

bool SectionTrailer::hasTag() const
{
    return tagEquals(tag, kSectionTag);
}

// The first 20 bytes have no member; serialize() writes them as zeros, so they do not survive a
// read and write.
SectionTrailer SectionTrailer::parse(const uint8_t* p)
{
    SectionTrailer t;
    t.word20 = loadInt32(p + 20);
    t.word24 = loadInt32(p + 24);
    t.dataStart = loadInt32(p + 28);
    std::memcpy(t.tag.data(), p + 32, 12);
    return t;
}

void SectionTrailer::serialize(uint8_t* p) const
{
    std::memset(p, 0, kSectionTrailerSize);
    storeInt32(p + 20, word20);
    storeInt32(p + 24, word24);
    storeInt32(p + 28, dataStart);
    std::memcpy(p + 32, tag.data(), 12);
}

PlaySettings PlaySettings::parse(const uint8_t* p)
{
    PlaySettings s;
    // The order here is the file's order: entry i is read from byte 4 * i. The 14 entries cover
    // bytes 0 to 55, and the title follows at 56, so adding or moving one shifts every later
    // field.
    int32_t* ints[] = {&s.backColor,
                       &s.maximized,
                       &s.positionMode,
                       &s.left,
                       &s.top,
                       &s.border,
                       &s.loop,
                       &s.autoZoom,
                       &s.autoExit,
                       &s.showTime,
                       &s.fullScreen,
                       &s.menuEnabled,
                       &s.controlWindowEnabled,
                       &s.controlWindowAtStart};
    for (std::size_t i = 0; i < std::size(ints); ++i)
        *ints[i] = loadInt32(p + 4 * i);
    s.title = fixedFieldText(p + 56, 24);
    s.pictureMode = loadInt32(p + 80);
    s.soundMode = loadInt32(p + 84);
    s.showOpenProgress = loadInt32(p + 88);
    s.hasClickList = loadInt32(p + 92);
    s.showClickMarks = loadInt32(p + 96);
    return s;
}

void PlaySettings::serialize(uint8_t* p) const
{
    std::memset(p, 0, kPlaySettingsSize);
    // Must list the members in the same order as the array in parse(), or settings would change
    // places when written back.
    const int32_t ints[] = {backColor,
                            maximized,
                            positionMode,
                            left,
                            top,
                            border,
                            loop,
                            autoZoom,
                            autoExit,
                            showTime,
                            fullScreen,
                            menuEnabled,
                            controlWindowEnabled,
                            controlWindowAtStart};
    for (std::size_t i = 0; i < std::size(ints); ++i)
        storeInt32(p + 4 * i, ints[i]);
    // 23 of the field's 24 bytes, which leaves byte 79 as the closing NUL.
    putText(p + 56, 23, title);
    storeInt32(p + 80, pictureMode);
    storeInt32(p + 84, soundMode);
    storeInt32(p + 88, showOpenProgress);
    storeInt32(p + 92, hasClickList);
    storeInt32(p + 96, showClickMarks);
}

StreamHeader StreamHeader::parse(const uint8_t* p)
{
    StreamHeader h;
    h.word0 = loadInt32(p);
    h.width = loadInt32(p + 4);
    h.height = loadInt32(p + 8);
    h.frameCount = loadInt32(p + 12);
    h.word16 = loadInt32(p + 16);
    h.frameInterval = loadInt32(p + 20);
    h.word24 = loadInt32(p + 24);
    h.word28 = loadInt32(p + 28);
    h.word32 = loadInt32(p + 32);
    h.hasCursor = loadInt32(p + 36);
    return h;
}

void StreamHeader::serialize(uint8_t* p) const
{
    // Ten words of 4 bytes fill all 40 bytes of kStreamHeaderSize, so unlike the other records
    // this one needs no clearing first.
    const int32_t w[] = {word0, width, height, frameCount, word16, frameInterval, word24, word28, word32, hasCursor};
    for (std::size_t i = 0; i < std::size(w); ++i)
        storeInt32(p + 4 * i, w[i]);
}

HeaderExtras HeaderExtras::parse(const uint8_t* p)
{
    HeaderExtras x;
    x.text0 = fixedFieldText(p, 20);
    x.text1 = fixedFieldText(p + 20, 20);
    x.captionText = fixedFieldText(p + 40, 40);
    x.captionX = loadInt32(p + 80);
    x.captionY = loadInt32(p + 84);
    x.captionFontSize = loadInt32(p + 88);
    x.captionFontName = fixedFieldText(p + 92, 20);
    x.captionFontColor = loadInt32(p + 112);
    x.captionBold = p[116];
    x.captionItalic = p[117];
    x.captionUnderline = p[118];
    x.captionStrikeOut = p[119];
    return x;
}

void HeaderExtras::serialize(uint8_t* p) const
{
    std::memset(p, 0, kHeaderExtrasSize);
    // The two 20-byte texts keep their last byte as a NUL, while the caption and its font name
    // below may use their whole field. Such a full field has no NUL, and parse() then takes all of
    // its bytes.
    putText(p, 19, text0);
    putText(p + 20, 19, text1);
    putText(p + 40, 40, captionText);
    storeInt32(p + 80, captionX);
    storeInt32(p + 84, captionY);
    storeInt32(p + 88, captionFontSize);
    putText(p + 92, 20, captionFontName);
    storeInt32(p + 112, captionFontColor);
    // The four styles are single bytes, not int32 words, and end the record at byte 119; their
    // values are copied unchanged both ways.
    p[116] = captionBold;
    p[117] = captionItalic;
    p[118] = captionUnderline;
    p[119] = captionStrikeOut;
}
