// SPDX-License-Identifier: GPL-3.0-or-later
#include "Cli.h"

#include "Version.h"
#include "container/Text.h"

#include <QHash>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cli {

// Names are compared exactly as typed, dashes included, so "-o" and "--output" are two different
// options here and a caller that takes both must ask for both.
bool ParsedArgs::has(const char* name) const
{
    return std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.name == QLatin1String(name); });
}

// Searches from the back, so a repeated option overrides its earlier uses. A flag that takes no
// value still gives an engaged but empty string; nullopt means the option was not given.
std::optional<QString> ParsedArgs::value(const char* name) const
{
    for (auto it = options.rbegin(); it != options.rend(); ++it)
        if (it->name == QLatin1String(name))
            return it->value;
    return std::nullopt;
}

// Stops at the first error and returns what was parsed up to there. A help request is no error:
// parsing goes on after it, and ParseCommand looks at help before error, so "--help --bogus" still
// prints the help.
ParsedArgs ParseArgs(const QStringList& args, std::span<const OptionSpec> specs)
{
    ParsedArgs parsed;
    bool onlyPositionals = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        // A lone "-" counts as a positional. After "--" everything does, which is how a file name
        // that starts with a dash can be given.
        if (onlyPositionals || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            parsed.positionals << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            onlyPositionals = true;
            continue;
        }
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            parsed.help = true;
            continue;
        }
        QString name = arg;
        std::optional<QString> inlineValue;
        // Only long options are split, and at the first "=": "--label=a=b" gives the value "a=b".
        // "--label=" gives an empty value, which still counts as given, while "-o=x" is looked up
        // whole and ends as an unknown option.
        if (const qsizetype eq = arg.indexOf(QLatin1Char('=')); eq > 0 && arg.startsWith(QLatin1String("--"))) {
            name = arg.left(eq);
            inlineValue = arg.mid(eq + 1);
        }
        const auto optionSpec = std::find_if(specs.begin(), specs.end(),
                                             [&](const OptionSpec& s) { return name == QLatin1String(s.name); });
        if (optionSpec == specs.end()) {
            parsed.error = QStringLiteral("unknown option %1").arg(name);
            return parsed;
        }
        Option option{name, {}};
        if (optionSpec->takesValue) {
            if (inlineValue) {
                option.value = *inlineValue;
            } else if (i + 1 < args.size()) {
                // Takes the next argument whatever it looks like, so "-1" can be a value; a
                // "--help" in this place is taken as the value too. Moving i on keeps it from
                // being parsed again.
                option.value = args[++i];
            } else {
                parsed.error = QStringLiteral("option %1 needs a value").arg(name);
                return parsed;
            }
        } else if (inlineValue) {
            parsed.error = QStringLiteral("option %1 takes no value").arg(name);
            return parsed;
        }
        parsed.options.push_back(std::move(option));
    }
    return parsed;
}

void PrintLine(std::FILE* out, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), out);
    std::fputc('\n', out);
    // Flushed line by line, so that lines sent to stdout and stderr keep their order when both go
    // to the same place.
    std::fflush(out);
}

QString VersionText()
{
    return QStringLiteral("selfplay-tool " SELFPLAY_VERSION);
}

QString DurationText(int64_t ms)
{
    // The sign is taken off first, because the remainders of a negative number would be negative
    // in every part. -1500 gives "-0:01.500".
    const QString sign = ms < 0 ? QStringLiteral("-") : QString();
    ms = ms < 0 ? -ms : ms;
    const int64_t seconds = ms / 1000;
    const QString rest =
        QStringLiteral("%1.%2").arg(seconds % 60, 2, 10, QLatin1Char('0')).arg(ms % 1000, 3, 10, QLatin1Char('0'));
    if (seconds < 3600)
        return sign + QStringLiteral("%1:%2").arg(seconds / 60).arg(rest);
    // 3725042 ms is 3725 whole seconds: 3725 / 3600 = 1 hour, 62 % 60 = 2 minutes and a rest of
    // "05.042", so "1:02:05.042".
    return sign +
           QStringLiteral("%1:%2:%3").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0')).arg(rest);
}

QString Count(int64_t n, const char* singular, const char* plural)
{
    // Zero takes the plural: "0 faults".
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? singular : plural));
}

