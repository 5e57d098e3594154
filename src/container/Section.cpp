// SPDX-License-Identifier: GPL-3.0-or-later
#include "container/Section.h"

#include "container/Text.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

void fault(MessageSink& m, int64_t offset, const std::string& english, const std::string& chinese)
{
    m.reportFault(offset, english, chinese);
}

bool readAt(Stream& f, int64_t offset, uint8_t* dst, std::size_t n)
{
    return f.seek(offset) && f.readExact(dst, n);
}

} // namespace

void ForEachLine(std::string_view text, const std::function<bool(std::string_view line, std::size_t at)>& fn)
{
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t nl = text.find('\n', from);
        if (nl == std::string_view::npos)
            nl = text.size();
        std::size_t len = nl - from;
        if (len > 0 && text[from + len - 1] == '\r')
            --len;
        if (!fn(text.substr(from, len), from))
            return;
        from = nl + 1;
    }
}

std::optional<int32_t> ParseInt32(std::string_view line)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    std::size_t i = 0;
    std::size_t end = line.size();
    while (i < end && blank(line[i]))
        ++i;
    while (end > i && blank(line[end - 1]))
        --end;
    bool negative = false;
    if (i < end && (line[i] == '+' || line[i] == '-'))
        negative = line[i++] == '-';
    if (i == end)
        return std::nullopt;
    int64_t v = 0;
    for (; i < end; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return std::nullopt;
        v = v * 10 + (line[i] - '0');
        if (v > int64_t{1} << 32)
            return std::nullopt; // beyond any int32, whatever the sign
    }
    if (negative)
        v = -v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(v);
}

namespace {

// Whether the one section the file's last 44 bytes name reads as loading
// reads it; what does not fit is reported to `messages`.
bool SingleSectionFits(Stream& file, MessageSink& messages, SectionData* read = nullptr)
{
    const int64_t size = file.size();
    uint8_t buf[kSectionTrailerSize];
    if (size < kSectionTrailerSize || !readAt(file, size - kSectionTrailerSize, buf, kSectionTrailerSize))
        return false;
    const SectionTrailer st = SectionTrailer::parse(buf);
    if (st.dataStart < 0 || st.dataStart >= size - kSectionTrailerSize)
        return false;
    SectionData section;
    const auto end = static_cast<int32_t>(std::min<int64_t>(size, std::numeric_limits<int32_t>::max()));
    const bool fits = ReadSection(file, st.dataStart, end, section, messages);
    if (read)
        *read = std::move(section);
    return fits;
}

// Whether the section's frame records, walked by their lengths alone (no
// picture is decoded), are frameCount records that end exactly where its end
// texts begin, as every writer leaves them. The bytes in front of a cut (an
// icon's zeros, a picture's) can read as end records that fit, but not as
// records that also fill the section to its texts.
bool RecordsFillSection(Stream& file, const SectionData& s)
{
    file.setWindow(s.streamStart, s.recordsEnd);
    bool whole = file.seek(s.streamStart + kFirstRecordOffset);
    // Every record costs at least its end marker, so the walk ends with the bytes.
    for (int32_t f = 0; whole && f < s.header.frameCount; ++f) {
        int32_t length = 0;
        if (s.header.hasCursor == 1)
            whole = file.skip(8) && file.readInt32(length) && length >= 0 && file.skip(length);
        int32_t word = 0;
        if (whole && f == 0)
            whole = file.readInt32(length) && length >= 0 && file.skip(length) && file.readInt32(word) && word == 0;
        while (whole && f > 0 && file.readInt32(word) && word > 0)
            whole = file.skip(16) && file.readInt32(length) && length >= 0 && file.skip(length);
        whole = whole && word == -f;
    }
    whole = whole && file.pos() == s.recordsEnd;
    file.clearWindow();
    return whole;
}

// Index points: pairs of decimal lines; a pair that is not two numbers, or
// that points outside the section, is reported and left out. Each line is
// looked at where it lies in the text, never copied.
void readIndex(Stream& file, int64_t at, int32_t length, int64_t recordArea, SectionData& s, MessageSink& messages)
{
    std::string text(static_cast<std::size_t>(length), '\0');
    readAt(file, at, reinterpret_cast<uint8_t*>(text.data()), text.size());
    std::string_view pending; // the frame line of the pair being read
    std::size_t lines = 0;
    ForEachLine(text, [&](std::string_view line, std::size_t) {
        if (lines++ % 2 == 0) {
            pending = line;
            return true;
        }
        const auto frame = ParseInt32(pending);
        const auto offset = ParseInt32(line);
        if (!frame || !offset || *frame < 0 || *frame >= s.header.frameCount || *offset < kFirstRecordOffset ||
            *offset >= recordArea || (!s.frameIndex.empty() && *frame <= s.frameIndex.back().frame)) {
            fault(messages, at,
                  Format("frame index point %1 (\"%2\", \"%3\") is not a valid point", lines / 2 - 1,
                         Latin1ToUtf8(std::string(pending.substr(0, 20))),
                         Latin1ToUtf8(std::string(line.substr(0, 20)))),
                  "索引数据错误");
            return true;
        }
        s.frameIndex.push_back({*frame, *offset});
        return true;
    });
    s.frameIndexLineCount = lines;
}

// Click records of eight lines; a last record of fewer lines is no mark.
void readClicks(Stream& file, int64_t at, int32_t length, SectionData& s)
{
    std::string text(static_cast<std::size_t>(length), '\0');
    readAt(file, at, reinterpret_cast<uint8_t*>(text.data()), text.size());
    ClickRecord record;
    std::size_t lines = 0;
    ForEachLine(text, [&](std::string_view line, std::size_t) {
        switch (lines++ % 8) {
        case 0: {
            record = ClickRecord{};
            const auto frame = ParseInt32(line);
            if (frame && std::to_string(*frame) == line)
                record.frame = *frame;
            break;
        }
        case 1:
            record.x = ParseInt32(line).value_or(0);
            break;
        case 2:
            record.y = ParseInt32(line).value_or(0);
            break;
        case 3:
            record.kind = std::string(line.substr(0, kClickKindKept));
            break;
        case 7:
            s.clicks.push_back(std::move(record));
            break;
        default:
            break;
        }
        return true;
    });
}

} // namespace

