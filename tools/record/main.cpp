// SPDX-License-Identifier: GPL-3.0-or-later
// selfplay-record: records the X11 screen into a selfplay recording.
#include "../Cli.h"

#include "container/Gbk.h"
#include "record/Recorder.h"
#include "record/SoundCapture.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns a command line into RecordOptions, hands them to Record() and tells the user how the
// recording went. main checks the arguments first, so a bad value ends with the usage code before
// Record() is called. The signal handlers only touch two atomics, which are passed to Record()
// along with a callback that draws the progress line and announces pauses. After Record() returns,
// its result decides between an error message and a summary, and the exit code follows from that.
constexpr char kHelp[] = "Usage: selfplay-record -o OUT [OPTIONS]\n"
                         "\n"
                         "Records the X11 screen into a selfplay recording until Ctrl-C, SIGTERM or\n"
                         "SIGHUP: the pictures (only the rectangles that changed), the cursor, the\n"
                         "clicks and the sound. OUT is written as the recording goes on and is a\n"
                         "whole recording when selfplay-record ends, also when it ends by a full\n"
                         "disk or a lost X server ('selfplay-tool repair' mends one cut off by a\n"
                         "crash). To end a recorder started in the background from a script, send\n"
                         "SIGTERM (kill PID): a background job ignores SIGINT, and so does the\n"
                         "recorder then. SIGUSR1 or the --pause-key pauses and resumes; each resume\n"
                         "starts a new section of the recording.\n"
                         "\n"
                         "  -o OUT                 the recording to write (.selfplay is added to a\n"
                         "                         name without extension when there is no --player)\n"
                         "  -y, --overwrite        replace OUT when it exists\n"
                         "  --area X,Y,W,H         record this part of the screen (default: all of it)\n"
                         "  --window ID            record this window (its ID as xwininfo or xdotool\n"
                         "                         give it, decimal or 0x hex): the part of the screen\n"
                         "                         it covers, following it when it moves; its size\n"
                         "                         stays as at the start, and what covers it is recorded\n"
                         "  --fps N                frames a second, 1 to 50 (default 10)\n"
                         "  --index-spacing N      a key frame (seek point) every N frames (default 100)\n"
                         "  --caption TEXT         caption drawn on the picture (at most 40 GBK bytes)\n"
                         "  --section NAME         the next section's name (at most 51 GBK bytes);\n"
                         "                         give it once a section, in order (default: its\n"
                         "                         number, \"第1节\", \"第2节\", ...)\n"
                         "  --pause-key KEY        pause and resume with this key, held for the\n"
                         "                         recorder wherever the focus is: F1 ... F24, Pause,\n"
                         "                         Scroll_Lock, Print, Insert, a letter or digit,\n"
                         "                         after ctrl+, shift+, alt+, super+ (e.g. ctrl+F9)\n"
                         "  --player PATH          put this executable in front (the result is made\n"
                         "                         executable: a self-playing recording)\n"
                         "  --no-sound             record without sound\n"
                         "  --audio DEVICE         the capture device (default: the system's default)\n"
                         "  --rate HZ              sound samples a second (default 22050), mono\n"
                         "  --list-audio           list the capture devices and end\n"
                         "  --display NAME         the X display (default: $DISPLAY)\n"
                         "  -V, --version          print the version\n"
                         "\n"
                         "The sound is laid on the frame clock as it is captured: each buffer where\n"
                         "it was heard, silence in front while the capture starts, the drift of the\n"
                         "sound card's clock made good a sample at a time. It is kept in hidden\n"
                         "files beside OUT while recording (.OUT.sound, .OUT.soundmap) and put into\n"
                         "OUT at the end, cut or lengthened with silence to the pictures' length.\n"
                         "On a terminal a line shows the recording time, frames, size and the frames\n"
                         "taken late (a late frame repeats the picture before; the clock never slips).\n"
                         "\n"
                         "Examples:\n"
                         "  selfplay-record -o lesson.selfplay\n"
                         "  selfplay-record --area 0,0,1280,720 --fps 5 --no-sound -o part1\n"
                         "  selfplay-record --window $(xdotool selectwindow) -o dialog\n"
                         "  selfplay-record --player /usr/bin/selfplay -o lesson\n"
                         "  selfplay-record --pause-key F9 --section Intro --section Demo -o lesson\n"
                         "  kill -USR1 $(pidof selfplay-record)     (pause; again to resume)\n"
                         "  kill $(pidof selfplay-record)           (end the recording: SIGTERM)\n"
                         "\n"
                         "Exit codes: 0 ok, 1 the recording could not be made or ended by a fault\n"
                         "(what was recorded is kept), 2 usage.\n";