// Units are decimal and change at ten thousand, not at one thousand: 9999 stays "9999 bytes",
// 10000 is "10.0 kB", 3400000 is "3400.0 kB" and 12345678 is "12.3 MB".
QString SizeText(int64_t bytes)
{
    if (bytes < 10000)
        return Count(bytes, "byte", "bytes");
    if (bytes < 10'000'000)
        return QStringLiteral("%1 kB").arg(static_cast<double>(bytes) / 1e3, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(static_cast<double>(bytes) / 1e6, 0, 'f', 1);
}

// Takes the error number rather than reading errno itself, so the caller must pick errno up before
// another call changes it. strerror answers in the locale's encoding, hence fromLocal8Bit.
QString SystemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The clock starts here, so the object belongs at the start of the work it times. The command name
// is kept as a pointer and must outlive the object; a string literal does.
Summary::Summary(const char* command) : command_(command), start_(std::chrono::steady_clock::now())
{}

void Summary::print(const QString& text) const
{
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    PrintLine(
        stderr,
        QStringLiteral("selfplay-tool %1: %2 in %3 s").arg(QLatin1String(command_), text).arg(took.count(), 0, 'f', 1));
}

int UsageError(const char* command, const QString& error)
{
    // Both texts go in through one arg call. With two calls in a row, a "%2" inside the first text
    // would be taken for a placeholder by the second.
    PrintLine(stderr, QStringLiteral("selfplay-tool %1: %2").arg(QLatin1String(command), error));
    PrintLine(stderr, QStringLiteral("Try 'selfplay-tool %1 --help'.").arg(QLatin1String(command)));
    return kUsage;
}

// Help that was asked for goes to stdout, unlike usage errors. No newline is added, so the text
// must bring its own.
void PrintHelp(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Help is answered first, then a parse error, then the count of positionals. After help the result
// is nullopt with kOk, so a caller must return exitCode on nullopt and not take it for a failure.
// Only the counts 0 and 1 are checked; with another number the command must check for itself.
std::optional<ParsedArgs> ParseCommand(const QStringList& argList, std::span<const OptionSpec> specs,
                                       const char* command, const char* help, int positionals, int& exitCode)
{
    ParsedArgs args = ParseArgs(argList, specs);
    exitCode = kOk;
    if (args.help) {
        PrintHelp(help);
        return std::nullopt;
    }
    if (!args.error.isEmpty()) {
        exitCode = UsageError(command, args.error);
        return std::nullopt;
    }
    if (positionals == 0 && !args.positionals.isEmpty()) {
        exitCode = UsageError(command, QStringLiteral("unexpected argument \"%1\"").arg(args.positionals[0]));
        return std::nullopt;
    }
    if (positionals == 1 && args.positionals.size() != 1) {
        exitCode = UsageError(command, QStringLiteral("give one recording file"));
        return std::nullopt;
    }
    return args;
}

std::optional<QString> OutputOption(const ParsedArgs& args, const char* command, const char* example, int& exitCode)
{
    // "-o" wins over "--output" wherever the two stand. An empty "-o" wins as well and then ends
    // in the usage error below. On success exitCode is left as it was.
    const auto output = args.value("-o") ? args.value("-o") : args.value("--output");
    if (!output || output->isEmpty()) {
        exitCode = UsageError(command, QStringLiteral("give the output file with -o %1").arg(QLatin1String(example)));
        return std::nullopt;
    }
    return output;
}

// Both limits are inclusive. The base is fixed at 10, so "010" is ten and "0x10" is refused; a
// number too big for 64 bits clears ok and is refused too.
std::optional<int64_t> ToInt(const QString& text, int64_t min, int64_t max)
{
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok, 10);
    if (!ok || v < min || v > max)
        return std::nullopt;
    return v;
}

std::optional<std::pair<int32_t, int32_t>> ToPair(const QString& text)
{
    // "5," splits into two parts, the second empty, and ToInt refuses it; "1,2,3" fails on the
    // count. Spaces around a number are accepted, as in "10, 20".
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 2)
        return std::nullopt;
    const auto x = ToInt(parts[0], INT32_MIN, INT32_MAX);
    const auto y = ToInt(parts[1], INT32_MIN, INT32_MAX);
    if (!x || !y)
        return std::nullopt;
    return std::pair{static_cast<int32_t>(*x), static_cast<int32_t>(*y)};
}