bool LooksLikeRecording(Stream& file)
{
    const int64_t size = file.size();
    uint8_t buf[kContainerTrailerSize];
    if (size >= kContainerTrailerSize && readAt(file, size - kContainerTrailerSize, buf, sizeof buf)) {
        const ContainerTrailer t = ContainerTrailer::parse(buf);
        if (t.hasTag())
            return t.sectionCount > 0 &&
                   static_cast<int64_t>(t.sectionCount) * kSectionEntrySize + kContainerTrailerSize <= size;
    }
    // The section trailer's tag is never looked at in playback, and files
    // without it play; a single section is recognised by its records fitting
    // together instead, which a program image's last bytes do not.
    NullMessageSink quiet;
    return SingleSectionFits(file, quiet);
}

bool ReadContainer(Stream& file, ContainerLayout& layout, MessageSink& messages)
{
    layout = ContainerLayout{};
    file.clearWindow();
    const int64_t size = file.size();
    if (size < kSectionTrailerSize) {
        fault(messages, 0, Format("file too short to hold a recording (%1 bytes)", size), "文件太短，不是录像文件");
        return false;
    }
    uint8_t buf[kContainerTrailerSize];
    if (size >= kContainerTrailerSize && readAt(file, size - kContainerTrailerSize, buf, sizeof buf))
        layout.containerTrailer = ContainerTrailer::parse(buf);
    layout.multiSection = layout.containerTrailer.hasTag();

    if (!layout.multiSection) {
        readAt(file, size - kSectionTrailerSize, buf, kSectionTrailerSize);
        layout.singleTrailer = SectionTrailer::parse(buf);
        const int32_t start = layout.singleTrailer.dataStart;
        if (start < 0 || start >= size - kSectionTrailerSize) {
            fault(messages, size - kSectionTrailerSize + 28,
                  layout.singleTrailer.hasTag()
                      ? Format("no recording found: section start %1 lies outside the file", start)
                      : std::string("no recording found: the file does not end in a recording's end records"),
                  "文件中没有录像数据");
            return false;
        }
        SectionEntry e;
        e.start = start;
        e.end = static_cast<int32_t>(std::min<int64_t>(size, std::numeric_limits<int32_t>::max()));
        layout.sections.push_back(e);
        return true;
    }

    int32_t count = layout.containerTrailer.sectionCount;
    const int64_t countOffset = size - kContainerTrailerSize + 12;
    if (count <= 0) {
        fault(messages, countOffset, Format("section count %1 is not positive", count), "节数错误");
        return false;
    }
    const int64_t maxFit = (size - kContainerTrailerSize) / kSectionEntrySize;
    if (count > maxFit) {
        fault(messages, countOffset, Format("section count %1 does not fit the file (room for %2)", count, maxFit),
              "节数错误");
        return false;
    }
    const int64_t tableStart = size - kContainerTrailerSize - static_cast<int64_t>(count) * kSectionEntrySize;
    if (count > kMaxSections) {
        fault(messages, countOffset,
              Format("section count %1 is more than %2; only the first %2 are played", count, kMaxSections),
              Format("节数超过%1，只播放前%1节", kMaxSections));
        count = kMaxSections;
    }
    for (int32_t i = 0; i < count; ++i) {
        const int64_t at = tableStart + static_cast<int64_t>(i) * kSectionEntrySize;
        uint8_t e[kSectionEntrySize];
        readAt(file, at, e, sizeof e);
        SectionEntry entry = SectionEntry::parse(e);
        if (entry.start < 0 || entry.end > tableStart ||
            static_cast<int64_t>(entry.end) - entry.start < kMinSectionSize) {
            fault(messages, at + 52,
                  Format("section %1 (%2 … %3) does not fit the file", i + 1, entry.start, entry.end),
                  Format("第%1节的位置错误", i + 1));
            // Keep the entry so that section numbers stay those of the file;
            // loading it reports the fault again and plays nothing.
        }
        layout.sections.push_back(entry);
    }
    return true;
}

