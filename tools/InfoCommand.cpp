// SPDX-License-Identifier: GPL-3.0-or-later
#include "Cli.h"

#include "container/Gbk.h"
#include "engine/Seek.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <limits>

namespace {

// Reports what a recording holds, as text or as one JSON object. RunInfo opens the file and builds
// a SectionInfo for each section, adding the sound track's length and format where they can be
// read. The full list then goes to PrintJson or PrintText, since both give a total over the
// sections. Sections that cannot be loaded stay in the list, marked unreadable, so the report
// still covers the others. Messages collected on the way decide the exit code, not whether the
// report is printed.
constexpr char kHelp[] = "Usage: selfplay-tool info FILE [--json]\n"
                         "\n"
                         "Shows what a recording holds: its sections (name, byte range) and their\n"
                         "total length, and for each section the picture size, frame count, frame\n"
                         "interval and length, picture and sound modes, the sound track's format\n"
                         "(coding, bits, rate, channels) and length, cursor, index points, click\n"
                         "marks, play settings and caption. Lengths are shown as m:ss.mmm.\n"
                         "\n"
                         "  --json   one JSON object: {\"multiSection\", \"durationMs\",\n"
                         "           \"sections\": [{...}, ...]} with the record field names (width,\n"
                         "           height, frameCount, ...; flags as true/false), the index as\n"
                         "           \"frameIndex\": [[frame, offset], ...] and the track as\n"
                         "           \"sound\": {\"coding\", \"bits\", \"rate\", \"channels\", \"durationMs\"}.\n"
                         "\n"
                         "Examples:\n"
                         "  selfplay-tool info lesson.exe\n"
                         "  selfplay-tool info lesson.exe --json | jq '.sections[0].durationMs'\n"
                         "\n"
                         "Exit codes: 0 ok, 1 the file has a fault (printed to stderr), 2 usage.\n";

constexpr cli::OptionSpec kOptions[] = {{"--json", false}};

// What info shows of one section beyond its records.
struct SectionInfo {
    QString name;
    SectionEntry entry;
    // Stays false unless LoadSection succeeds. The printing code and TotalMs test it before they
    // use data.
    bool readable = false;
    SectionData data;
    // Empty both for a section without sound and for a track whose head could not be read, so
    // check hasSound() first to tell the two apart.
    std::optional<int64_t> trackLength;
    // Set only together with trackLength. A length without a format means that the track's bytes
    // were reached but no format could be read from them.
    std::optional<cli::TrackFormat> trackFormat;
};

// The cast comes before the multiplication so that the product is formed in 64 bits: 100000 frames
// at 40000 ms make 4000000000 ms, more than a 32-bit int can hold.
int64_t DurationMs(const SectionData& s)
{
    return static_cast<int64_t>(s.header.frameCount) * s.header.frameInterval;
}

int64_t TotalMs(const std::vector<SectionInfo>& sections)
{
    int64_t total = 0;
    // Unreadable sections add nothing, and a negative length counts as 0 so that it cannot shorten
    // the total: lengths of 5000 and -200 ms give 5000. The section's own line still shows the
    // negative value.
    for (const SectionInfo& si : sections)
        if (si.readable)
            total += std::max<int64_t>(0, DurationMs(si.data));
    return total;
}

// Expects a section that has sound. The tests go from the least known to the most: no length means
// a broken track, a length alone gives the byte count, and both give the count with the format.
QString TrackText(const SectionInfo& si)
{
    if (!si.trackLength)
        return QStringLiteral("track broken");
    const QString bytes = cli::Count(*si.trackLength, "byte", "bytes");
    if (!si.trackFormat)
        return QStringLiteral("track %1, no WAV file that can be read").arg(bytes);
    return QStringLiteral("track %1: %2").arg(bytes, cli::TrackFormatText(*si.trackFormat));
}

// The list counts only when the flag is exactly 1. With any other value the result is 0, even if
// clicks holds entries.
int ClickCount(const SectionData& s)
{
    return s.settings.hasClickList == 1 ? static_cast<int>(s.clicks.size()) : 0;
}

// Going through uint32_t shows a negative value as its 32-bit pattern: -1 gives 0xffffffff. Six
// digits is a minimum width, so 255 gives 0x0000ff and larger values take more digits.
QString Hex(int32_t v)
{
    return QStringLiteral("0x%1").arg(static_cast<uint32_t>(v), 6, 16, QLatin1Char('0'));
}

// A style counts only when its field is exactly 1; a 2 is left out here, though the JSON output
// shows it as a number. Bold and italic together give "bold italic", and none gives "regular".
QString Styles(const HeaderExtras& x)
{
    QStringList styles;
    if (x.captionBold == 1)
        styles << QStringLiteral("bold");
    if (x.captionItalic == 1)
        styles << QStringLiteral("italic");
    if (x.captionUnderline == 1)
        styles << QStringLiteral("underline");
    if (x.captionStrikeOut == 1)
        styles << QStringLiteral("strike-out");
    return styles.isEmpty() ? QStringLiteral("regular") : styles.join(QLatin1Char(' '));
}

// Prints the flags as raw numbers, so unusual values stay visible. Each arg() call fills the
// lowest marker left, so the calls must keep the order of the names in the text. Title, picture
// mode and sound mode are missing because PrintText gives them lines of their own.
QString SettingsText(const PlaySettings& p)
{
    return QStringLiteral("backColor=%1 maximized=%2 positionMode=%3 left=%4 top=%5 border=%6 loop=%7 "
                          "autoZoom=%8 autoExit=%9 showTime=%10 fullScreen=%11 menuEnabled=%12 "
                          "controlWindowEnabled=%13 controlWindowAtStart=%14 showOpenProgress=%15 "
                          "hasClickList=%16 showClickMarks=%17")
        .arg(Hex(p.backColor))
        .arg(p.maximized)
        .arg(p.positionMode)
        .arg(p.left)
        .arg(p.top)
        .arg(p.border)
        .arg(p.loop)
        .arg(p.autoZoom)
        .arg(p.autoExit)
        .arg(p.showTime)
        .arg(p.fullScreen)
        .arg(p.menuEnabled)
        .arg(p.controlWindowEnabled)
        .arg(p.controlWindowAtStart)
        .arg(p.showOpenProgress)
        .arg(p.hasClickList)
        .arg(p.showClickMarks);
}

void PrintText(const QString& path, int64_t fileSize, bool multiSection, const std::vector<SectionInfo>& sections)
{
    auto out = [](const QString& line) { cli::PrintLine(stdout, line); };
    // One arg() call with all the strings fills the markers in a single pass, so a path that
    // itself contains "%2" is printed as it is.
    out(QStringLiteral("%1: %2, %3 (%4), %5 in all")
            .arg(path, cli::Count(fileSize, "byte", "bytes"),
                 cli::Count(static_cast<int64_t>(sections.size()), "section", "sections"),
                 multiSection ? QStringLiteral("section table") : QStringLiteral("single section"),
                 cli::DurationText(TotalMs(sections))));
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const SectionInfo& si = sections[i];
        out(QStringLiteral("section %1 \"%2\": bytes %3 … %4")
                .arg(i)
                .arg(si.name)
                .arg(si.entry.start)
                .arg(si.entry.end));
        // The heading above needs only the section's entry. Everything below reads data, which is
        // not valid for this section, so the loop moves on.
        if (!si.readable) {
            out(QStringLiteral("  (cannot be read)"));
            continue;
        }
        const SectionData& s = si.data;
        const StreamHeader& h = s.header;
        const HeaderExtras& x = s.extras;
        out(QStringLiteral("  data start %1, stream header at %2 (streamHeaderPos %3)")
                .arg(s.trailer.dataStart)
                .arg(s.streamStart)
                .arg(s.streamHeaderPos));
        out(QStringLiteral("  picture: %1 x %2, mode %3 (%4)")
                .arg(h.width)
                .arg(h.height)
                .arg(s.settings.pictureMode)
                .arg(cli::PictureModeName(s.settings.pictureMode)));
        out(QStringLiteral("  frames: %1 at %2 ms, %3")
                .arg(h.frameCount)
                .arg(h.frameInterval)
                .arg(cli::DurationText(DurationMs(s))));
        if (s.hasSound())
            out(QStringLiteral("  sound: mode %1 (%2), block %3, %4")
                    .arg(s.settings.soundMode)
                    .arg(cli::SoundModeName(s.settings.soundMode))
                    .arg(cli::Count(s.soundBlockEnd() - s.soundBlockStart, "byte", "bytes"), TrackText(si)));
        else
            out(QStringLiteral("  sound: none"));
        // Anything but exactly 1 reads as "no" here, while the JSON output keeps a value other
        // than 0 or 1 as a number.
        out(QStringLiteral("  cursor: %1").arg(h.hasCursor == 1 ? QStringLiteral("yes") : QStringLiteral("no")));
        // Each point becomes frame@offset, so points at frames 0 and 50 with offsets 120 and 9000
        // read "0@120 50@9000".
        QStringList points;
        for (const FrameIndexPoint& p : s.frameIndex)
            points << QStringLiteral("%1@%2").arg(p.frame).arg(p.offset);
        out(QStringLiteral("  index points: %1 (%2)").arg(s.frameIndex.size()).arg(points.join(QLatin1Char(' '))));
        out(QStringLiteral("  clicks: %1").arg(ClickCount(s)));
        // Title, caption and font name are kept as GBK bytes in the records and are converted only
        // for output.
        out(QStringLiteral("  title: \"%1\"").arg(GbkToQString(s.settings.title)));
        out(QStringLiteral("  settings: %1").arg(SettingsText(s.settings)));
        // An empty text leaves out position, font and style as well. The JSON output writes those
        // fields in either case.
        if (x.captionText.empty())
            out(QStringLiteral("  caption: none"));
        else
            out(QStringLiteral("  caption: \"%1\" at %2,%3, font \"%4\" %5 pt, colour %6, %7")
                    .arg(GbkToQString(x.captionText))
                    .arg(x.captionX)
                    .arg(x.captionY)
                    .arg(GbkToQString(x.captionFontName))
                    .arg(x.captionFontSize)
                    .arg(Hex(x.captionFontColor))
                    .arg(Styles(x)));
    }
}

