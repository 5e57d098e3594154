// SPDX-License-Identifier: GPL-3.0-or-later
#include "RecorderLeftovers.h"
#include "Writing.h"

#include "authoring/Writer.h"
#include "engine/Seek.h"
#include "media/SoundExtract.h"

#include <QFileInfo>
#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

namespace {

constexpr char kHelp[] = "Usage: selfplay-tool repair FILE -o FIXED [-y]\n"
                         "\n"
                         "Makes a recording whose end records were never written whole again: one\n"
                         "whose recorder crashed, was killed (SIGKILL) or lost its power, or any\n"
                         "copy cut short. The sections that end in whole end records are kept as\n"
                         "they are; the section that was cut keeps every frame whose record is\n"
                         "whole, and its end records are rebuilt from the frame records: frame\n"
                         "count, frame index (frame 0 and every key frame), picture and sound modes\n"
                         "(found by decoding), settings (those of the section before, or the\n"
                         "recorder's; its own when the cut spared them, and its click list then too).\n"
                         "A cut section without a whole frame is dropped. What only the end records\n"
                         "held is lost: the click list of the cut section and the names of the\n"
                         "sections. 'selfplay-tool verify FIXED' names the section rebuilt.\n"
                         "\n"
                         "The sound selfplay-record keeps beside its recording while it records\n"
                         "(.FILE.sound and .FILE.soundmap) is put back into the sections without\n"
                         "sound, each track exactly as long as its pictures; once FIXED is written,\n"
                         "what the recorder left beside FILE (.FILE.sound, .FILE.soundmap,\n"
                         ".FILE.reserve, .FILE.assembling) is removed. Repair a recording only\n"
                         "after its recorder has ended.\n"
                         "\n"
                         "A program in front of the recording (a self-playing recording) is kept.\n"
                         "A file that holds no whole frame is refused; a whole recording with\n"
                         "nothing left beside it is left as it is (nothing is written).\n"
                         "\n"
                         "Examples:\n"
                         "  selfplay-tool repair lesson.selfplay -o lesson-fixed.selfplay\n"
                         "\n"
                         "Exit codes: 0 repaired (or nothing to repair), 1 FILE cannot be repaired,\n"
                         "2 usage.\n";

constexpr cli::OptionSpec kOptions[] = {
    {"-o", true}, {"--output", true}, cli::kOverwriteOption, cli::kOverwriteLongOption};

// Picture modes in the order they are tried on frame 0: zlib data (2, which
// decodes as 3 does) and JPEG cannot be taken for each other; any bytes may
// expand as word runs, so mode 1 comes last.
constexpr int32_t kPictureModes[] = {2, 0, 1};
constexpr int32_t kSoundModes[] = {3, 2, 1};

struct Fault {
    QString text;
};

// A section that ends in whole end records: kept.
struct WholeSection {
    int64_t start = 0;
    int64_t end = 0;
    std::string name; // from the section table, when it is there
};

// The section that was cut, as far as its records are whole.
// The end records behind a cut section's last frame that the cut spared:
// its texts and settings whole (only the trailer, or part of it, is missing).
struct SparedEndRecords {
    PlaySettings settings;
    std::vector<ClickMark> clicks;
};

struct CutSection {
    SectionData data;       // start, streamStart, header, settings as found
    SectionOffsets offsets; // frame records and index points; frameIndexText: where the whole frames end
    int64_t soundBlockSize = -1;
    std::optional<SparedEndRecords> spared;
};

// What the repaired file is made of: the whole sections, then the cut one
// (when a frame of it is whole).
struct Plan {
    std::vector<WholeSection> whole;
    std::optional<CutSection> cut;
    QStringList notes;
};

// Where the next section trailer at or after `from` ends (found by its tag),
// or nullopt.
std::optional<int64_t> NextSectionEnd(Stream& file, int64_t from, int64_t limit)
{
    constexpr int64_t kChunk = 1 << 20;
    constexpr int kTagAt = 32; // in the section trailer
    const std::string_view tag(kSectionTag, std::strlen(kSectionTag) + 1);
    std::vector<char> chunk;
    for (int64_t begin = from + kTagAt; begin < limit; begin += kChunk) {
        // Chunks overlap by a tag's length, so that no tag falls between two.
        const int64_t to = std::min<int64_t>(limit, begin + kChunk + static_cast<int64_t>(tag.size()));
        chunk.resize(static_cast<std::size_t>(to - begin));
        if (!file.seek(begin) || !file.readExact(chunk.data(), chunk.size()))
            return std::nullopt;
        const std::string_view bytes(chunk.data(), chunk.size());
        const std::size_t at = bytes.find(tag);
        if (at != std::string_view::npos && begin + static_cast<int64_t>(at) - kTagAt + kSectionTrailerSize <= limit)
            return begin + static_cast<int64_t>(at) - kTagAt + kSectionTrailerSize;
    }
    return std::nullopt;
}

// The sections that end in whole end records, back to back from section 0's
// start (which every trailer names) up to the trailer that ends at lastEnd.
std::vector<WholeSection> WholeSectionsUpTo(Stream& file, int64_t lastEnd)
{
    NullMessageSink quiet;
    uint8_t t[kSectionTrailerSize];
    if (!file.seek(lastEnd - kSectionTrailerSize) || !file.readExact(t, sizeof t))
        return {};
    std::vector<WholeSection> sections;
    for (int64_t start = SectionTrailer::parse(t).dataStart; start >= 0 && start < lastEnd;) {
        // A tag inside a section's pictures is passed over: the section's
        // records must fit together up to the trailer.
        std::optional<int64_t> end = NextSectionEnd(file, start, lastEnd);
        SectionData section;
        while (end && !ReadSection(file, static_cast<int32_t>(start), static_cast<int32_t>(*end), section, quiet))
            end = NextSectionEnd(file, *end - kSectionTrailerSize + 1, lastEnd);
        if (!end)
            return {};
        sections.push_back({start, *end, std::string()});
        start = *end;
    }
    return sections;
}

// The whole sections of a file that does not end in end records.
std::vector<WholeSection> WholeSections(Stream& file)
{
    ContainerLayout none;
    NullMessageSink quiet;
    const std::optional<int64_t> lastEnd = ReportTruncatedFile(file, none, quiet);
    return lastEnd ? WholeSectionsUpTo(file, *lastEnd) : std::vector<WholeSection>{};
}

// Reads a section's frame records with the player's readers, as far as they
// are whole and decode without a fault, and at most `most` of them (the
// count its header holds, when it holds one).
void WalkFrames(Stream& file, const SectionData& s, SectionOffsets& offsets, PictureDecoder& decoder, int32_t most)
{
    RecordingMessageSink faults;
    const FrameReader r{file, s, decoder, faults};
    file.setWindow(s.streamStart, s.recordsEnd);
    file.seek(s.streamStart + kFirstRecordOffset);
    offsets.streamStart = s.streamStart;
    offsets.frameIndexText = file.pos();
    Picture canvas;
    CursorState cursor;
    const Rect whole{0, 0, s.header.width, s.header.height};
    for (int32_t f = 0; file.remaining() > 0 && f < most; ++f) {
        const int64_t recordAt = file.pos();
        int32_t iconLength = 0;
        if (s.header.hasCursor == 1 &&
            (!file.skip(8) || !file.readInt32(iconLength) || !file.seek(recordAt) || !ReadCursorBlock(r, cursor)))
            break;
        const int64_t updatesAt = file.pos();
        bool key = f == 0;
        if (f == 0) {
            if (!ReadFirstPicture(r, canvas))
                break;
        } else {
            Rect changed{};
            const std::optional<int32_t> marker = ComposeUpdates(r, canvas, &changed);
            if (!marker || *marker != -f)
                break;
            // A key frame: one update of the whole picture (and the icon in force).
            const int64_t end = file.pos();
            int32_t entry[6] = {};
            file.seek(updatesAt);
            for (int32_t& word : entry)
                file.readInt32(word);
            file.seek(end);
            key = changed == whole && entry[1] == 0 && entry[2] == 0 && entry[3] == whole.w && entry[4] == whole.h &&
                  updatesAt + 24 + int64_t{entry[5]} + 4 == end && (s.header.hasCursor == 0 || iconLength > 0);
        }
        if (!faults.messages.empty())
            break;
        offsets.frameRecords.push_back(recordAt);
        if (key)
            offsets.indexPoints.emplace_back(f, recordAt - s.streamStart);
        offsets.frameIndexText = file.pos();
    }
    file.clearWindow();
}

// The click marks of a click list's text (groups of eight lines).
std::vector<ClickMark> ClicksOfText(const std::string& text)
{
    std::vector<ClickMark> clicks;
    std::optional<int32_t> fields[4];
    std::size_t line = 0;
    ForEachLine(text, [&](std::string_view value, std::size_t) {
        const std::size_t field = line++ % 8;
        if (field < 4)
            fields[field] = ParseInt32(value);
        if (field == 7 && fields[0] && fields[1] && fields[2] && fields[3])
            clicks.push_back({*fields[0], *fields[1], *fields[2], *fields[3]});
        return true;
    });
    return clicks;
}

// The click marks of a whole section's click list, read from its text: the
// marks a recorder wrote, for the section written anew.
std::vector<ClickMark> ClicksOf(Stream& file, const SectionData& s)
{
    int32_t l1 = 0, l2 = 0;
    const int64_t l2At = int64_t{s.end} - 232 - (file.seek(int64_t{s.end} - 228) && file.readInt32(l1) ? l1 : 0);
    if (s.settings.hasClickList != 1 || l1 < 0 || l2At < s.start || !file.seek(l2At) || !file.readInt32(l2) || l2 < 0 ||
        l2 > l2At - s.start)
        return {};
    std::string text(static_cast<std::size_t>(l2), '\0');
    if (!file.seek(l2At - l2) || !file.readExact(text.data(), text.size()))
        return {};
    return ClicksOfText(text);
}

// The text block of decimal lines at `at` with its length word behind it,
// as the end records hold them; its length, or −1 when there is none.
int64_t TextBlockAt(Stream& file, int64_t at, std::string& text)
{
    // An hour's click list is a few hundred kB; a text this long is none of ours.
    constexpr int64_t kLongest = 16 << 20;
    const auto isText = [](uint8_t c) {
        return (c >= '0' && c <= '9') || c == '\r' || c == '\n' || c == '-' || c == '+' || c == ' ';
    };
    text.clear();
    std::vector<uint8_t> chunk(4096);
    file.clearWindow();
    for (int64_t from = at; from < file.size() && from - at < kLongest;) {
        const auto n = static_cast<std::size_t>(std::min<int64_t>(file.size() - from, 4096));
        if (!file.seek(from) || !file.readExact(chunk.data(), n))
            return -1;
        const auto end = std::find_if_not(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n), isText);
        text.append(chunk.begin(), end);
        if (end != chunk.begin() + static_cast<std::ptrdiff_t>(n))
            break;
        from += static_cast<int64_t>(n);
    }
    // The length word's first bytes may read as text too ("0" is 0x30).
    for (int extra = 0; extra < 4 && extra <= static_cast<int>(text.size()); ++extra) {
        const auto length = static_cast<int64_t>(text.size()) - extra;
        int32_t word = 0;
        if (file.seek(at + length) && file.readInt32(word) && word == length) {
            text.resize(static_cast<std::size_t>(length));
            return length;
        }
    }
    return -1;
}