// The flag tells whether an option takes a value: those read as text or numbers carry true, the
// plain switches false. An option needs an entry here as well as its handling in main. Help has no
// entry, since the parser reports it through args.help.
constexpr cli::OptionSpec kOptions[] = {
    {"-o", true},          {"--output", true},        {"-y", false},         {"--overwrite", false},
    {"--area", true},      {"--window", true},        {"--fps", true},       {"--caption", true},
    {"--name", true},      {"--section", true},       {"--pause-key", true}, {"--player", true},
    {"--no-sound", false}, {"--audio", true},         {"--rate", true},      {"--list-audio", false},
    {"--display", true},   {"--index-spacing", true}, {"-V", false},         {"--version", false},
};

// Set by the stop handler and handed to Record(). Nothing here sets it back to false, so a second
// Ctrl-C changes nothing.
std::atomic<bool> stopRequested{false};
// A counter and not a flag, so that a pause and a resume in quick succession stay two requests.
// Signals of the same kind that arrive while one is still pending are merged by the system and
// count once.
std::atomic<int> pauseRequests{0};

extern "C" void OnStopSignal(int)
{
    // A lock-free atomic store is among the few things a signal handler may do. Printing,
    // allocating or closing the recording here could interrupt the same work half done in the main
    // program.
    stopRequested.store(true);
}

extern "C" void OnPauseSignal(int)
{
    pauseRequests.fetch_add(1);
}

// Unlike the stop signals, this one is caught even when the caller had it ignored. Without a
// handler SIGUSR1 would end the process, its default action.
void CatchPauseSignal()
{
    struct sigaction action {};
    action.sa_handler = OnPauseSignal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by a pause are restarted where the system allows it, so pausing
    // does not show up as a failed read or write with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
}

// Ctrl-C, SIGTERM and SIGHUP end the recording (a signal ignored by the
// caller, as a shell ignores SIGINT for a background job, stays ignored).
void CatchStopSignals()
{
    // The flags stay zero, without the SA_RESTART of the pause signal: a blocking call interrupted
    // by a stop signal can return early instead of waiting on.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // With a null new action sigaction only reads the present one, so an ignored signal is
        // recognised without being changed.
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}

// Messages go to stderr, which keeps them apart from the device names that --list-audio puts on
// stdout.
void Print(const QString& text)
{
    cli::PrintLine(stderr, QStringLiteral("selfplay-record: %1").arg(text));
}

// Returns the exit code, so that a check in main can report and leave in one statement.
int Usage(const QString& error)
{
    Print(error);
    cli::PrintLine(stderr, QStringLiteral("Try 'selfplay-record --help'."));
    return cli::kUsage;
}

// A text for a GBK field of maxBytes bytes; nullopt when GBK lacks a character or it is too long.
std::optional<std::string> GbkField(const QString& text, std::size_t maxBytes, const char* option, QString& error)
{
    const std::string utf8 = text.toStdString();
    const std::string gbk = unicodeToGbk(utf8);
    // The text is converted to GBK and back; a character that GBK lacks does not survive the round
    // trip, and the comparison shows it. This comes before the length check, since the length of a
    // damaged text means nothing.
    if (gbkToUnicode(gbk) != utf8) {
        error =
            QStringLiteral("%1 has characters that GBK, the recording's text code, lacks").arg(QLatin1String(option));
        return std::nullopt;
    }
    // The limit counts bytes, not characters: GBK takes one byte for an ASCII character and two
    // for a Chinese one, so a field of 40 bytes holds 40 letters or 20 Chinese characters.
    if (gbk.size() > maxBytes) {
        error = QStringLiteral("%1 is %2 bytes in GBK; the field holds %3")
                    .arg(QLatin1String(option))
                    .arg(gbk.size())
                    .arg(maxBytes);
        return std::nullopt;
    }
    return gbk;
}