int64_t PicturesDurationMs(const SectionData& section)
{
    const StreamHeader& h = section.header;
    // A frame record is at least its end marker, 16 bytes with a cursor block.
    const int64_t smallestFrame = h.hasCursor == 1 ? 16 : 4;
    const int64_t area = std::max<int64_t>(section.recordsEnd - section.streamStart - kFirstRecordOffset, 0);
    const int64_t frames = std::min<int64_t>(std::max(h.frameCount, 0), area / smallestFrame + 1);
    return frames * std::max(h.frameInterval, 0);
}

bool ReadSection(Stream& file, int32_t start, int32_t end, SectionData& s, MessageSink& messages)
{
    s = SectionData{};
    s.start = start;
    s.end = end;
    file.clearWindow();
    if (start < 0 || end > file.size() || static_cast<int64_t>(end) - start < kMinSectionSize) {
        fault(messages, std::clamp<int64_t>(start, 0, file.size()),
              Format("section %1 … %2 does not fit the file of %3 bytes", start, end, file.size()), "节的位置错误");
        return false;
    }
    uint8_t buf[kPlaySettingsSize];
    readAt(file, end - kSectionTrailerSize, buf, kSectionTrailerSize);
    s.trailer = SectionTrailer::parse(buf);
    const int64_t settingsAt = end - kSectionTrailerSize - kPlaySettingsSize;
    readAt(file, settingsAt, buf, kPlaySettingsSize);
    s.settings = PlaySettings::parse(buf);
    // Said once here; the frames then play without pictures (cursor and sound go on).
    if (!KnownPictureMode(s.settings.pictureMode))
        fault(messages, settingsAt + 80,
              Format("unknown picture mode %1: the section plays without pictures", s.settings.pictureMode),
              "未知的图像压缩方式");

    // The end texts, found from the back; parsed once the stream header
    // says what the records can hold.
    const int64_t l1At = end - 228;
    int32_t l1 = 0;
    file.seek(l1At);
    file.readInt32(l1);
    const int64_t minTextStart = static_cast<int64_t>(start) + 4 + kFirstRecordOffset;
    if (l1 < 0 || l1At - l1 < minTextStart) {
        fault(messages, l1At, Format("frame index length %1 does not fit the section", l1), "索引数据错误");
        return false;
    }
    const int64_t indexAt = l1At - l1;
    int64_t textStart = indexAt;
    int64_t clicksAt = 0;
    int32_t l2 = 0;
    if (s.settings.hasClickList == 1) {
        const int64_t l2At = textStart - 4;
        if (l2At < minTextStart || !file.seek(l2At) || !file.readInt32(l2) || l2 < 0 || l2At - l2 < minTextStart) {
            fault(messages, l2At, Format("click list length %1 does not fit the section", l2), "点击数据错误");
            // Play on without click marks.
            s.settings.hasClickList = 0;
        } else {
            textStart = l2At - l2;
            clicksAt = textStart;
        }
    }
    s.recordsEnd = textStart;

    // Where the stream starts.
    file.seek(start);
    file.readInt32(s.streamHeaderPos);
    s.soundBlockStart = static_cast<int64_t>(start) + 4;
    if (s.streamHeaderPos == 0)
        s.streamStart = s.soundBlockStart;
    else
        s.streamStart = static_cast<int64_t>(start) + s.streamHeaderPos - s.trailer.dataStart;
    if (s.streamStart < s.soundBlockStart || s.streamStart + kFirstRecordOffset > s.recordsEnd) {
        fault(messages, start,
              Format("stream header position %1 (data start %2) lies outside the section", s.streamHeaderPos,
                     s.trailer.dataStart),
              "数据头位置错误");
        return false;
    }

    uint8_t head[kFirstRecordOffset];
    readAt(file, s.streamStart, head, sizeof head);
    s.header = StreamHeader::parse(head);
    s.extras = HeaderExtras::parse(head + kStreamHeaderSize);
    const StreamHeader& h = s.header;
    if (h.width <= 0 || h.height <= 0 || h.width > 32767 || h.height > 32767 ||
        int64_t{h.width} * h.height > kMaxPicturePixels || h.frameCount <= 0) {
        fault(messages, s.streamStart,
              Format("stream header: picture %1 x %2 with %3 frames is not playable", h.width, h.height, h.frameCount),
              "数据头错误");
        return false;
    }

    const int64_t recordArea = s.recordsEnd - s.streamStart;
    // What the records can hold: frames of at least a frame-end marker (and
    // a cursor block), key frames of at least a whole-picture update entry.
    const int64_t smallestFrame = h.hasCursor == 1 ? 16 : 4;
    const int64_t frames = std::min<int64_t>(h.frameCount, (recordArea - kFirstRecordOffset) / smallestFrame + 1);
    const int64_t points = std::min<int64_t>(frames, (recordArea - kFirstRecordOffset) / kSmallestKeyFrame + 1);
    if (l1 > kIndexBytesPerPoint * points) {
        fault(messages, indexAt,
              Format("frame index of %1 bytes is more than the %2 points the records can hold need (%3 bytes at "
                     "most); the section plays without it",
                     l1, points, kIndexBytesPerPoint * points),
              "索引数据错误");
    } else {
        readIndex(file, indexAt, l1, recordArea, s, messages);
    }
    if (s.settings.hasClickList == 1) {
        const int64_t most = kClickBytesPerRecord * kClicksPerFrame * frames;
        if (l2 > most) {
            fault(messages, clicksAt,
                  Format("click list of %1 bytes is more than the %2 frames the records can hold can mark (%3 bytes "
                         "at most); the section plays without click marks",
                         l2, frames, most),
                  "点击数据错误");
            s.settings.hasClickList = 0;
        } else {
            readClicks(file, clicksAt, l2, s);
        }
    }
    return true;
}