// The end records a cut spared behind the last whole frame at `at`: the
// click list (when the settings say there is one), the index and the
// settings, each whole. pictureMode: the one frame 0 decodes under (2 and 3 decode alike).
std::optional<SparedEndRecords> SparedEndRecordsAt(Stream& file, int64_t at, int32_t pictureMode)
{
    std::string first, second;
    const int64_t a = TextBlockAt(file, at, first);
    if (a < 0)
        return std::nullopt;
    // Two text blocks: the click list and the index; one: the index alone.
    const int64_t b = TextBlockAt(file, at + a + 4, second);
    const bool withClicks = b >= 0;
    uint8_t record[kPlaySettingsSize];
    if (!file.seek(withClicks ? at + a + 4 + b + 4 : at + a + 4) || !file.readExact(record, sizeof record))
        return std::nullopt;
    SparedEndRecords spared{PlaySettings::parse(record), {}};
    const auto zlib = [](int32_t mode) { return mode == 2 || mode == 3; };
    const int32_t mode = spared.settings.pictureMode;
    if ((spared.settings.hasClickList == 1) != withClicks ||
        (mode != pictureMode && !(zlib(mode) && zlib(pictureMode))))
        return std::nullopt;
    if (withClicks)
        spared.clicks = ClicksOfText(first);
    return spared;
}