// A flag of the records as true or false. A flag holding another number
// keeps it: the player tests some flags for non-zero and others for exactly 1,
// so such a value means different things in different places.
QJsonValue Flag(int32_t v)
{
    // So 0 gives false, 1 gives true and 2 stays the number 2. A reader of the JSON must be ready
    // for either type in these fields.
    return v == 0 || v == 1 ? QJsonValue(v == 1) : QJsonValue(v);
}

// Writes straight into the section's object, so the settings sit beside width and height, not in
// an object of their own. Modes, positions and the colour stay plain numbers; only the flags go
// through Flag().
void AddSettings(QJsonObject& o, const PlaySettings& p)
{
    // A signed decimal number here, where the text output shows hexadecimal: 255 against 0x0000ff.
    o[QStringLiteral("backColor")] = p.backColor;
    o[QStringLiteral("maximized")] = Flag(p.maximized);
    o[QStringLiteral("positionMode")] = p.positionMode;
    o[QStringLiteral("left")] = p.left;
    o[QStringLiteral("top")] = p.top;
    o[QStringLiteral("border")] = Flag(p.border);
    o[QStringLiteral("loop")] = Flag(p.loop);
    o[QStringLiteral("autoZoom")] = Flag(p.autoZoom);
    o[QStringLiteral("autoExit")] = Flag(p.autoExit);
    o[QStringLiteral("showTime")] = Flag(p.showTime);
    o[QStringLiteral("fullScreen")] = Flag(p.fullScreen);
    o[QStringLiteral("menuEnabled")] = Flag(p.menuEnabled);
    o[QStringLiteral("controlWindowEnabled")] = Flag(p.controlWindowEnabled);
    o[QStringLiteral("controlWindowAtStart")] = Flag(p.controlWindowAtStart);
    o[QStringLiteral("title")] = GbkToQString(p.title);
    o[QStringLiteral("pictureMode")] = p.pictureMode;
    o[QStringLiteral("soundMode")] = p.soundMode;
    o[QStringLiteral("showOpenProgress")] = Flag(p.showOpenProgress);
    o[QStringLiteral("hasClickList")] = Flag(p.hasClickList);
    o[QStringLiteral("showClickMarks")] = Flag(p.showClickMarks);
}