std::optional<int32_t> ToColorValue(const QString& text)
{
    QString hex = text.trimmed();
    if (hex.startsWith(QLatin1Char('#')))
        hex.remove(0, 1);
    bool ok = false;
    const uint rgb = hex.toUInt(&ok, 16);
    // The length is checked apart from the conversion, since a short form such as "FFF" is a valid
    // hex number as well.
    if (!ok || hex.size() != 6)
        return std::nullopt;
    const uint r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
    // Red ends up in the lowest byte: "#FF8000" has r = FF, g = 80, b = 00 and becomes 0x000080FF.
    return static_cast<int32_t>(b << 16 | g << 8 | r);
}

namespace {

// What the player's fixed texts mean, for readers of the tool's output.
QString Gloss(const QString& fixedText)
{
    static const QHash<QString, QString> glosses = {
        {QStringLiteral("高度无损解压缩出错"), QStringLiteral("zlib data of a lossless picture does not inflate")},
        {QStringLiteral("解压缩1出错"), QStringLiteral("run-length data expands beyond the picture")},
        {QStringLiteral("解压缩2失败"), QStringLiteral("a zlib chunk of the sound does not inflate")},
        {QStringLiteral("读取声音失败"), QStringLiteral("the sound could not be read")},
        {QStringLiteral("failed2"), QStringLiteral("the sound file could not be created")},
    };
    // A text without an entry gives an empty string, which showMessage takes to mean that there is
    // no gloss. The whole text must match, not a part of it.
    return glosses.value(fixedText);
}

} // namespace

void ToolMessages::showMessage(const std::string& utf8)
{
    const QString text = QString::fromStdString(utf8);
    const QString gloss = Gloss(text);
    const QString line = gloss.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(gloss, text);
    if (context_) {
        // print counts the message itself, hence the return before the count below; without it the
        // message would be counted and printed twice.
        print(*context_, line);
        return;
    }
    ++count_;
    PrintLine(out_, line);
}

// The fault brings its own offset, so the one from setContext plays no part here. The second
// wording is not used.
void ToolMessages::reportFault(int64_t offset, const std::string& english, const std::string&)
{
    print(offset, QString::fromStdString(english));
}

void ToolMessages::print(int64_t offset, const QString& text)
{
    ++count_;
    QString place;
    // A frame is named only together with its section; a frame set without one is left out. With
    // both set the line reads like "offset 120 (section 0, frame 3): text".
    if (section_)
        place = frame_ ? QStringLiteral(" (section %1, frame %2)").arg(*section_).arg(*frame_)
                       : QStringLiteral(" (section %1)").arg(*section_);
    PrintLine(out_, QStringLiteral("offset %1%2: %3").arg(offset).arg(place, text));
}

namespace {

int TerminalColumns()
{
    winsize size{};
    // Asks about stderr, where the bar is drawn, so redirecting stdout does not matter. A terminal
    // may answer with a width of 0; that falls back to 80 like a failed call.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// The line a bar draws in a terminal of `columns` columns, never wider (the
// last column stays free: some terminals wrap on it): the label, the bar,
// the percentage and the time left. The bar shrinks first, down to nothing;
// then the label is cut, and last the time left.
QString ProgressLine(const QString& label, int permille, const QString& timeLeft, int columns)
{
    constexpr int kMaxBar = 40;
    constexpr int kMinBar = 10;
    // The percentage is padded to three places, so the tail keeps its width from 0 to 100 and the
    // bar does not shift.
    const QString tail = QStringLiteral(" %1%").arg(permille / 10, 3) +
                         (timeLeft.isEmpty() ? QString() : QStringLiteral(" ") + timeLeft);
    const int room = columns - 1;
    const int barRoom = room - static_cast<int>(label.size()) - static_cast<int>(tail.size()) - 3; // " [" and "]"
    if (barRoom >= kMinBar) {
        // With 40 columns, a label of 7 and a tail of 15, room is 39 and the bar gets 39 - 7 - 15
        // - 3 = 14 places; at 425 permille 425 * 14 / 1000 = 5 of them are filled. With 80 columns
        // barRoom would be 54, cut to 40.
        const int width = std::min(kMaxBar, barRoom);
        const int filled = permille * width / 1000;
        return QStringLiteral("%1 [%2%3]%4")
            .arg(label, QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char(' ')), tail);
    }
    const qsizetype labelRoom = room - tail.size();
    if (labelRoom > 0)
        return label.left(labelRoom) + tail;
    // The tail alone fills the line or more. The floor of 0 matters because left with a negative
    // count returns the whole text.
    return tail.trimmed().left(std::max(0, room));
}

} // namespace

