// SPDX-License-Identifier: GPL-3.0-or-later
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
                         "whose recorder crashed, was killed (SIGKILL) or lost its power. The\n"
                         "sections finished before the cut are kept as they are; the section that\n"
                         "was cut keeps every frame whose record is whole, and its end records are\n"
                         "rebuilt from the frame records: frame count, frame index (frame 0 and\n"
                         "every key frame), picture and sound modes (found by decoding), settings\n"
                         "(those of the section before, or the recorder's). What only the end\n"
                         "records held is lost: the click list of the cut section and the names of\n"
                         "the sections. 'selfplay-tool verify FIXED' names the section rebuilt.\n"
                         "\n"
                         "A program in front of the recording (a self-playing recording) is kept.\n"
                         "A file that holds no frame record is refused; a whole recording is left\n"
                         "as it is (nothing is written).\n"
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

// A section finished before the cut: copied as it is.
struct WholeSection {
    int64_t start = 0;
    int64_t end = 0;
};

// The section that was cut, as far as its records are whole.
struct CutSection {
    SectionData data;       // start, streamStart, header, settings as found
    SectionOffsets offsets; // frame records and index points; frameIndexText: where the whole frames end
    int64_t soundBlockSize = -1;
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
// start (which every trailer names) up to the last trailer in the file.
std::vector<WholeSection> WholeSections(Stream& file)
{
    ContainerLayout none;
    NullMessageSink quiet;
    const std::optional<int64_t> lastEnd = ReportTruncatedFile(file, none, quiet);
    if (!lastEnd)
        return {};
    uint8_t t[kSectionTrailerSize];
    if (!file.seek(*lastEnd - kSectionTrailerSize) || !file.readExact(t, sizeof t))
        return {};
    std::vector<WholeSection> sections;
    for (int64_t start = SectionTrailer::parse(t).dataStart; start >= 0 && start < *lastEnd;) {
        // A tag inside a section's pictures is passed over: the section's
        // records must fit together up to the trailer.
        std::optional<int64_t> end = NextSectionEnd(file, start, *lastEnd);
        SectionData section;
        while (end && !ReadSection(file, static_cast<int32_t>(start), static_cast<int32_t>(*end), section, quiet))
            end = NextSectionEnd(file, *end - kSectionTrailerSize + 1, *lastEnd);
        if (!end)
            return {};
        sections.push_back({start, *end});
        start = *end;
    }
    return sections;
}

// Reads the cut section's frame records with the player's readers, as far
// as they are whole and decode without a fault.
void WalkFrames(Stream& file, CutSection& cut, PictureDecoder& decoder)
{
    SectionData& s = cut.data;
    RecordingMessageSink faults;
    const FrameReader r{file, s, decoder, faults};
    file.setWindow(s.streamStart, s.recordsEnd);
    file.seek(s.streamStart + kFirstRecordOffset);
    cut.offsets.streamStart = s.streamStart;
    cut.offsets.frameIndexText = file.pos();
    Picture canvas;
    CursorState cursor;
    const Rect whole{0, 0, s.header.width, s.header.height};
    for (int32_t f = 0; file.remaining() > 0; ++f) {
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
        cut.offsets.frameRecords.push_back(recordAt);
        if (key)
            cut.offsets.indexPoints.emplace_back(f, recordAt - s.streamStart);
        cut.offsets.frameIndexText = file.pos();
    }
    file.clearWindow();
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
// its stream header is there and frame 0 decodes.
std::optional<CutSection> CutSectionAt(Stream& file, int64_t start, int64_t dataStart, PictureDecoder& decoder)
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
    s.header.frameCount = INT32_MAX; // what the records hold is found by reading them
    const auto mode = PictureModeOf(file, s, decoder);
    if (!mode)
        return std::nullopt;
    s.settings.pictureMode = *mode;
    if (s.hasSound()) {
        const auto soundMode = SoundModeOf(file, s);
        if (!soundMode)
            throw Fault{QStringLiteral("the sound block of the section cut at offset %1 does not unpack").arg(start)};
        s.settings.soundMode = *soundMode;
        cut.soundBlockSize = s.soundBlockEnd() - s.soundBlockStart;
    }
    return cut;
}

// The first place in the file where a section without sound starts: a zero
// word, a stream header and a frame 0 that decodes. A program in front of
// the recording is passed over.
std::optional<CutSection> FindFirstSection(Stream& file, PictureDecoder& decoder)
{
    constexpr int64_t kChunk = 1 << 20;
    const uint8_t pattern[8] = {0, 0, 0, 0, 1, 0, 0, 0}; // streamHeaderPos 0, the header's first word 1
    std::vector<uint8_t> chunk;
    for (int64_t begin = 0; begin < file.size(); begin += kChunk) {
        const int64_t to = std::min<int64_t>(file.size(), begin + kChunk + sizeof pattern);
        chunk.resize(static_cast<std::size_t>(to - begin));
        if (!file.seek(begin) || !file.readExact(chunk.data(), chunk.size()))
            return std::nullopt;
        for (auto at = chunk.begin();
             (at = std::search(at, chunk.end(), std::begin(pattern), std::end(pattern))) != chunk.end(); ++at) {
            const int64_t start = begin + (at - chunk.begin());
            if (auto cut = CutSectionAt(file, start, start, decoder))
                return cut;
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

cli::Written WriteRepaired(const QString& path, Stream& file, const std::vector<WholeSection>& whole,
                           const CutSection& cut)
{
    const int64_t firstStart = whole.empty() ? cut.data.start : whole.front().start;
    RecordingWriter writer(path.toStdString(), ReadRange(file, 0, firstStart));
    for (const WholeSection& section : whole)
        writer.copySection(file, section.start, section.end, std::string());

    SectionSpec plan;
    if (!whole.empty()) {
        // The recording's own settings, as the section before carries them.
        SectionData before;
        NullMessageSink quiet;
        if (ReadSection(file, static_cast<int32_t>(whole.back().start), static_cast<int32_t>(whole.back().end), before,
                        quiet))
            plan.settings = before.settings;
    }
    plan.settings.pictureMode = cut.data.settings.pictureMode;
    plan.settings.soundMode = cut.data.hasSound() ? cut.data.settings.soundMode : 0;
    plan.settings.hasClickList = 0;
    plan.header = cut.data.header;
    plan.extras = cut.data.extras;
    plan.extras.text1 = kRebuiltMark;
    if (cut.soundBlockSize >= 0)
        writer.beginSection(plan, cut.soundBlockSize);
    else
        writer.beginSection(plan);
    if (cut.soundBlockSize > 0) {
        file.seek(cut.data.soundBlockStart);
        std::vector<uint8_t> buffer(1 << 20);
        for (int64_t left = cut.soundBlockSize; left > 0 && writer.ok();) {
            const auto n = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
            if (!file.readExact(buffer.data(), n))
                throw Fault{QStringLiteral("the sound block ends early")};
            writer.putSoundBlock(buffer.data(), n);
            left -= static_cast<int64_t>(n);
        }
    }
    writer.copyFrames(file, cut.offsets);
    if (!writer.finish())
        throw Fault{QStringLiteral("cannot write %1: %2").arg(path, QString::fromStdString(writer.error()))};
    return cli::Written::Ok;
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
    // Whole: the end records fit together and end in their tag (a file cut
    // a byte short may still seem to hold records that fit).
    ContainerLayout layout;
    NullMessageSink quiet;
    if (LooksLikeRecording(*file) && ReadContainer(*file, layout, quiet) &&
        (layout.multiSection || layout.singleTrailer.hasTag())) {
        say(QStringLiteral("%1 ends in whole end records: nothing to repair ('selfplay-tool verify' checks the rest)")
                .arg(input));
        return cli::kOk;
    }
    try {
        PictureDecoder decoder;
        const std::vector<WholeSection> whole = WholeSections(*file);
        if (!whole.empty() && whole.size() >= static_cast<std::size_t>(kMaxSections))
            throw Fault{QStringLiteral("%1 holds %2 whole sections already, as many as a recording may have")
                            .arg(input)
                            .arg(whole.size())};
        const std::optional<CutSection> found =
            whole.empty() ? FindFirstSection(*file, decoder)
                          : CutSectionAt(*file, whole.back().end, whole.front().start, decoder);
        if (!found)
            throw Fault{
                whole.empty()
                    ? QStringLiteral("%1 is not a recording: it holds no section whose first frame decodes").arg(input)
                    : QStringLiteral("%1 holds %2 whole sections, but no section whose first frame decodes "
                                     "follows them at offset %3")
                          .arg(input)
                          .arg(whole.size())
                          .arg(whole.back().end)};
        CutSection cut = *found;
        WalkFrames(*file, cut, decoder);
        if (cut.offsets.frameRecords.empty())
            throw Fault{QStringLiteral("the first frame of the section at offset %1 is not whole").arg(cut.data.start)};
        if (!cli::MayWrite("repair", *output, {input}, args, exitCode))
            return exitCode;
        // A self-playing recording stays a program.
        const int code = cli::WriteOutput(
            "repair", *output, [&](const QString& path) { return WriteRepaired(path, *file, whole, cut); },
            QFileInfo(input).isExecutable());
        if (code != cli::kOk)
            return code;
        const int64_t frames = static_cast<int64_t>(cut.offsets.frameRecords.size());
        const int64_t dropped = file->size() - cut.offsets.frameIndexText;
        say(QStringLiteral("wrote %1: %2 kept as they were; section %3 cut at offset %4 rebuilt with %5 and %6 "
                           "(%7 after the last whole frame dropped); its clicks and the section names are lost")
                .arg(*output, cli::Count(static_cast<int64_t>(whole.size()), "whole section", "whole sections"))
                .arg(whole.size())
                .arg(file->size())
                .arg(cli::Count(frames, "frame", "frames"),
                     cli::Count(static_cast<int64_t>(cut.offsets.indexPoints.size()), "index point", "index points"),
                     cli::Count(dropped, "byte", "bytes")));
        return cli::kOk;
    } catch (const Fault& fault) {
        say(fault.text);
        return cli::kFaulty;
    }
}