// Adds its keys to the same section object, even when there is no caption; captionText is then an
// empty string.
void AddCaption(QJsonObject& o, const HeaderExtras& x)
{
    o[QStringLiteral("captionText")] = GbkToQString(x.captionText);
    o[QStringLiteral("captionX")] = x.captionX;
    o[QStringLiteral("captionY")] = x.captionY;
    o[QStringLiteral("captionFontSize")] = x.captionFontSize;
    o[QStringLiteral("captionFontName")] = GbkToQString(x.captionFontName);
    o[QStringLiteral("captionFontColor")] = x.captionFontColor;
    o[QStringLiteral("captionBold")] = Flag(x.captionBold);
    o[QStringLiteral("captionItalic")] = Flag(x.captionItalic);
    o[QStringLiteral("captionUnderline")] = Flag(x.captionUnderline);
    o[QStringLiteral("captionStrikeOut")] = Flag(x.captionStrikeOut);
}

QJsonObject SectionJson(const SectionInfo& si)
{
    QJsonObject o;
    o[QStringLiteral("name")] = si.name;
    o[QStringLiteral("start")] = si.entry.start;
    o[QStringLiteral("end")] = si.entry.end;
    o[QStringLiteral("readable")] = si.readable;
    // An unreadable section ends with just the four keys above, so a reader should test "readable"
    // before it looks for any others.
    if (!si.readable)
        return o;
    const SectionData& s = si.data;
    o[QStringLiteral("dataStart")] = s.trailer.dataStart;
    o[QStringLiteral("streamStart")] = static_cast<qint64>(s.streamStart);
    o[QStringLiteral("streamHeaderPos")] = s.streamHeaderPos;
    o[QStringLiteral("width")] = s.header.width;
    o[QStringLiteral("height")] = s.header.height;
    o[QStringLiteral("frameCount")] = s.header.frameCount;
    o[QStringLiteral("frameInterval")] = s.header.frameInterval;
    o[QStringLiteral("hasCursor")] = Flag(s.header.hasCursor);
    AddSettings(o, s.settings);
    AddCaption(o, s.extras);
    o[QStringLiteral("hasSound")] = s.hasSound();
    // Without sound these keys are absent, not null. With sound all three are present, and null
    // then marks a part that could not be read.
    if (s.hasSound()) {
        o[QStringLiteral("soundBlockSize")] = static_cast<qint64>(s.soundBlockEnd() - s.soundBlockStart);
        o[QStringLiteral("trackLength")] =
            si.trackLength ? QJsonValue(static_cast<qint64>(*si.trackLength)) : QJsonValue();
        // Starts as JSON null and stays so when the track has no readable format, which keeps the
        // "sound" key in place.
        QJsonValue sound;
        if (const auto& f = si.trackFormat)
            sound = QJsonObject{{QStringLiteral("coding"), f->coding},
                                {QStringLiteral("bits"), f->bits},
                                {QStringLiteral("rate"), f->rate},
                                {QStringLiteral("channels"), f->channels},
                                {QStringLiteral("durationMs"), static_cast<qint64>(f->durationMs())}};
        o[QStringLiteral("sound")] = sound;
    }
    // Becomes an array of [frame, offset] pairs in stored order, and an empty array when the
    // section has no index points.
    QJsonArray index;
    for (const FrameIndexPoint& p : s.frameIndex)
        index.append(QJsonArray{p.frame, p.offset});
    o[QStringLiteral("frameIndex")] = index;
    o[QStringLiteral("clickCount")] = ClickCount(s);
    // DurationMs returns int64_t, which is long on 64-bit Linux, while qint64 is long long.
    // QJsonValue takes int, double or qint64, so the cast settles which one is meant.
    o[QStringLiteral("durationMs")] = static_cast<qint64>(DurationMs(s));
    o[QStringLiteral("duration")] = cli::DurationText(DurationMs(s));
    return o;
}