// The total is held at 1 or more because draw divides by it. Nothing is drawn until the first
// step, but the clock for the time left already runs, and setTotal does not restart it.
ProgressBar::ProgressBar(const QString& label, int64_t total)
    : label_(label),
      total_(std::max<int64_t>(total, 1)),
      active_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now())
{}

// Takes the bar off the line also when the caller leaves early, so that later output does not
// start behind it.
ProgressBar::~ProgressBar()
{
    finish();
}

void ProgressBar::setTotal(int64_t total)
{
    total_ = std::max<int64_t>(total, 1);
    // -1 equals no real permille, so the comparison in draw cannot skip the next drawing.
    lastPermille_ = -1;
    draw();
}

void ProgressBar::set(int64_t done)
{
    // The clamp keeps the permille between 0 and 1000; beyond that the bar's filled or empty part
    // would get a negative length.
    done_ = std::clamp<int64_t>(done, 0, total_);
    draw();
}

void ProgressBar::setLabel(const QString& label)
{
    label_ = label;
    lastPermille_ = -1;
    draw();
}

void ProgressBar::finish()
{
    // lastPermille_ is 0 or more only while a bar stands on the line, so a second call writes
    // nothing. The sequence goes back to the first column and erases to the end of the line.
    if (active_ && lastPermille_ >= 0) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    lastPermille_ = -1;
}

void ProgressBar::draw()
{
    if (!active_)
        return;
    const int permille = static_cast<int>(done_ * 1000 / total_);
    // The time left, from the pace so far, once there is a second of it.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    int64_t secondsLeft = -1;
    if (done_ > 0 && done_ < total_ && elapsed.count() >= 1.0)
        secondsLeft = static_cast<int64_t>(
            elapsed.count() * static_cast<double>(total_ - done_) / static_cast<double>(done_) + 0.999);
    const int columns = TerminalColumns();
    // set may be called for very small steps; the line is written again only when something
    // visible has changed. The width is part of the test, so a resized terminal gets a new line
    // even at the same percentage.
    if (permille == lastPermille_ && columns == lastColumns_ && secondsLeft == lastSecondsLeft_)
        return;
    lastPermille_ = permille;
    lastColumns_ = columns;
    lastSecondsLeft_ = secondsLeft;
    const QString timeLeft =
        secondsLeft < 0
            ? QString()
            : QStringLiteral("%1:%2 left").arg(secondsLeft / 60).arg(secondsLeft % 60, 2, 10, QLatin1Char('0'));
    // The carriage return draws over the old line, and the erase sequence behind the text removes
    // what a longer earlier line left. There is no newline, so the cursor stays on the line for
    // the next step.
    const QByteArray line =
        (QStringLiteral("\r") + ProgressLine(label_, permille, timeLeft, columns) + QStringLiteral("\033[K")).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
}

bool OpenRecording(const QString& path, Recording& recording, MessageSink& messages)
{
    recording.path = path;
    std::string why;
    recording.file = FileStream::open(path.toStdString(), &why);
    if (!recording.file) {
        PrintLine(stderr, QStringLiteral("cannot open %1: %2").arg(path, QString::fromStdString(why)));
        return false;
    }
    const bool read = ReadContainer(*recording.file, recording.layout, messages);
    // Runs even when ReadContainer has failed, so that its report is not lost; that is why the
    // result is held in a variable first.
    ReportTruncatedFile(*recording.file, recording.layout, messages);
    return read;
}

// Needs a recording that OpenRecording has opened: the file is read here through recording.file,
// with the bounds from the layout.
bool LoadSection(Recording& recording, int index, SectionData& section, MessageSink& messages)
{
    const int count = static_cast<int>(recording.layout.sections.size());
    // Checked before the cast below, which would turn a negative index into a huge one.
    if (index < 0 || index >= count) {
        PrintLine(stderr, QStringLiteral("%1 has no section %2 (it has %3, numbered from 0)")
                              .arg(recording.path)
                              .arg(index)
                              .arg(count));
        return false;
    }
    const SectionEntry& e = recording.layout.sections[static_cast<std::size_t>(index)];
    return ReadSection(*recording.file, e.start, e.end, section, messages);
}

// Tests the upper end only, so index must be 0 or more, as SectionOption delivers it.
bool SectionInRange(const Recording& recording, int index, const char* command, int& exitCode)
{
    const int count = static_cast<int>(recording.layout.sections.size());
    if (index < count)
        return true;
    exitCode = UsageError(
        command,
        QStringLiteral("%1 has no section %2: its sections are 0 to %3").arg(recording.path).arg(index).arg(count - 1));
    return false;
}