// The picture mode under which frame 0 of the section decodes; nullopt when none does.
std::optional<int32_t> PictureModeOf(Stream& file, SectionData s, PictureDecoder& decoder)
{
    for (const int32_t mode : kPictureModes) {
        s.settings.pictureMode = mode;
        RecordingMessageSink faults;
        const FrameReader r{file, s, decoder, faults};
        file.setWindow(s.streamStart, s.recordsEnd);
        file.seek(s.streamStart + kFirstRecordOffset);
        CursorState cursor;
        Picture canvas;
        const bool read = (s.header.hasCursor == 0 || ReadCursorBlock(r, cursor)) && ReadFirstPicture(r, canvas) &&
                          faults.messages.empty();
        file.clearWindow();
        if (read)
            return mode;
    }
    return std::nullopt;
}

// The sound mode under which the sound block unpacks; nullopt when none does.
std::optional<int32_t> SoundModeOf(Stream& file, const SectionData& s)
{
    for (const int32_t mode : kSoundModes) {
        RecordingMessageSink faults;
        file.setWindow(s.soundBlockStart, s.soundBlockEnd());
        file.seek(s.soundBlockStart);
        const int32_t unpacked = ExtractSoundTo(
            file, mode, [](const uint8_t*, std::size_t) { return true; }, faults);
        file.clearWindow();
        if (unpacked == 1 && faults.messages.empty())
            return mode;
    }
    return std::nullopt;
}