// Reads "X,Y,W,H": "0,0,1280,720" gives Rect{0, 0, 1280, 720}, while three parts or a part that is
// no number give nullopt. Whether the area lies on the screen is not looked at here.
std::optional<Rect> AreaOf(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        // X and Y may be 0, W and H must be at least 1, so "0,0,0,720" is refused as an empty
        // area. The upper bound also keeps the cast to int below from losing anything.
        const auto n = cli::ToInt(parts[i], i < 2 ? 0 : 1, 32767);
        if (!n)
            return std::nullopt;
        v[i] = static_cast<int>(*n);
    }
    return Rect{v[0], v[1], v[2], v[3]};
}

int ListAudio()
{
    std::string error;
    const std::vector<std::string> names = SoundCapture::devices(error);
    // The error text decides over failure, not the empty list: a system without listed devices
    // still ends with the ok code.
    if (!error.empty()) {
        Print(QString::fromStdString(error));
        return cli::kFaulty;
    }
    if (names.empty())
        std::puts("no capture devices (the default device may still work)");
    for (const std::string& name : names)
        std::puts(name.c_str());
    return cli::kOk;
}

// The progress line, redrawn in place on a terminal.
void ShowStatus(const RecordStatus& s, const QString& pauseKey)
{
    const QString resume = pauseKey.isEmpty() ? QStringLiteral("SIGUSR1") : pauseKey;
    // The carriage return goes back to the start of the line and the escape code at the end erases
    // what a longer line before left behind. There is no newline, so the next call overwrites this
    // one. Until a section is counted the line shows section 1 and not 0.
    const QString line =
        QStringLiteral("\r%1  %2  %3  %4 late  section %5%6\x1b[K")
            .arg(cli::DurationText(s.elapsedMs), cli::Count(s.frames, "frame", "frames"), cli::SizeText(s.bytes))
            .arg(s.late)
            .arg(std::max(1, s.sections))
            .arg(s.paused ? QStringLiteral("  PAUSED (%1 resumes, Ctrl-C ends)").arg(resume)
                          : QStringLiteral("  (Ctrl-C ends)"));
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv)
{
    // No Qt application object exists in this program, so the arguments are decoded from the
    // locale's encoding by hand, leaving out the program name.
    QStringList argList;
    for (int i = 1; i < argc; ++i)
        argList << QString::fromLocal8Bit(argv[i]);
    const cli::ParsedArgs args = cli::ParseArgs(argList, kOptions);
    // Help is looked at before the parse error, so it wins when both are set.
    if (args.help) {
        cli::PrintHelp(kHelp);
        return cli::kOk;
    }
    if (!args.error.isEmpty())
        return Usage(args.error);
    if (args.has("-V") || args.has("--version")) {
        // The shared version text carries the other tool's name, which is exchanged for this
        // one's.
        std::printf("%s\n", cli::VersionText()
                                .replace(QLatin1String("selfplay-tool"), QLatin1String("selfplay-record"))
                                .toLocal8Bit()
                                .constData());
        return cli::kOk;
    }
    // Answered before the output file is asked for, so listing devices works without -o.
    if (args.has("--list-audio"))
        return ListAudio();
    if (!args.positionals.isEmpty())
        return Usage(QStringLiteral("unexpected argument \"%1\"").arg(args.positionals[0]));

    RecordOptions options;
    // When both spellings are given, -o wins over --output. With neither, the empty string is
    // caught by the next check.
    QString output = args.value("-o").value_or(args.value("--output").value_or(QString()));
    if (output.isEmpty())
        return Usage(QStringLiteral("give the output file with -o OUT"));
    const auto player = args.value("--player");
    // Done before the checks for an existing file, so that they look at the name really written:
    // "lesson" becomes "lesson.selfplay", while "lesson.1" already has a suffix and stays. With a
    // player in front the name is left as typed.
    if (!player && QFileInfo(output).suffix().isEmpty())
        output += QLatin1String(".selfplay");
    if (QFileInfo::exists(output) && !args.has("-y") && !args.has("--overwrite"))
        return Usage(QStringLiteral("%1 exists; give -y to replace it").arg(output));
    // An existing folder gets this far only with -y, which replaces files but must not be applied
    // to a folder.
    if (QFileInfo(output).isDir())
        return Usage(QStringLiteral("%1 is a folder").arg(output));
    options.output = output.toStdString();

    QString error;
    if (const auto window = args.value("--window")) {
        if (args.has("--area"))
            return Usage(QStringLiteral("give --area or --window, not both"));
        bool ok = false;
        // The prefix picks the base and is cut off before the conversion: "0x1e00007" is read as
        // "1e00007" in base 16 and gives 31457287, the same ID as that number typed in decimal.
        const uint id = window->startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? window->mid(2).toUInt(&ok, 16)
                                                                                     : window->toUInt(&ok, 10);
        // ok is false for stray characters and for values too large for the type. ID 0 is X's None
        // and names no window.
        if (!ok || id == 0)
            return Usage(
                QStringLiteral("--window wants a window ID such as 0x1e00007 or 31457287, not \"%1\"").arg(*window));
        options.window = id;
    }
    if (const auto area = args.value("--area")) {
        options.area = AreaOf(*area);
        if (!options.area)
            return Usage(QStringLiteral("--area wants X,Y,W,H (W and H at least 1), not \"%1\"").arg(*area));
    }
    // Returns true also when the option was not given, and then leaves the default in place. On
    // false the message is already in error, ready for Usage().
    const auto number = [&](const char* option, int64_t min, int64_t max, int& into) {
        if (const auto text = args.value(option)) {
            const auto n = cli::ToInt(*text, min, max);
            if (!n) {
                error = QStringLiteral("%1 wants a number from %2 to %3, not \"%4\"")
                            .arg(QLatin1String(option))
                            .arg(min)
                            .arg(max)
                            .arg(*text);
                return false;
            }
            into = static_cast<int>(*n);
        }
        return true;
    };
    // The chain stops at the first bad number, so error describes that one: --fps 60 is answered
    // with a range from 1 to 50.
    if (!number("--fps", 1, 50, options.fps) || !number("--index-spacing", 1, 100000, options.indexSpacing) ||
        !number("--rate", 8000, 48000, options.sampleRate))
        return Usage(error);
    if (const auto caption = args.value("--caption")) {
        const auto gbk = GbkField(*caption, 40, "--caption", error);
        if (!gbk)
            return Usage(error);
        options.caption = *gbk;
    }
    // --name is the first section's name (as before there were sections).
    for (const cli::Option& option : args.options) {
        // The list is walked in place of asking args.value(), because the option may be repeated
        // and its order counts: --section Intro --section Demo gives the names Intro and Demo for
        // the first and second section.
        if (option.name != QLatin1String("--section") && option.name != QLatin1String("--name"))
            continue;
        const auto gbk =
            GbkField(option.value, 51, option.name == QLatin1String("--name") ? "--name" : "--section", error);
        if (!gbk)
            return Usage(error);
        options.sectionNames.push_back(*gbk);
    }
    if (const auto key = args.value("--pause-key")) {
        options.pauseKey = ParseKeyName(key->toStdString());
        if (!options.pauseKey)
            return Usage(QStringLiteral("--pause-key does not know the key \"%1\"; give F1 ... F24, Pause, "
                                        "Scroll_Lock, Print, Insert, a letter or digit, with ctrl+, shift+, alt+ or "
                                        "super+ in front")
                             .arg(*key));
        // The name is kept as typed, so that the status line and the pause message show the key in
        // the user's own spelling.
        options.pauseKeyName = key->toStdString();
    }
    options.sound = !args.has("--no-sound");
    options.audioDevice = args.value("--audio").value_or(QString()).toStdString();
    // This string is a local of main because a pointer into it is handed on below. It has to stay
    // alive and unchanged until Record() has returned.
    const std::string display = args.value("--display").value_or(QString()).toStdString();
    if (!display.empty())
        options.display = display.c_str();
    // The player is read whole before recording starts, so a wrong path is reported at once and
    // not after a long session.
    if (player) {
        QFile file(*player);
        if (!file.open(QIODevice::ReadOnly))
            return Usage(QStringLiteral("cannot read the player %1: %2").arg(*player, file.errorString()));
        const QByteArray bytes = file.readAll();
        options.prefix.assign(bytes.begin(), bytes.end());
    }

    // Only a notice, and only when no display was named: the recording goes on.
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland && !options.display)
        Print(QStringLiteral("this is a Wayland session: through XWayland only the windows of X11 programs are "
                             "recorded, the rest of the screen is black"));
    // Installed after the last argument check: up to here Ctrl-C simply ends the program, from
    // here on it only sets the flag given to Record(). Both handlers must be in place before
    // Record() starts.
    CatchStopSignals();
    CatchPauseSignal();
    // A lost X server or a closed pipe is an error to handle, not a death:
    // the recording still has to be ended.
    std::signal(SIGPIPE, SIG_IGN);
    // Decides whether the progress line and its escape codes are written. With stderr sent to a
    // file, only whole lines arrive there.
    const bool terminal = isatty(STDERR_FILENO) != 0;
    const QString pauseKey = QString::fromStdString(options.pauseKeyName);
    // Remembers the last state across calls of the callback, which captures it by reference, so a
    // pause or resume is announced once and not with each status.
    bool wasPaused = false;
    const RecordResult result = Record(
        options, stopRequested,
        [&](const RecordStatus& s) {
            if (s.paused != wasPaused) {
                // Said in a line of its own, terminal or not.
                wasPaused = s.paused;
                // Clears the progress line first; otherwise its tail would stand behind a shorter
                // message.
                if (terminal)
                    std::fputs("\r\x1b[K", stderr);
                Print(s.paused ? QStringLiteral("paused after section %1; %2 resumes")
                                     .arg(s.sections)
                                     .arg(pauseKey.isEmpty() ? QStringLiteral("SIGUSR1")
                                                             : QStringLiteral("%1 or SIGUSR1").arg(pauseKey))
                               : QStringLiteral("resumed: section %1").arg(s.sections));
            }
            if (terminal)
                ShowStatus(s, pauseKey);
        },
        &pauseRequests);
    // Wipes the last progress line, so the closing messages begin on an empty line.
    if (terminal && result.started)
        std::fputs("\r\x1b[K", stderr);
    // Printed before the result is judged, so the notes are seen also when the recording failed.
    for (const std::string& note : result.notes)
        Print(QString::fromStdString(note));
    if (!result.started) {
        Print(QString::fromStdString(result.error));
        return cli::kFaulty;
    }
    // A recording that did start but came back with an error gets no summary and is not made
    // executable.
    if (!result.error.empty()) {
        Print(QString::fromStdString(result.error));
        return cli::kFaulty;
    }
    // Reached only without an error, but before endedBy is looked at, so a recording with a player
    // that ended early is made executable too.
    if (player)
        chmod(options.output.c_str(), 0755);
    const Rect& a = result.area;
    // The duration is the number of frames times the frame interval: 600 frames of 100 ms are
    // 60000 ms. The count is widened to 64 bits before the multiplication, so a long recording
    // does not overflow int.
    QString summary = QStringLiteral("wrote %1: %2x%3 at %4,%5, %6 (%7 late) of %8 ms, %9")
                          .arg(output)
                          .arg(a.w)
                          .arg(a.h)
                          .arg(a.x)
                          .arg(a.y)
                          .arg(cli::Count(result.frames, "frame", "frames"))
                          .arg(result.late)
                          .arg(result.frameInterval)
                          .arg(cli::DurationText(int64_t{result.frames} * result.frameInterval));
    summary += QStringLiteral(", %1, %2, %3")
                   .arg(cli::Count(result.sections, "section", "sections"),
                        cli::Count(result.clicks, "click", "clicks"), cli::SizeText(result.bytes));
    // The wording carries the sign, hence the absolute value: a correction of -30 reads "shortened
    // by 30 ms", and one of 0 reads "lengthened by 0 ms".
    if (result.sound)
        summary += QStringLiteral("; sound %1 captured, %2 %3 ms to match the pictures")
                       .arg(cli::DurationText(result.soundCapturedMs),
                            QLatin1String(result.soundCorrectionMs >= 0 ? "lengthened by" : "shortened by"))
                       .arg(std::abs(result.soundCorrectionMs));
    Print(summary);
    if (result.sound)
        Print(QStringLiteral("sound on the frame clock: %1 ms of silence in front, %2 ms in gaps, %3 ms left out, "
                             "%4 samples repeated and %5 dropped against the sound card's clock")
                  .arg(result.soundFrontFilledMs)
                  .arg(result.soundGapsFilledMs)
                  .arg(result.soundLeftOutMs)
                  .arg(result.soundRepeated)
                  .arg(result.soundDropped));
    // Comes after the summary because a file was written, yet still gives the fault code, so that
    // a script notices the early end.
    if (!result.endedBy.empty()) {
        Print(QStringLiteral("the recording ended early: %1 (what was recorded is kept)")
                  .arg(QString::fromStdString(result.endedBy)));
        return cli::kFaulty;
    }
    return cli::kOk;
}