std::optional<int> SectionOption(const ParsedArgs& args, const char* command, int& exitCode)
{
    const auto text = args.value("--section");
    if (!text)
        return 0;
    // Checked against the general limit only, as no recording is at hand here; SectionInRange does
    // the check against the sections a file really has.
    const auto n = ToInt(*text, 0, kMaxSections - 1);
    if (!n) {
        exitCode =
            UsageError(command, QStringLiteral("--section wants a section number from 0, not \"%1\"").arg(*text));
        return std::nullopt;
    }
    return static_cast<int>(*n);
}

void TrackHead::add(const uint8_t* data, std::size_t n)
{
    // The header and every chunk before the samples lie in the first bytes.
    constexpr std::size_t kHeadBytes = 64 * 1024;
    // The inner min keeps the unsigned subtraction from wrapping below zero. With 60000 bytes held
    // and 10000 coming, 65536 - 60000 = 5536 are kept, while length still grows by the full 10000.
    const std::size_t keep = std::min(n, kHeadBytes - std::min(kHeadBytes, head.size()));
    head.insert(head.end(), data, data + keep);
    length += static_cast<int64_t>(n);
}

std::optional<TrackHead> ReadTrackHead(Stream& file, const SectionData& section, MessageSink& messages,
                                       SoundProgress* progress)
{
    if (!section.hasSound())
        return std::nullopt;
    file.setWindow(section.soundBlockStart, section.soundBlockEnd());
    file.seek(section.soundBlockStart);
    TrackHead track;
    TrackBound bound = TrackBoundOf(section);
    int64_t unused = 0;
    // Points at a local variable, so bound must not be used after this function returns. The count
    // stays 0 unless the extraction sets it.
    bound.unusedBytes = &unused;
    bound.unpackPastCut = true;
    const int32_t result = ExtractSoundTo(
        file, section.settings.soundMode,
        [&](const uint8_t* data, std::size_t n) {
            track.add(data, n);
            return true;
        },
        messages, progress, bound);
    // Cleared before the result is looked at, so that a failed unpack does not leave the window on
    // the caller's stream.
    file.clearWindow();
    if (result != 1)
        return std::nullopt;
    // Stored and zlib blocks end with their track: bytes behind it mean the
    // block was written in another mode, or its lengths were changed.
    if (unused > 0) {
        // A block of 5000 bytes with 200 unused is reported as unpacking from its first 4800. The
        // report does not make the call fail: the track is still returned.
        const int64_t block = section.soundBlockEnd() - section.soundBlockStart;
        messages.reportFault(section.soundBlockStart,
                             Format("sound block of %1 bytes unpacks (sound mode %2) from its first %3 bytes only: "
                                    "%4 bytes nothing reads",
                                    block, section.settings.soundMode, block - unused, unused),
                             "声音数据与其长度不符");
    }
    return track;
}