// The cut section starting at `start` (dataStart: section 0's start), when
// its stream header is there and frame 0 decodes, with its frames walked.
std::optional<CutSection> CutSectionAt(Stream& file, int64_t start, int64_t dataStart, PictureDecoder& decoder,
                                       QStringList& notes)
{
    CutSection cut;
    SectionData& s = cut.data;
    if (start < 0 || start + 4 + kFirstRecordOffset > file.size() || !file.seek(start) ||
        !file.readInt32(s.streamHeaderPos))
        return std::nullopt;
    s.start = static_cast<int32_t>(start);
    s.soundBlockStart = start + 4;
    s.streamStart = s.streamHeaderPos == 0 ? s.soundBlockStart : start + s.streamHeaderPos - dataStart;
    s.recordsEnd = file.size();
    if (s.streamStart < s.soundBlockStart || s.streamStart + kFirstRecordOffset >= file.size())
        return std::nullopt;
    const auto header = PlausibleStreamHeader(file, s.streamStart, &s.extras);
    if (!header)
        return std::nullopt;
    s.header = *header;
    // What the records hold is found by reading them; a count the header
    // holds already (a section whose end records were cut) bounds them.
    const int32_t most = header->frameCount > 0 ? header->frameCount : INT32_MAX;
    s.header.frameCount = INT32_MAX;
    const auto mode = PictureModeOf(file, s, decoder);
    if (!mode)
        return std::nullopt;
    s.settings.pictureMode = *mode;
    WalkFrames(file, s, cut.offsets, decoder, most);
    if (cut.offsets.frameRecords.empty())
        return std::nullopt;
    cut.spared = SparedEndRecordsAt(file, cut.offsets.frameIndexText, s.settings.pictureMode);
    if (s.hasSound()) {
        const auto soundMode = SoundModeOf(file, s);
        if (soundMode) {
            s.settings.soundMode = *soundMode;
            cut.soundBlockSize = s.soundBlockEnd() - s.soundBlockStart;
        } else {
            notes << QStringLiteral("the sound block of the section at offset %1 does not unpack: the section is "
                                    "rebuilt without it")
                         .arg(start);
            s.streamHeaderPos = 0;
        }
    }
    return cut;
}

