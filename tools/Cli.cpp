#include "Cli.h"

#include <QHash>
#include <algorithm>
#include <unistd.h>

namespace cli {

bool ParsedArgs::has(const char* name) const
{
    return std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.name == QLatin1String(name); });
}

std::optional<QString> ParsedArgs::value(const char* name) const
{
    for (auto it = options.rbegin(); it != options.rend(); ++it)
        if (it->name == QLatin1String(name))
            return it->value;
    return std::nullopt;
}

ParsedArgs ParseArgs(const QStringList& args, std::span<const OptionSpec> specs)
{
    ParsedArgs parsed;
    bool onlyPositionals = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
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
    std::fflush(out);
}

int UsageError(const char* command, const QString& error)
{
    PrintLine(stderr, QStringLiteral("selfplay-tool %1: %2").arg(QLatin1String(command), error));
    PrintLine(stderr, QStringLiteral("Try 'selfplay-tool %1 --help'.").arg(QLatin1String(command)));
    return kUsage;
}

void PrintHelp(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

std::optional<ParsedArgs> ParseCommand(const QStringList& argList, std::span<const OptionSpec> specs, const char* command,
                                       const char* help, int positionals, int& exitCode)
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
    const auto output = args.value("-o") ? args.value("-o") : args.value("--output");
    if (!output || output->isEmpty()) {
        exitCode = UsageError(command, QStringLiteral("give the output file with -o %1").arg(QLatin1String(example)));
        return std::nullopt;
    }
    return output;
}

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
    if (!ok || hex.size() != 6)
        return std::nullopt;
    const uint r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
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
    return glosses.value(fixedText);
}

} // namespace

void ToolMessages::showMessage(const std::string& utf8)
{
    ++count_;
    const QString text = QString::fromStdString(utf8);
    const QString gloss = Gloss(text);
    const QString line = gloss.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(gloss, text);
    PrintLine(out_, context_ ? QStringLiteral("offset %1: %2").arg(*context_).arg(line) : line);
}

void ToolMessages::reportFault(int64_t offset, const std::string& english, const std::string&)
{
    ++count_;
    PrintLine(out_, QStringLiteral("offset %1: %2").arg(offset).arg(QString::fromStdString(english)));
}

ProgressBar::ProgressBar(const QString& label, int64_t total)
    : label_(label), total_(std::max<int64_t>(total, 1)), active_(isatty(STDERR_FILENO) == 1)
{
}

ProgressBar::~ProgressBar()
{
    finish();
}

void ProgressBar::setTotal(int64_t total)
{
    total_ = std::max<int64_t>(total, 1);
    lastPermille_ = -1;
    draw();
}

void ProgressBar::set(int64_t done)
{
    done_ = std::clamp<int64_t>(done, 0, total_);
    draw();
}

void ProgressBar::finish()
{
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
    if (permille == lastPermille_)
        return;
    lastPermille_ = permille;
    constexpr int kWidth = 40;
    const int filled = permille * kWidth / 1000;
    const QString bar = QString(filled, QLatin1Char('#')) + QString(kWidth - filled, QLatin1Char(' '));
    QString text = QStringLiteral("\r%1 [%2] %3%").arg(label_, bar).arg(permille / 10);
    if (!detail_.isEmpty())
        text += QStringLiteral(" ") + detail_ + QStringLiteral("\033[K");
    const QByteArray line = text.toUtf8();
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
}

bool OpenRecording(const QString& path, Recording& recording, MessageSink& messages)
{
    recording.path = path;
    recording.file = FileStream::open(path.toStdString());
    if (!recording.file) {
        PrintLine(stderr, QStringLiteral("cannot open %1").arg(path));
        return false;
    }
    return ReadContainer(*recording.file, recording.layout, messages);
}

bool LoadSection(Recording& recording, int index, SectionData& section, MessageSink& messages)
{
    const int count = static_cast<int>(recording.layout.sections.size());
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

bool SectionInRange(const Recording& recording, int index, const char* command, int& exitCode)
{
    const int count = static_cast<int>(recording.layout.sections.size());
    if (index < count)
        return true;
    exitCode = UsageError(command, QStringLiteral("%1 has no section %2: its sections are 0 to %3")
                                       .arg(recording.path).arg(index).arg(count - 1));
    return false;
}

std::optional<int> SectionOption(const ParsedArgs& args, const char* command, int& exitCode)
{
    const auto text = args.value("--section");
    if (!text)
        return 0;
    const auto n = ToInt(*text, 0, kMaxSections - 1);
    if (!n) {
        exitCode = UsageError(command, QStringLiteral("--section wants a section number from 0, not \"%1\"").arg(*text));
        return std::nullopt;
    }
    return static_cast<int>(*n);
}

std::optional<int64_t> TrackLength(Stream& file, const SectionData& section, MessageSink& messages,
                                   SoundProgress* progress)
{
    if (!section.hasSound())
        return std::nullopt;
    file.setWindow(section.soundBlockStart, section.soundBlockEnd());
    file.seek(section.soundBlockStart);
    int64_t length = 0;
    const int32_t result = ExtractSoundTo(
        file, section.settings.soundMode,
        [&](const uint8_t*, std::size_t n) {
            length += static_cast<int64_t>(n);
            return true;
        },
        messages, progress);
    file.clearWindow();
    if (result != 1)
        return std::nullopt;
    return length;
}

QString PictureModeName(int32_t mode)
{
    switch (mode) {
    case 0: return QStringLiteral("JPEG");
    case 1: return QStringLiteral("lossless, run-length");
    case 2: return QStringLiteral("lossless, run-length + zlib");
    default: return mode < 0 ? QStringLiteral("undefined (no payloads read)") : QStringLiteral("lossless, run-length + zlib");
    }
}

QString SoundModeName(int32_t mode)
{
    switch (mode) {
    case 1: return QStringLiteral("stored");
    case 2: return QStringLiteral("zlib chunks");
    default: return QStringLiteral("Huffman code");
    }
}

} // namespace cli