namespace {

// libsndfile reads the track through these: its first bytes as they are,
// zeros behind them (only the header is read), and the true length.
struct HeadFile {
    // Borrowed, so the track must outlive the sound handle that reads through it.
    const TrackHead* track;
    sf_count_t position = 0;
};

sf_count_t HeadLength(void* user)
{
    // The whole track's length, not the size of the kept head: with the latter a long track would
    // look cut off and its frame count could come out too small.
    return static_cast<HeadFile*>(user)->track->length;
}

sf_count_t HeadSeek(sf_count_t offset, int whence, void* user)
{
    auto* f = static_cast<HeadFile*>(user);
    // SEEK_SET, and whatever else is neither of the two, counts from 0. The result is held inside
    // the track, so HeadRead does not start from a negative position.
    const sf_count_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? f->track->length : 0;
    f->position = std::clamp<sf_count_t>(base + offset, 0, f->track->length);
    return f->position;
}

sf_count_t HeadRead(void* out, sf_count_t count, void* user)
{
    auto* f = static_cast<HeadFile*>(user);
    // With a track of 100000 bytes, a head of 65536, position 65000 and a count of 1000, n is 1000
    // and kept is 536; the other 464 bytes are zeros. At the end of the track n is 0.
    const sf_count_t n = std::clamp<sf_count_t>(f->track->length - f->position, 0, count);
    const sf_count_t kept = std::clamp<sf_count_t>(static_cast<sf_count_t>(f->track->head.size()) - f->position, 0, n);
    // Behind the head kept is 0 and the source address would lie outside the buffer, so the copy
    // must be skipped.
    if (kept > 0)
        std::memcpy(out, f->track->head.data() + f->position, static_cast<std::size_t>(kept));
    std::memset(static_cast<uint8_t*>(out) + kept, 0, static_cast<std::size_t>(n - kept));
    f->position += n;
    return n;
}

// Fills the write slot of SF_VIRTUAL_IO; the track is opened with SFM_READ, so there is nothing to
// write.
sf_count_t HeadWrite(const void*, sf_count_t, void*)
{
    return 0;
}

sf_count_t HeadTell(void* user)
{
    return static_cast<HeadFile*>(user)->position;
}

void DescribeCoding(int subtype, TrackFormat& format)
{
    struct Coding {
        int subtype;
        const char* name;
        int bits;
    };
    static constexpr Coding kCodings[] = {
        {SF_FORMAT_PCM_U8, "PCM", 8},          {SF_FORMAT_PCM_S8, "PCM", 8},        {SF_FORMAT_PCM_16, "PCM", 16},
        {SF_FORMAT_PCM_24, "PCM", 24},         {SF_FORMAT_PCM_32, "PCM", 32},       {SF_FORMAT_FLOAT, "float", 32},
        {SF_FORMAT_DOUBLE, "float", 64},       {SF_FORMAT_ULAW, "µ-law", 8},        {SF_FORMAT_ALAW, "A-law", 8},
        {SF_FORMAT_IMA_ADPCM, "IMA ADPCM", 4}, {SF_FORMAT_MS_ADPCM, "MS ADPCM", 4}, {SF_FORMAT_GSM610, "GSM 6.10", 0},
        {SF_FORMAT_G721_32, "G.721 ADPCM", 4},
    };
    for (const Coding& c : kCodings)
        if (c.subtype == subtype) {
            // The table holds UTF-8, which the "µ" of µ-law needs; read as Latin-1 it would come
            // out as two characters.
            format.coding = QString::fromUtf8(c.name);
            format.bits = c.bits;
            return;
        }
    // bits keeps its default of 0 here, so TrackFormatText prints no sample size. Subtype 0x60
    // reads "coding 0x0060".
    format.coding = QStringLiteral("coding 0x%1").arg(subtype, 4, 16, QLatin1Char('0'));
}

} // namespace

std::optional<TrackFormat> ReadTrackFormat(const TrackHead& track)
{
    HeadFile file{&track};
    SF_VIRTUAL_IO io{HeadLength, HeadSeek, HeadRead, HeadWrite, HeadTell};
    // Must be zeroed: libsndfile wants the format field to be 0 when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* sound = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!sound)
        return std::nullopt;
    // Opening has already filled info, so the handle can go at once, before file and io leave the
    // scope. No samples are decoded.
    sf_close(sound);
    TrackFormat format;
    format.rate = info.samplerate;
    format.channels = info.channels;
    format.frames = info.frames;
    // The mask strips the container type and the byte order, which share the format field with the
    // coding.
    DescribeCoding(info.format & SF_FORMAT_SUBMASK, format);
    return format;
}

QString TrackFormatText(const TrackFormat& f)
{
    const QString channels = f.channels == 1   ? QStringLiteral("mono")
                             : f.channels == 2 ? QStringLiteral("stereo")
                                               : Count(f.channels, "channel", "channels");
    // A coding with 0 bits, such as GSM 6.10, is named without a sample size.
    const QString coding = f.bits > 0 ? QStringLiteral("%1 %2-bit").arg(f.coding).arg(f.bits) : f.coding;
    return QStringLiteral("%1, %2 Hz, %3, %4").arg(coding).arg(f.rate).arg(channels, DurationText(f.durationMs()));
}

QString PictureModeName(int32_t mode)
{
    switch (mode) {
    case 0:
        return QStringLiteral("JPEG");
    case 1:
        return QStringLiteral("lossless, run-length");
    case 2:
        return QStringLiteral("lossless, run-length + zlib");
    default:
        // Modes above 2 share the name of mode 2; negative ones have a name of their own.
        return mode < 0 ? QStringLiteral("undefined (no payloads read)")
                        : QStringLiteral("lossless, run-length + zlib");
    }
}

QString SoundModeName(int32_t mode)
{
    switch (mode) {
    case 1:
        return QStringLiteral("stored");
    case 2:
        return QStringLiteral("zlib chunks");
    // Everything but 1 and 2 lands here, 0 and negative numbers included.
    default:
        return QStringLiteral("Huffman code");
    }
}

} // namespace cli