// Unreadable sections are listed too, but add nothing to durationMs, so that total can cover fewer
// sections than the array holds.
void PrintJson(bool multiSection, const std::vector<SectionInfo>& sections)
{
    QJsonArray list;
    for (const SectionInfo& si : sections)
        list.append(SectionJson(si));
    QJsonObject root;
    root[QStringLiteral("multiSection")] = multiSection;
    root[QStringLiteral("durationMs")] = static_cast<qint64>(TotalMs(sections));
    root[QStringLiteral("duration")] = cli::DurationText(TotalMs(sections));
    root[QStringLiteral("sections")] = list;
    const QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Indented);
    // Writes the UTF-8 bytes from toJson() by their length, with no text conversion in between.
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
    std::fflush(stdout);
}

} // namespace

int RunInfo(const QStringList& argList)
{
    int exitCode = cli::kOk;
    const auto parsed = cli::ParseCommand(argList, kOptions, "info", kHelp, 1, exitCode);
    if (!parsed)
        return exitCode;
    const cli::ParsedArgs& args = *parsed;

    cli::ToolMessages messages;
    cli::Recording rec;
    // Without an opened recording there is no layout to list, so the command ends here and prints
    // no report, not even an empty JSON object.
    if (!cli::OpenRecording(args.positionals[0], rec, messages))
        return cli::kFaulty;

    std::vector<SectionInfo> sections;
    // A section that fails to load does not stop the loop; it is stored with readable false and
    // the next one is tried.
    for (std::size_t i = 0; i < rec.layout.sections.size(); ++i) {
        SectionInfo si;
        si.entry = rec.layout.sections[i];
        si.name = GbkToQString(si.entry.name);
        si.readable = cli::LoadSection(rec, static_cast<int>(i), si.data, messages);
        // hasSound() looks at the loaded data, so it is asked only after LoadSection has
        // succeeded.
        if (si.readable && si.data.hasSound()) {
            // The bar lives only inside this block, so it is destroyed before the next section is
            // loaded and before the report is printed.
            cli::SoundProgressBar progress(QStringLiteral("reading sound of section %1").arg(i));
            if (const auto track = cli::ReadTrackHead(*rec.file, si.data, messages, &progress)) {
                si.trackLength = track->length;
                si.trackFormat = cli::ReadTrackFormat(*track);
            }
        }
        // Moved because the section data carries lists such as clicks and index points. si is made
        // anew on each pass, so nothing reads it after the move.
        sections.push_back(std::move(si));
    }
    if (args.has("--json"))
        PrintJson(rec.layout.multiSection, sections);
    else
        PrintText(rec.path, rec.file->size(), rec.layout.multiSection, sections);
    // The report has been printed by now either way. A single message, say from one broken track
    // among good sections, is enough for kFaulty.
    return messages.count() == 0 ? cli::kOk : cli::kFaulty;
}