// Where a stream header a recorder could have written may start: the
// offsets of the word 1 with a plausible header behind it, in file order.
std::vector<int64_t> StreamHeaderCandidates(Stream& file)
{
    constexpr int64_t kChunk = 1 << 20;
    const uint8_t word0[4] = {1, 0, 0, 0};
    std::vector<int64_t> found;
    std::vector<uint8_t> chunk;
    for (int64_t begin = 0; begin < file.size(); begin += kChunk) {
        const int64_t to = std::min<int64_t>(file.size(), begin + kChunk + sizeof word0 - 1);
        chunk.resize(static_cast<std::size_t>(to - begin));
        if (!file.seek(begin) || !file.readExact(chunk.data(), chunk.size()))
            break;
        for (auto at = chunk.begin();
             (at = std::search(at, chunk.end(), std::begin(word0), std::end(word0))) != chunk.end(); ++at) {
            const int64_t h = begin + (at - chunk.begin());
            if (h < begin + kChunk && PlausibleStreamHeader(file, h))
                found.push_back(h);
        }
    }
    return found;
}

// The first place in the file where a recording's first section starts:
// its first word 0 and its stream header right behind it, or (a section
// with sound) its first word the stream header's own offset with the sound
// block between them; its frame 0 must decode. A program in front of the
// recording is passed over.
std::optional<CutSection> FindFirstSection(Stream& file, PictureDecoder& decoder, QStringList& notes)
{
    const std::vector<int64_t> headers = StreamHeaderCandidates(file);
    if (headers.empty())
        return std::nullopt;
    const auto isHeader = [&](int64_t at) { return std::binary_search(headers.begin(), headers.end(), at); };
    constexpr int64_t kChunk = 1 << 20;
    std::vector<uint8_t> chunk;
    for (int64_t begin = 0; begin < headers.back(); begin += kChunk) {
        const int64_t to = std::min<int64_t>(file.size(), begin + kChunk + 3);
        chunk.resize(static_cast<std::size_t>(to - begin));
        if (!file.seek(begin) || !file.readExact(chunk.data(), chunk.size()))
            return std::nullopt;
        for (std::size_t i = 0; i + 4 <= chunk.size() && i < static_cast<std::size_t>(kChunk); ++i) {
            const int64_t start = begin + static_cast<int64_t>(i);
            const int32_t first = loadInt32(chunk.data() + i);
            if ((first == 0 && isHeader(start + 4)) || (first > start + 4 && isHeader(first))) {
                if (auto cut = CutSectionAt(file, start, start, decoder, notes))
                    return cut;
            }
        }
    }
    return std::nullopt;
}

std::vector<uint8_t> ReadRange(Stream& file, int64_t from, int64_t to)
{
    std::vector<uint8_t> bytes(static_cast<std::size_t>(to - from));
    if (!file.seek(from) || !file.readExact(bytes.data(), bytes.size()))
        throw Fault{QStringLiteral("cannot read offsets %1 … %2").arg(from).arg(to)};
    return bytes;
}

void CopySoundBlock(Stream& file, RecordingWriter& writer, int64_t from, int64_t size)
{
    file.seek(from);
    std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min<int64_t>(size, 1 << 20)));
    for (int64_t left = size; left > 0 && writer.ok();) {
        const auto n = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
        if (!file.readExact(buffer.data(), n))
            throw Fault{QStringLiteral("the sound block ends early")};
        writer.putSoundBlock(buffer.data(), n);
        left -= static_cast<int64_t>(n);
    }
}