namespace {

// Whether a recording's first section starts at `start`: its stream header,
// found as the section's first word says, is one a recorder writes.
bool RecordingStartsAt(Stream& file, int64_t start)
{
    int32_t streamHeaderPos = 0;
    if (start < 0 || !file.seek(start) || !file.readInt32(streamHeaderPos))
        return false;
    // In the file a section was first written into, streamHeaderPos is the
    // stream header's own offset.
    const int64_t streamStart = streamHeaderPos == 0 ? start + 4 : streamHeaderPos;
    return streamStart >= start + 4 && PlausibleStreamHeader(file, streamStart).has_value();
}

// The dataStart of the section trailer ending at `trailerEnd`; −1 when unread.
int64_t TrailerDataStart(Stream& file, int64_t trailerEnd)
{
    uint8_t t[kSectionTrailerSize];
    return readAt(file, trailerEnd - kSectionTrailerSize, t, sizeof t) ? SectionTrailer::parse(t).dataStart : -1;
}

// Where the last section trailer found in the file ends (searched for by its
// tag, in the last GiB at most), when the file does not end in one.
std::optional<int64_t> LastSectionEnd(Stream& file)
{
    constexpr int64_t kChunk = 1 << 20;
    constexpr int64_t kSearched = int64_t{1} << 30;
    constexpr int kTagAt = 32; // in the section trailer
    constexpr int kMostLooked = 1000;
    const std::string_view tag(kSectionTag, std::strlen(kSectionTag) + 1);
    const int64_t size = file.size();
    const int64_t floor = std::max<int64_t>(0, size - kSearched);
    int looked = 0;
    file.clearWindow();
    std::vector<uint8_t> chunk;
    for (int64_t end = size; end > floor;) {
        const int64_t begin = std::max(floor, end - kChunk);
        // Chunks overlap by a tag's length, so that no tag falls between two.
        const int64_t to = std::min<int64_t>(size, end + static_cast<int64_t>(tag.size()));
        chunk.resize(static_cast<std::size_t>(to - begin));
        if (!file.seek(begin) || !file.readExact(chunk.data(), chunk.size()))
            return std::nullopt;
        const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        for (std::size_t at = bytes.rfind(tag); at != std::string_view::npos;
             at = at > 0 ? bytes.rfind(tag, at - 1) : std::string_view::npos) {
            const int64_t trailerEnd = begin + static_cast<int64_t>(at) - kTagAt + kSectionTrailerSize;
            // The tag alone may be any bytes (the player's program holds it):
            // the trailer must name where its recording starts.
            if (begin + static_cast<int64_t>(at) < kTagAt || trailerEnd >= size)
                continue;
            if (RecordingStartsAt(file, TrailerDataStart(file, trailerEnd)))
                return trailerEnd;
            // A file of tags alone is not looked at tag by tag to its start.
            if (++looked == kMostLooked)
                return std::nullopt;
        }
        end = begin;
    }
    return std::nullopt;
}

// Where the program image in front of a recording ends, when the file starts
// with one (a self-playing recording): the end of its ELF section headers,
// which a linker writes last. 0 without a program.
int64_t ProgramImageEnd(Stream& file)
{
    uint8_t h[64];
    if (!readAt(file, 0, h, sizeof h) || std::memcmp(h,
                                                     "\x7f"
                                                     "ELF\x02\x01",
                                                     6) != 0)
        return 0;
    uint64_t shoff = 0;
    for (int i = 7; i >= 0; --i)
        shoff = shoff << 8 | h[0x28 + i];
    const uint16_t shentsize = static_cast<uint16_t>(h[0x3a] | h[0x3b] << 8);
    const uint16_t shnum = static_cast<uint16_t>(h[0x3c] | h[0x3d] << 8);
    const uint64_t end = shoff + uint64_t{shentsize} * shnum;
    return shoff < static_cast<uint64_t>(file.size()) && end <= static_cast<uint64_t>(file.size())
               ? static_cast<int64_t>(end)
               : 0;
}

// Where a recording that lost its end records begins: a section start right
// after the program image (or at the file's start). nullopt when none is there.
std::optional<int64_t> CutRecordingStart(Stream& file)
{
    for (const int64_t start : {int64_t{0}, ProgramImageEnd(file)})
        if (RecordingStartsAt(file, start))
            return start;
    return std::nullopt;
}

} // namespace