// Begins a section: with the sound kept beside the recording when the
// recorder left some for it, else without sound (or with the block given).
void BeginSection(RecordingWriter& writer, const SectionSpec& plan, int index, int32_t frames,
                  RecorderLeftovers* leftovers, QStringList& notes)
{
    if (!leftovers)
        return writer.beginSection(plan);
    std::optional<RawSoundTrack> track = leftovers->nextTrack(index, frames, plan.header.frameInterval);
    if (!track)
        return writer.beginSection(plan);
    std::string why;
    if (!BeginSectionWithTrack(writer, plan, *track, why))
        throw Fault{
            QStringLiteral("cannot put the sound of section %1 back: %2").arg(index).arg(QString::fromStdString(why))};
    notes << QStringLiteral("section %1: its sound put back (%2 ms, as long as its pictures)")
                 .arg(index)
                 .arg(int64_t{plan.header.frameInterval} * frames);
}

// A whole section written anew (its pictures copied, its end records as
// they were), so that the sound the recorder kept can go in front of them.
void RebuildWholeSection(RecordingWriter& writer, Stream& file, const WholeSection& whole, int index,
                         PictureDecoder& decoder, RecorderLeftovers& leftovers, QStringList& notes)
{
    SectionData s;
    NullMessageSink quiet;
    if (!ReadSection(file, static_cast<int32_t>(whole.start), static_cast<int32_t>(whole.end), s, quiet))
        throw Fault{QStringLiteral("cannot read section %1 again").arg(index)};
    SectionOffsets offsets;
    WalkFrames(file, s, offsets, decoder, s.header.frameCount);
    const auto frames = static_cast<int32_t>(offsets.frameRecords.size());
    if (frames < s.header.frameCount)
        notes << QStringLiteral("section %1: %2 of its %3 frames read whole, the rest dropped")
                     .arg(index)
                     .arg(frames)
                     .arg(s.header.frameCount);
    // Its own index, as far as the frames kept reach.
    offsets.indexPoints.clear();
    for (const FrameIndexPoint& p : s.frameIndex)
        if (p.frame >= 0 && p.frame < frames)
            offsets.indexPoints.emplace_back(p.frame, p.offset);
    SectionSpec plan;
    plan.name = whole.name;
    plan.settings = s.settings;
    plan.header = s.header;
    plan.extras = s.extras;
    plan.clicks = ClicksOf(file, s);
    if (s.hasSound()) {
        leftovers.nextTrack(index, frames, s.header.frameInterval); // its sound is its own
        writer.beginSection(plan, s.soundBlockEnd() - s.soundBlockStart);
        CopySoundBlock(file, writer, s.soundBlockStart, s.soundBlockEnd() - s.soundBlockStart);
    } else {
        BeginSection(writer, plan, index, frames, &leftovers, notes);
    }
    writer.copyFrames(file, offsets);
}

cli::Written WriteRepaired(const QString& path, Stream& file, const Plan& plan, PictureDecoder& decoder,
                           RecorderLeftovers* leftovers, QStringList& notes)
{
    const int64_t firstStart = plan.whole.empty() ? plan.cut->data.start : plan.whole.front().start;
    RecordingWriter writer(path.toStdString(), ReadRange(file, 0, firstStart));
    for (std::size_t k = 0; k < plan.whole.size(); ++k) {
        const WholeSection& section = plan.whole[k];
        if (leftovers)
            RebuildWholeSection(writer, file, section, static_cast<int>(k), decoder, *leftovers, notes);
        else
            writer.copySection(file, section.start, section.end, section.name);
    }

    if (plan.cut) {
        const CutSection& cut = *plan.cut;
        SectionSpec rebuilt;
        if (!plan.whole.empty()) {
            // The recording's own settings, as the section before carries them.
            SectionData before;
            NullMessageSink quiet;
            if (ReadSection(file, static_cast<int32_t>(plan.whole.back().start),
                            static_cast<int32_t>(plan.whole.back().end), before, quiet))
                rebuilt.settings = before.settings;
        }
        const auto frames = static_cast<int32_t>(cut.offsets.frameRecords.size());
        if (cut.spared) {
            // Its own settings and clicks, which the cut spared.
            rebuilt.settings = cut.spared->settings;
            for (const ClickMark& click : cut.spared->clicks)
                if (click.frame >= 0 && click.frame < frames)
                    rebuilt.clicks.push_back(click);
        }
        if (!cut.spared)
            rebuilt.settings.pictureMode = cut.data.settings.pictureMode;
        rebuilt.settings.soundMode = cut.soundBlockSize >= 0 ? cut.data.settings.soundMode : 0;
        rebuilt.settings.hasClickList = cut.spared ? rebuilt.settings.hasClickList : 0;
        rebuilt.header = cut.data.header;
        rebuilt.extras = cut.data.extras;
        rebuilt.extras.text1 = kRebuiltMark;
        const int index = static_cast<int>(plan.whole.size());
        if (cut.soundBlockSize >= 0) {
            if (leftovers)
                leftovers->nextTrack(index, frames, rebuilt.header.frameInterval); // its sound is its own
            writer.beginSection(rebuilt, cut.soundBlockSize);
            CopySoundBlock(file, writer, cut.data.soundBlockStart, cut.soundBlockSize);
        } else {
            BeginSection(writer, rebuilt, index, frames, leftovers, notes);
        }
        writer.copyFrames(file, cut.offsets);
    }
    if (!writer.finish())
        throw Fault{QStringLiteral("cannot write %1: %2").arg(path, QString::fromStdString(writer.error()))};
    return cli::Written::Ok;
}

// The whole sections of a file that ends in whole end records. A file whose
// last section trailer is whole but whose section table was cut off reads
// as one section from section 0's start: the trailers inside it tell.
std::vector<WholeSection> SectionsOfWholeFile(Stream& file, const ContainerLayout& layout, bool& tableLost)
{
    std::vector<WholeSection> sections;
    if (layout.multiSection) {
        for (const SectionEntry& e : layout.sections)
            sections.push_back({e.start, e.end, e.name});
        return sections;
    }
    sections = WholeSectionsUpTo(file, file.size());
    tableLost = sections.size() > 1;
    if (!tableLost)
        sections = {{layout.sections.front().start, layout.sections.front().end, std::string()}};
    return sections;
}

} // namespace