std::optional<StreamHeader> PlausibleStreamHeader(Stream& file, int64_t at, HeaderExtras* extras)
{
    // The extras only when asked for: a file cut inside them still shows its header.
    uint8_t head[kFirstRecordOffset];
    if (at < 0 || !readAt(file, at, head, extras ? kFirstRecordOffset : kStreamHeaderSize))
        return std::nullopt;
    const StreamHeader h = StreamHeader::parse(head);
    if (h.word0 != 1 || h.width <= 0 || h.height <= 0 || h.width > 32767 || h.height > 32767 ||
        int64_t{h.width} * h.height > kMaxPicturePixels || h.frameCount < 0 || h.frameInterval <= 0 ||
        (h.hasCursor != 0 && h.hasCursor != 1))
        return std::nullopt;
    if (extras)
        *extras = HeaderExtras::parse(head + kStreamHeaderSize);
    return h;
}

std::optional<int64_t> ReportTruncatedFile(Stream& file, const ContainerLayout& layout, MessageSink& messages)
{
    const bool endRecords = layout.multiSection || layout.singleTrailer.hasTag();
    if (endRecords)
        return std::nullopt;
    file.clearWindow();
    const auto end = LastSectionEnd(file);
    if (end) {
        messages.reportFault(file.size(),
                             Format("the file is truncated: it does not end in a recording's end records, "
                                    "but a section's end records end at offset %1",
                                    *end),
                             "文件不完整：它被截断了");
        return end;
    }
    // A whole section without its trailer's tag reads without a single
    // fault; the bytes in front of a cut's end rarely do.
    RecordingMessageSink faults;
    SectionData section;
    if (SingleSectionFits(file, faults, &section) && faults.messages.empty() && RecordsFillSection(file, section))
        return std::nullopt;
    if (const auto start = CutRecordingStart(file)) {
        messages.reportFault(file.size(),
                             Format("the file is truncated: a recording begins at offset %1, "
                                    "but the file does not end in its end records",
                                    *start),
                             "文件不完整：它被截断了");
    }
    return end;
}