int RunRepair(const QStringList& argList)
{
    int exitCode = cli::kOk;
    const auto parsed = cli::ParseCommand(argList, kOptions, "repair", kHelp, 1, exitCode);
    if (!parsed)
        return exitCode;
    const cli::ParsedArgs& args = *parsed;
    const QString& input = args.positionals[0];
    const auto output = cli::OutputOption(args, "repair", "FIXED", exitCode);
    if (!output)
        return exitCode;
    const auto say = [](const QString& text) {
        cli::PrintLine(stderr, QStringLiteral("selfplay-tool repair: %1").arg(text));
    };

    std::string why;
    const std::unique_ptr<FileStream> file = FileStream::open(input.toStdString(), &why);
    if (!file) {
        say(QStringLiteral("cannot open %1: %2").arg(input, QString::fromStdString(why)));
        return cli::kFaulty;
    }
    RecorderLeftovers leftovers(input);
    try {
        PictureDecoder decoder;
        Plan plan;
        // Whole: the end records fit together and end in their tag (a file cut
        // a byte short may still seem to hold records that fit).
        ContainerLayout layout;
        NullMessageSink quiet;
        const bool wholeFile = LooksLikeRecording(*file) && ReadContainer(*file, layout, quiet) &&
                               (layout.multiSection || layout.singleTrailer.hasTag()) && !layout.sections.empty();
        bool tableLost = false;
        if (wholeFile) {
            plan.whole = SectionsOfWholeFile(*file, layout, tableLost);
            if (tableLost)
                plan.notes << QStringLiteral("the section table behind the last section was cut off: rebuilt");
            if (!tableLost && !leftovers.hasSound()) {
                say(QStringLiteral(
                        "%1 ends in whole end records: nothing to repair ('selfplay-tool verify' checks the rest)")
                        .arg(input));
                if (leftovers.any()) {
                    leftovers.remove();
                    say(QStringLiteral("removed what the recorder left beside it"));
                }
                return cli::kOk;
            }
        } else {
            plan.whole = WholeSections(*file);
            if (plan.whole.size() >= static_cast<std::size_t>(kMaxSections)) {
                plan.notes << QStringLiteral("%1 whole sections, as many as a recording may have: the bytes after "
                                             "offset %2 are dropped")
                                  .arg(plan.whole.size())
                                  .arg(plan.whole.back().end);
                plan.whole.resize(static_cast<std::size_t>(kMaxSections));
            } else {
                plan.cut = plan.whole.empty() ? FindFirstSection(*file, decoder, plan.notes)
                                              : CutSectionAt(*file, plan.whole.back().end, plan.whole.front().start,
                                                             decoder, plan.notes);
                if (!plan.cut && !plan.whole.empty())
                    plan.notes << QStringLiteral("the %1 bytes after offset %2 (the last whole section's end) hold "
                                                 "no whole frame: dropped")
                                      .arg(file->size() - plan.whole.back().end)
                                      .arg(plan.whole.back().end);
            }
        }
        if (plan.whole.empty() && !plan.cut)
            throw Fault{QStringLiteral("%1 is not a recording that can be mended: it holds no whole frame").arg(input)};
        RecorderLeftovers* sound = leftovers.hasSound() ? &leftovers : nullptr;
        if (sound)
            plan.notes << sound->notes();

        if (!cli::MayWrite("repair", *output, {input}, args, exitCode))
            return exitCode;
        QStringList written;
        // A self-playing recording stays a program.
        const int code = cli::WriteOutput(
            "repair", *output,
            [&](const QString& path) { return WriteRepaired(path, *file, plan, decoder, sound, written); },
            QFileInfo(input).isExecutable());
        if (code != cli::kOk)
            return code;
        for (const QString& note : plan.notes + written)
            say(note);
        // Whole sections get the sound kept for them by being written anew.
        const QString kept = sound ? QStringLiteral("kept") : QStringLiteral("kept unchanged");
        if (plan.cut) {
            const CutSection& cut = *plan.cut;
            const int64_t frames = static_cast<int64_t>(cut.offsets.frameRecords.size());
            const int64_t dropped = file->size() - cut.offsets.frameIndexText;
            const QString lost = cut.spared ? QStringLiteral("its settings and clicks were spared, the section "
                                                             "names are lost")
                                            : QStringLiteral("its clicks and the section names are lost");
            say(QStringLiteral("wrote %1: %2 %3; section %4 cut at offset %5 rebuilt with %6 and %7 "
                               "(%8 after the last whole frame dropped); %9")
                    .arg(*output,
                         cli::Count(static_cast<int64_t>(plan.whole.size()), "whole section", "whole sections"), kept)
                    .arg(plan.whole.size())
                    .arg(file->size())
                    .arg(
                        cli::Count(frames, "frame", "frames"),
                        cli::Count(static_cast<int64_t>(cut.offsets.indexPoints.size()), "index point", "index points"),
                        cli::Count(dropped, "byte", "bytes"))
                    .arg(lost));
        } else {
            say(QStringLiteral("wrote %1: %2 %3")
                    .arg(*output,
                         cli::Count(static_cast<int64_t>(plan.whole.size()), "whole section", "whole sections"), kept));
        }
        if (leftovers.any()) {
            leftovers.remove();
            say(QStringLiteral("removed what the recorder left beside %1").arg(input));
        }
        return cli::kOk;
    } catch (const Fault& fault) {
        say(fault.text);
        return cli::kFaulty;
    }
}
