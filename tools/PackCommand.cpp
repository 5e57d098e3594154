// SPDX-License-Identifier: GPL-3.0-or-later
#include "Cli.h"
#include "Writing.h"

#include "authoring/Writer.h"
#include "container/Gbk.h"
#include "export/HtmlPage.h"
#include "media/Icon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>

namespace {

// Builds a recording, or a web page that plays it, from folders of PNG frames and the options that
// describe each folder. RunPack drives it in a fixed order: MakePlans turns the options into one
// SectionPlan per --section, FrameFiles fills in each plan's frame list, the output name is
// checked against those inputs, and only then does writing begin. Both ways out, the plain output
// and WritePage, run the same loop of WriteSection calls on one RecordingWriter and then finish
// it. Usage errors travel back in an error string; faults in input files are thrown as InputFault
// and printed by RunPack; a stop signal is thrown as Interrupted and caught around the section
// loop.
constexpr char kHelp[] = "Usage: selfplay-tool pack --section DIR [SECTION OPTIONS] [--section DIR ...] [-y] -o OUT\n"
                         "                          [--player PATH]\n"
                         "\n"
                         "Makes a recording from folders of PNG frames, one folder per section; the\n"
                         "frames of a folder are taken in the natural order of their file names\n"
                         "(numbers compared as numbers: 1.png, 2.png, 10.png) and must all have the\n"
                         "size of the first. Each frame is stored as the rectangles that\n"
                         "changed since the frame before, with a key frame every --index-spacing\n"
                         "frames. Two or more sections get a section table (section names are only\n"
                         "kept there).\n"
                         "\n"
                         "Section options apply to the section of the last --section before them;\n"
                         "given before the first --section they apply to every section.\n"
                         "\n"
                         "  -o OUT                 the recording to write (.selfplay is added to a\n"
                         "                         name without extension when there is no --player);\n"
                         "                         OUT.html writes a self-playing page instead, the\n"
                         "                         same page as export FILE -o OUT.html of the\n"
                         "                         recording (not with --player)\n"
                         "  -y, --overwrite        replace OUT when it exists (never one of the inputs)\n"
                         "  --player PATH          put this executable in front (the result is made\n"
                         "                         executable: a self-playing recording)\n"
                         "  --section DIR          a folder of PNG frames; starts a section\n"
                         "\n"
                         "Section options:\n"
                         "  --name TEXT            section name (sections menu)\n"
                         "  --interval MS          frame interval, default 100\n"
                         "  --picture-mode 0|1|2|3 0 JPEG, 1 run-length, 2 and 3 run-length + zlib\n"
                         "                         (default 2; lossless modes keep 5-6-5 colour)\n"
                         "  --index-spacing N      a key frame (seek point) every N frames, default 100\n"
                         "  --sound WAV            the section's sound track\n"
                         "  --sound-mode 1|2|3     1 stored, 2 zlib chunks, 3 Huffman code (default 2)\n"
                         "  --cursor FILE.json     cursor track and clicks:\n"
                         "                         {\"positions\": [[x, y] or null, ...one per frame],\n"
                         "                          \"icon\": \"arrow\" | \"beam\" | \"file.ico\",\n"
                         "                          \"icons\": [{\"frame\": f, \"icon\": ...}, ...],\n"
                         "                          \"clicks\": [{\"frame\": f, \"x\": x, \"y\": y,\n"
                         "                                      \"kind\": 1 red | 2 yellow | 3 two red}]}\n"
                         "                         positions are the icon's top-left corner; missing\n"
                         "                         positions mean no cursor on those frames; more\n"
                         "                         positions than frames, a frame outside the section\n"
                         "                         or another kind are faults\n"
                         "  --caption TEXT         caption drawn on the picture (at most 40 GBK bytes;\n"
                         "                         texts with characters GBK lacks are refused)\n"
                         "  --caption-pos X,Y      caption position, default 10,10\n"
                         "  --caption-font NAME    caption font, default 宋体\n"
                         "  --caption-size PT      caption size in points, default 24\n"
                         "  --caption-color RRGGBB caption colour, default FF0000\n"
                         "  --caption-style LIST   comma-separated: bold, italic, underline, strikeout\n"
                         "  --title TEXT           window title (at most 23 GBK bytes)\n"
                         "  --back-color RRGGBB    window colour around the picture, default FFFFFF\n"
                         "  --loop                 play again from the start at the end\n"
                         "  --show-time            show the time label\n"
                         "  --no-fullscreen        start in a window, not full screen\n"
                         "  --window X,Y           place the window at X,Y (normal, not maximised)\n"
                         "  --border               a sizeable window border\n"
                         "  --show-clicks          draw the click marks\n"
                         "  --control-window       show the control window at start\n"
                         "  --progress             show the progress window while the sound unpacks\n"
                         "\n"
                         "OUT is written under a hidden name beside it and appears only when\n"
                         "complete; stopped by SIGINT, SIGTERM or SIGHUP, pack leaves nothing.\n"
                         "A line on stderr sums up what was written.\n"
                         "\n"
                         "Examples:\n"
                         "  selfplay-tool pack --section shots/ --sound talk.wav -o lesson.rec\n"
                         "  selfplay-tool pack --section shots/ --cursor mouse.json --show-clicks \\\n"
                         "      --player /usr/bin/selfplay -o lesson\n"
                         "  selfplay-tool pack --interval 200 --section part1/ --name Intro \\\n"
                         "      --section part2/ --name Demo -o lesson.rec\n"
                         "  selfplay-tool pack --section shots/ --sound talk.wav -o lesson.html\n"
                         "\n"
                         "Exit codes: 0 ok, 1 a fault in the input files, 2 usage (also an output\n"
                         "that is refused).\n";

// The name extension of recording files (the desktop's file type).
constexpr char kRecordingExtension[] = ".selfplay";

// The flag says whether the option takes a value. A new section option needs an entry here, a
// branch in ApplyOption and a line in the help; with no branch it would be accepted and change
// nothing.
constexpr cli::OptionSpec kOptions[] = {
    {"-o", true},
    {"--output", true},
    {"--player", true},
    {"--section", true},
    {"--name", true},
    {"--interval", true},
    {"--picture-mode", true},
    {"--index-spacing", true},
    {"--sound", true},
    {"--sound-mode", true},
    {"--cursor", true},
    {"--caption", true},
    {"--caption-pos", true},
    {"--caption-font", true},
    {"--caption-size", true},
    {"--caption-color", true},
    {"--caption-style", true},
    {"--title", true},
    {"--back-color", true},
    {"--loop", false},
    {"--show-time", false},
    {"--no-fullscreen", false},
    {"--window", true},
    {"--border", false},
    {"--show-clicks", false},
    {"--control-window", false},
    {"--progress", false},
    cli::kOverwriteOption,
    cli::kOverwriteLongOption,
};

// Everything one section is made from.
struct SectionPlan {
    // As typed after --section; FrameFiles resolves it and makes the frame paths absolute.
    QString dir;
    // Empty until RunPack calls FrameFiles, which throws rather than return an empty list.
    // WriteSection relies on that when it takes frames[0].
    QStringList frames; // the PNG files, in order
    // Filled in two stages: the options set names, settings and caption while the command line is
    // read, then WriteSection adds width, height, clicks and sound from the input files.
    SectionSpec sectionSpec;
    // Kept outside sectionSpec because it goes to the PictureRecorder, not to beginSection.
    int indexSpacing = 100;
    // Empty means no sound track. The file is opened in WriteSection, so a wrong path is an input
    // fault and not a usage error.
    QString soundPath;
    // Empty means that no cursor file is read and WriteSection leaves hasCursor and the click list
    // alone.
    QString cursorPath;
};

// Sets the defaults that the help text promises, so a change here needs the same change there.
// Fields not named here keep the initial values of their own types.
SectionPlan DefaultPlan()
{
    SectionPlan plan;
    plan.sectionSpec.header.frameInterval = 100;
    plan.sectionSpec.settings.pictureMode = 2;
    plan.sectionSpec.settings.soundMode = 2;
    HeaderExtras& x = plan.sectionSpec.extras;
    x.captionX = 10;
    x.captionY = 10;
    x.captionFontSize = 24;
    // Converted to GBK like the name given with --caption-font, so both reach the writer in the
    // same text code.
    x.captionFontName = QStringToGbk(QStringLiteral("宋体"));
    // The help gives this default as FF0000 in RRGGBB order, so the stored value has red in its
    // lowest byte and blue in its third.
    x.captionFontColor = 0x0000FF;
    return plan;
}

// The characters of text that GBK has no code for, each quoted with its code point.
QStringList NotInGbk(const QString& text)
{
    QStringList missing;
    // Goes by whole code points: a character outside the basic plane is two QChars, and testing
    // the halves one by one would report two broken characters instead of one.
    for (const char32_t c : text.toUcs4()) {
        const QString one = QString::fromUcs4(&c, 1);
        // The code is padded to four hex digits and put in capitals: 0xF1 is shown as U+00F1.
        const QString named =
            QStringLiteral("\"%1\" (U+%2)")
                .arg(one, QStringLiteral("%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0')).toUpper());
        // A character counts as missing when the trip to GBK and back does not return it
        // unchanged. One that occurs several times is listed once.
        if (GbkToQString(QStringToGbk(one)) != one && !missing.contains(named))
            missing << named;
    }
    return missing;
}

// A GBK text for a field of maxBytes bytes of text.
std::optional<std::string> GbkText(const QString& text, int maxBytes, QString& error, const QString& option)
{
    // Comes before the length test, so the user learns which characters are at fault instead of
    // getting a size computed from a text that was already altered.
    if (const QStringList missing = NotInGbk(text); !missing.isEmpty()) {
        error = QStringLiteral("%1 has characters that GBK, the recording's text code, lacks: %2")
                    .arg(option, missing.join(QLatin1String(", ")));
        return std::nullopt;
    }
    const std::string gbk = QStringToGbk(text);
    // The limit counts bytes after conversion, not characters. A Chinese character takes two bytes
    // in GBK, so a 40-byte caption holds 20 of them or 40 ASCII letters.
    if (gbk.size() > static_cast<std::size_t>(maxBytes)) {
        error = QStringLiteral("%1 is %2 bytes in GBK; the field holds %3").arg(option).arg(gbk.size()).arg(maxBytes);
        return std::nullopt;
    }
    return gbk;
}

// Reads a comma-separated list into the four style flags. Returns false with error set at the
// first unknown word; flags from earlier words stay set, but MakePlans then gives up on the whole
// command.
bool ApplyStyles(HeaderExtras& x, const QString& list, QString& error)
{
    // Cleared first, so a list replaces the one before it instead of adding to it: bold before the
    // first --section and italic after it leave that section italic only. An empty list clears all
    // four.
    x.captionBold = x.captionItalic = x.captionUnderline = x.captionStrikeOut = 0;
    // Empty parts are skipped, so "bold,,italic" is accepted. A part made of spaces alone is not
    // empty; it trims to nothing and is refused as unknown.
    for (const QString& style : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString s = style.trimmed().toLower();
        if (s == QLatin1String("bold"))
            x.captionBold = 1;
        else if (s == QLatin1String("italic"))
            x.captionItalic = 1;
        else if (s == QLatin1String("underline"))
            x.captionUnderline = 1;
        else if (s == QLatin1String("strikeout"))
            x.captionStrikeOut = 1;
        else {
            error = QStringLiteral("unknown caption style \"%1\"").arg(style);
            return false;
        }
    }
    return true;
}

// Applies one section option to plan; a usage error in error.
void ApplyOption(SectionPlan& plan, const cli::Option& o, QString& error)
{
    // Short names for the two groups of fields that most branches below write to.
    PlaySettings& p = plan.sectionSpec.settings;
    HeaderExtras& x = plan.sectionSpec.extras;
    const QString& v = o.value;
    // Reads the value as a whole number in the given range. On failure it sets error and returns
    // nothing, so the calling branch leaves its field as it was. Every call below passes bounds
    // that fit in int32_t, which keeps the narrowing cast exact.
    auto number = [&](int64_t min, int64_t max) -> std::optional<int32_t> {
        const auto n = cli::ToInt(v, min, max);
        if (!n)
            error = QStringLiteral("%1 wants a number from %2 to %3, not \"%4\"").arg(o.name).arg(min).arg(max).arg(v);
        return n ? std::optional<int32_t>(static_cast<int32_t>(*n)) : std::nullopt;
    };
    // Same contract as number, for X,Y values: either both coordinates or an error and nothing.
    auto pair = [&]() {
        const auto xy = cli::ToPair(v);
        if (!xy)
            error = QStringLiteral("%1 wants X,Y, not \"%2\"").arg(o.name, v);
        return xy;
    };
    // Same contract again, for RRGGBB values.
    auto colour = [&]() {
        const auto c = cli::ToColorValue(v);
        if (!c)
            error = QStringLiteral("%1 wants a colour RRGGBB, not \"%2\"").arg(o.name, v);
        return c;
    };
    const QString& n = o.name;
    if (n == QLatin1String("--name")) {
        // The name field takes at most 51 bytes of GBK text; a longer name is refused, not cut.
        if (const auto t = GbkText(v, 51, error, n))
            plan.sectionSpec.name = *t;
    } else if (n == QLatin1String("--interval")) {
        if (const auto i = number(1, 1000000))
            plan.sectionSpec.header.frameInterval = *i;
    } else if (n == QLatin1String("--picture-mode")) {
        if (const auto m = number(0, 3))
            p.pictureMode = *m;
    } else if (n == QLatin1String("--index-spacing")) {
        // The lower bound of 1 makes every frame a key frame; 0 would be no spacing at all and is
        // refused.
        if (const auto s = number(1, INT32_MAX))
            plan.indexSpacing = *s;
    } else if (n == QLatin1String("--sound")) {
        // Just remembers the path; nothing is opened while options are still being read.
        plan.soundPath = v;
    } else if (n == QLatin1String("--sound-mode")) {
        if (const auto m = number(1, 3))
            p.soundMode = *m;
    } else if (n == QLatin1String("--cursor")) {
        plan.cursorPath = v;
    } else if (n == QLatin1String("--caption")) {
        if (const auto t = GbkText(v, 40, error, n))
            x.captionText = *t;
    } else if (n == QLatin1String("--caption-pos")) {
        // Both coordinates are set together or not at all, so a bad value cannot leave half a
        // position.
        if (const auto xy = pair()) {
            x.captionX = xy->first;
            x.captionY = xy->second;
        }
    } else if (n == QLatin1String("--caption-font")) {
        if (const auto t = GbkText(v, 20, error, n))
            x.captionFontName = *t;
    } else if (n == QLatin1String("--caption-size")) {
        if (const auto s = number(1, 1000))
            x.captionFontSize = *s;
    } else if (n == QLatin1String("--caption-color")) {
        if (const auto c = colour())
            x.captionFontColor = *c;
    } else if (n == QLatin1String("--caption-style")) {
        ApplyStyles(x, v, error);
    } else if (n == QLatin1String("--title")) {
        if (const auto t = GbkText(v, 23, error, n))
            p.title = *t;
    } else if (n == QLatin1String("--back-color")) {
        if (const auto c = colour())
            p.backColor = *c;
    } else if (n == QLatin1String("--loop")) {
        // The flag options can only switch one way. Given before the first --section, such a flag
        // holds for every section, as no option takes it back.
        p.loop = 1; // loop and exit-at-end are each other's complement in the player
        p.autoExit = 0;
    } else if (n == QLatin1String("--show-time")) {
        p.showTime = 1;
    } else if (n == QLatin1String("--no-fullscreen")) {
        p.fullScreen = 0;
    } else if (n == QLatin1String("--window")) {
        if (const auto xy = pair()) {
            // These belong together: the help promises a window at X,Y that is normal and not
            // maximised, so the coordinates come with the position mode and with maximized
            // cleared.
            p.positionMode = 1;
            p.left = xy->first;
            p.top = xy->second;
            p.maximized = 0;
        }
    } else if (n == QLatin1String("--border")) {
        p.border = 1;
    } else if (n == QLatin1String("--show-clicks")) {
        p.showClickMarks = 1;
    } else if (n == QLatin1String("--control-window")) {
        // Showing the window at the start goes with having it enabled, so one option sets both.
        p.controlWindowEnabled = 1;
        p.controlWindowAtStart = 1;
    } else if (n == QLatin1String("--progress")) {
        p.showOpenProgress = 1;
    }
}

// A fault in an input file: printed, and pack ends with exit code 1.
struct InputFault {
    // Printed by RunPack after "selfplay-tool pack: ", so it needs no program name and should
    // itself say which file is meant.
    QString text;
};

// A signal asked pack to stop.
struct Interrupted {};

// Returns the whole file in memory. A negative limit means no limit; a file of exactly limit bytes
// still passes.
std::vector<uint8_t> ReadFile(const QString& path, qint64 limit = -1)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw InputFault{QStringLiteral("cannot read %1: %2").arg(path, f.errorString())};
    // Tested before reading, so a file that is too large is refused without being loaded.
    if (limit >= 0 && f.size() > limit)
        throw InputFault{
            QStringLiteral("%1 is larger than %2 bytes, more than a recording can hold").arg(path).arg(limit)};
    const QByteArray bytes = f.readAll();
    return {bytes.begin(), bytes.end()};
}

// The cursor track of a section, from its JSON file.
struct CursorTrack {
    // Indexed by frame and possibly shorter than the section. A null entry and a frame past the
    // end both mean no cursor on that frame.
    std::vector<std::optional<Point>> positions;
    // Sparse: it holds only frames on which the icon is set anew. WriteSection passes an empty
    // icon for the others.
    std::map<int32_t, std::vector<uint8_t>> icons; // frame → new icon (frame 0 always)
    // In frame order once ReadCursorTrack returns, whatever the order in the file; clicks on the
    // same frame keep their order from the file.
    std::vector<ClickMark> clicks;
};

// Turns an icon entry of the cursor file into the bytes of an icon. The two built-in names are
// tried first, so a file that is really called "arrow" must be written with a path, as "./arrow".
// The where text opens the fault messages.
std::vector<uint8_t> IconNamed(const QJsonValue& value, const QDir& base, const QString& where)
{
    // toString gives an empty string for a value that is not a string, so a missing icon, a number
    // and null all end in the same message as "".
    const QString name = value.toString();
    if (name == QLatin1String("arrow"))
        return MakeArrowCursorIcon();
    if (name == QLatin1String("beam"))
        return MakeBeamCursorIcon();
    if (name.isEmpty())
        throw InputFault{QStringLiteral("%1: icon must be \"arrow\", \"beam\" or an .ico file").arg(where)};
    // A relative name is looked up from the folder of the JSON file, not from the working
    // directory; an absolute one is used as it is.
    std::vector<uint8_t> icon = ReadFile(base.absoluteFilePath(name), INT32_MAX);
    std::string why;
    // Loading serves here only as a test. What is returned is the file's own bytes, not the
    // decoded picture.
    if (!LoadIcon(icon.data(), icon.size(), &why))
        throw InputFault{QStringLiteral("%1: %2 is no icon: %3").arg(where, name, ToQString(why))};
    return icon;
}

// Reads a required whole number; a missing key is refused in the same way as a value of another
// type.
int32_t JsonInt(const QJsonObject& o, const char* key, const QString& where)
{
    const QJsonValue v = o.value(QLatin1String(key));
    // The fallback of 0.5 is no whole number, so a value that is missing or not a number can never
    // pass for an integer.
    const double d = v.toDouble(0.5);
    // The cast drops the fraction: 2.5 becomes 2, differs and is refused, while 3.0 becomes 3 and
    // passes.
    if (!v.isDouble() || d != static_cast<double>(static_cast<int32_t>(d)))
        throw InputFault{QStringLiteral("%1: \"%2\" must be an integer").arg(where, QLatin1String(key))};
    return static_cast<int32_t>(d);
}

// Reads and checks the whole cursor file before anything of the section is written. frameCount is
// the number of PNG files in the section, and every frame number in the file is checked against
// it.
CursorTrack ReadCursorTrack(const QString& path, qsizetype frameCount)
{
    // The limit is 256 * 2^20, or 268435456 bytes.
    const std::vector<uint8_t> bytes = ReadFile(path, 256 << 20);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())), &error);
    // fromJson gives a null document when parsing fails, so this one test catches both broken JSON
    // and a file whose top level is an array.
    if (!doc.isObject())
        throw InputFault{
            QStringLiteral("%1: not a JSON object (%2 at byte %3)").arg(path, error.errorString()).arg(error.offset)};
    const QJsonObject root = doc.object();
    // Icon files are named relative to this folder, so the cursor file and its icons can be moved
    // together.
    const QDir base = QFileInfo(path).absoluteDir();
    CursorTrack track;
    // A missing "positions", or one that is no array, becomes an empty array, which shows no
    // cursor on any frame.
    const QJsonArray positions = root.value(QLatin1String("positions")).toArray();
    // Fewer entries than frames are fine, as the remaining frames have no cursor. Surplus entries
    // would belong to no frame.
    if (positions.size() > frameCount)
        throw InputFault{QStringLiteral("%1: \"positions\" has %2 entries, one per frame; the section has %3 frames")
                             .arg(path)
                             .arg(positions.size())
                             .arg(frameCount)};
    for (qsizetype i = 0; i < positions.size(); ++i) {
        const QJsonValue p = positions[i];
        const QJsonArray xy = p.toArray();
        if (p.isNull()) {
            track.positions.push_back(std::nullopt);
        } else if (xy.size() == 2 && xy[0].isDouble() && xy[1].isDouble()) {
            track.positions.push_back(Point{xy[0].toInt(), xy[1].toInt()});
        } else {
            throw InputFault{QStringLiteral("%1: positions[%2] must be [x, y] or null").arg(path).arg(i)};
        }
    }
    // A missing "icon" means the arrow. An explicit null is not the same as missing: it reaches
    // IconNamed and is refused. Frame 0 is filled before "icons" is read, so an entry there for
    // frame 0 replaces this one.
    track.icons[0] = IconNamed(root.value(QLatin1String("icon")).isUndefined() ? QJsonValue(QStringLiteral("arrow"))
                                                                               : root.value(QLatin1String("icon")),
                               base, path + QStringLiteral(": icon"));
    // Reads the "frame" of an icon or click entry and checks it. Frames count from 0, so a section
    // of 3 frames takes 0 to 2.
    const auto frameIn = [&](const QJsonObject& o, const QString& where) {
        const int32_t frame = JsonInt(o, "frame", where);
        if (frame < 0 || frame >= frameCount)
            throw InputFault{QStringLiteral("%1: \"frame\" is %2; the section has frames 0 to %3")
                                 .arg(where)
                                 .arg(frame)
                                 .arg(frameCount - 1)};
        return frame;
    };
    const QJsonArray icons = root.value(QLatin1String("icons")).toArray();
    for (qsizetype i = 0; i < icons.size(); ++i) {
        // An entry that is no object becomes an empty one, and the required keys missing from it
        // then raise the fault.
        const QJsonObject o = icons[i].toObject();
        const QString where = QStringLiteral("%1: icons[%2]").arg(path).arg(i);
        // When two entries name the same frame, the later one wins.
        track.icons[frameIn(o, where)] = IconNamed(o.value(QLatin1String("icon")), base, where);
    }
    const QJsonArray clicks = root.value(QLatin1String("clicks")).toArray();
    for (qsizetype i = 0; i < clicks.size(); ++i) {
        const QJsonObject o = clicks[i].toObject();
        const QString where = QStringLiteral("%1: clicks[%2]").arg(path).arg(i);
        ClickMark mark;
        mark.frame = frameIn(o, where);
        mark.x = JsonInt(o, "x", where);
        mark.y = JsonInt(o, "y", where);
        // "kind" is optional and defaults to 1, but when it is present it must be an integer like
        // the other numbers.
        mark.kind = o.contains(QLatin1String("kind")) ? JsonInt(o, "kind", where) : 1;
        if (mark.kind < kClickKindFirst || mark.kind > kClickKindLast)
            throw InputFault{QStringLiteral("%1: \"kind\" is %2; the kinds are 1 (red ring), 2 (yellow ring) and 3 "
                                            "(two red rings)")
                                 .arg(where)
                                 .arg(mark.kind)};
        track.clicks.push_back(mark);
    }
    // The file may list clicks in any order. The sort is stable, so two clicks on one frame stay
    // in the order in which they were written.
    std::stable_sort(track.clicks.begin(), track.clicks.end(),
                     [](const ClickMark& a, const ClickMark& b) { return a.frame < b.frame; });
    return track;
}

// Accepts ASCII digits only, unlike QChar::isDigit, which also takes digits of other scripts.
// NaturalLess compares digit runs by character code and length, which needs a single set of
// digits.
bool IsDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Natural order of file names: runs of digits compare as numbers (2 before
// 10), everything else character by character; names of equal value (1 and
// 01) in plain order.
bool NaturalLess(const QString& a, const QString& b)
{
    // Two separate positions, because equal numbers can have different lengths: after 1 and 01 the
    // names are out of step by one.
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // If even one side is not at a digit, the two characters are compared by code, so a digit
        // against a letter is an ordinary character comparison.
        if (!IsDigit(a[i]) || !IsDigit(b[j])) {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
            continue;
        }
        // Moves the position past a run of digits and returns the run without its leading zeros.
        const auto digits = [](const QString& s, qsizetype& at) {
            // Stops at the last digit of the run, so "000" yields "0" and not an empty number.
            while (at + 1 < s.size() && s[at] == QLatin1Char('0') && IsDigit(s[at + 1]))
                ++at; // leading zeros
            const qsizetype from = at;
            while (at < s.size() && IsDigit(s[at]))
                ++at;
            return QStringView(s).mid(from, at - from);
        };
        const QStringView x = digits(a, i), y = digits(b, j);
        // Without leading zeros the longer run is the larger number, and runs of equal length
        // compare as text. Nothing is converted, so a number of any length cannot overflow. For
        // img2.png and img10.png the runs are "2" and "10", lengths 1 and 2, so img2.png comes
        // first.
        if (x.size() != y.size())
            return x.size() < y.size();
        if (const int c = x.compare(y); c != 0)
            return c < 0;
    }
    // One of the names is used up here. The one with less left over goes first, so "a" comes
    // before "ab".
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    // Reached when the names differ at most in leading zeros. Plain order puts 01 before 1, which
    // gives a fixed result although std::sort does not keep the order of equal elements.
    return a < b;
}

// Lists the frames of one folder as absolute paths in natural order. Subfolders are not searched.
QStringList FrameFiles(const QString& dir)
{
    QDir folder(dir);
    if (!folder.exists())
        throw InputFault{QStringLiteral("no folder %1").arg(dir)};
    // Left unsorted because the next step sorts by NaturalLess; a plain name order would put
    // 10.png before 2.png.
    QStringList names = folder.entryList({QStringLiteral("*.png"), QStringLiteral("*.PNG")}, QDir::Files, QDir::NoSort);
    std::sort(names.begin(), names.end(), NaturalLess);
    // Guarantees that every plan has at least one frame by the time writing starts.
    if (names.isEmpty())
        throw InputFault{QStringLiteral("%1 holds no PNG frames").arg(dir)};
    QStringList paths;
    for (const QString& name : names)
        paths << folder.absoluteFilePath(name);
    return paths;
}

// Loads one frame and checks it. An invalid size, such as QSize(), means that this is the first
// frame and any size within the player's bounds will do; otherwise the picture must match it
// exactly.
QImage LoadFrame(const QString& path, const QSize& size)
{
    QImage picture(path, "PNG");
    if (picture.isNull())
        throw InputFault{QStringLiteral("%1 is no readable PNG picture").arg(path)};
    if (size.isValid() && picture.size() != size)
        throw InputFault{QStringLiteral("%1 is %2 x %3; the section's frames are %4 x %5")
                             .arg(path)
                             .arg(picture.width())
                             .arg(picture.height())
                             .arg(size.width())
                             .arg(size.height())};
    // The player refuses pictures beyond these bounds: pack makes none.
    if (picture.width() > 32767 || picture.height() > 32767 ||
        int64_t{picture.width()} * picture.height() > kMaxPicturePixels)
        throw InputFault{QStringLiteral("%1 is %2 x %3, more than the %4 pixels (and 32767 per side) a player shows")
                             .arg(path)
                             .arg(picture.width())
                             .arg(picture.height())
                             .arg(kMaxPicturePixels)};
    // Brings every PNG, whether palette, grey or with alpha, to the same 32-bit pixel layout
    // before ToPicture sees it.
    return picture.convertToFormat(QImage::Format_RGB32);
}

// Looks only at the RIFF header: "RIFF" in bytes 0 to 3 and "WAVE" in bytes 8 to 11. The length
// field between them is not looked at, and the test for 12 bytes keeps both comparisons inside the
// buffer.
bool IsWav(const std::vector<uint8_t>& bytes)
{
    return bytes.size() >= 12 && std::equal(bytes.begin(), bytes.begin() + 4, "RIFF") &&
           std::equal(bytes.begin() + 8, bytes.begin() + 12, "WAVE");
}

// Writes one section; returns its frame count.
int64_t WriteSection(RecordingWriter& writer, SectionPlan plan, cli::ProgressBar& progress)
{
    // Refers to this function's own copy of the plan. The plan is taken by value because size,
    // clicks and sound are added to it below, and the caller's plans stay as they were.
    const QStringList& frames = plan.frames;
    // The first frame is loaded ahead of the loop because its size goes into the header, which
    // beginSection needs. The loop then reuses this picture for frame 0.
    QImage picture = LoadFrame(frames[0], QSize());
    plan.sectionSpec.header.width = picture.width();
    plan.sectionSpec.header.height = picture.height();

    std::optional<CursorTrack> cursor;
    if (!plan.cursorPath.isEmpty()) {
        cursor = ReadCursorTrack(plan.cursorPath, frames.size());
        plan.sectionSpec.header.hasCursor = 1;
        plan.sectionSpec.clicks = cursor->clicks;
        // The flag follows the list: a cursor file without clicks leaves it at 0.
        plan.sectionSpec.settings.hasClickList = cursor->clicks.empty() ? 0 : 1;
    }
    if (!plan.soundPath.isEmpty()) {
        // The limit is 1073741823 bytes, half of what the other files may have.
        plan.sectionSpec.wav = ReadFile(plan.soundPath, INT32_MAX / 2);
        if (!IsWav(plan.sectionSpec.wav))
            throw InputFault{QStringLiteral("%1 is no WAV file").arg(plan.soundPath)};
    }

    // Everything in the specification must be complete by this call. Cursor and sound faults are
    // thrown above it, so they show up before any of this section is written.
    writer.beginSection(plan.sectionSpec);
    PictureRecorder recorder(writer, plan.sectionSpec.settings.pictureMode, plan.indexSpacing);
    progress.setTotal(frames.size());
    for (qsizetype f = 0; f < frames.size(); ++f) {
        // Looked at once per frame, so a signal takes effect between frames and never in the
        // middle of adding one.
        if (cli::StopRequested())
            throw Interrupted{};
        // The new frame is checked against the size of the one before it. As each had to match its
        // predecessor, all of them have the size of the first.
        if (f > 0)
            picture = LoadFrame(frames[f], picture.size());
        std::optional<Point> position;
        std::vector<uint8_t> icon;
        if (cursor) {
            // Frames beyond the end of the list keep an empty position, which is how a short list
            // hides the cursor.
            if (static_cast<std::size_t>(f) < cursor->positions.size())
                position = cursor->positions[static_cast<std::size_t>(f)];
            if (const auto it = cursor->icons.find(static_cast<int32_t>(f)); it != cursor->icons.end())
                icon = it->second;
        }
        recorder.addFrame(ToPicture(picture), position, icon);
        // A write error is not thrown here. The function returns the number of frames added before
        // this one, the caller's loop stops because ok() is false, and the caller then raises the
        // fault with the writer's message.
        if (!writer.ok())
            return f;
        progress.set(f + 1);
    }
    // Closes the section, and must come after its last frame and before the next beginSection.
    writer.endSection();
    return frames.size();
}

// Plans per --section; options before the first one are every section's defaults.
bool MakePlans(const cli::ParsedArgs& args, std::vector<SectionPlan>& plans, QString& error)
{
    // Collects the options given before the first --section; each section starts as a copy of it.
    SectionPlan defaults = DefaultPlan();
    for (const cli::Option& o : args.options) {
        // These concern the whole output and are handled by RunPack, so they must not reach a
        // section's plan.
        if (o.name == QLatin1String("-o") || o.name == QLatin1String("--output") || o.name == QLatin1String("--player"))
            continue;
        if (o.name == QLatin1String("--section")) {
            // Copies the defaults, not the previous section. With --interval 200 --section a
            // --interval 50 --section b, section a gets 50 and section b gets 200.
            plans.push_back(defaults);
            plans.back().dir = o.value;
            continue;
        }
        // Until the first --section there is no plan to change, so the option goes into the
        // defaults; after that it goes to the latest section.
        ApplyOption(plans.empty() ? defaults : plans.back(), o, error);
        if (!error.isEmpty())
            return false;
    }
    if (plans.empty())
        error = QStringLiteral("give at least one --section DIR of PNG frames");
    return error.isEmpty();
}

// Every file pack reads, so that none of them is written over.
QStringList Inputs(const std::vector<SectionPlan>& plans, const std::optional<QString>& player)
{
    // Needs the frame lists, so FrameFiles must have run for every plan before this is called.
    QStringList inputs;
    for (const SectionPlan& plan : plans)
        inputs << plan.frames << plan.soundPath << plan.cursorPath;
    if (player)
        inputs << *player;
    // Sections without sound or cursor file put empty paths in the list; these name no file and
    // are dropped.
    inputs.removeAll(QString());
    return inputs;
}

// A self-playing page of the sections: the recording is written first, in
// a hidden folder beside the page (so the page's text names it OUT.selfplay),
// and the page is made from it by the export's own page writer.
int WritePage(const std::vector<SectionPlan>& plans, const QString& output, bool overwrite, int64_t& frames,
              const cli::Summary& summary)
{
    const QFileInfo out(output);
    ExportStatus status = ExportStatus::Ok;
    QString error;
    int64_t recordingSize = 0;
    {
        // Signals stop the command from before the folder exists until it is gone.
        const cli::SignalStop stopOnSignal;
        // Declared after the signal guard and so destroyed before it: the folder and its contents
        // are removed while signals are still held, also when an InputFault leaves this block.
        QTemporaryDir work(QDir(out.absolutePath()).filePath(QStringLiteral(".selfplay-pack-XXXXXX")));
        if (!work.isValid()) {
            cli::PrintLine(stderr, QStringLiteral("selfplay-tool pack: cannot make a folder beside %1: %2")
                                       .arg(output, work.errorString()));
            return cli::kFaulty;
        }
        // Only the last extension is replaced: my.lesson.html gives my.lesson.selfplay.
        const QString recording = work.filePath(out.completeBaseName() + QLatin1String(kRecordingExtension));
        RecordingWriter writer(recording.toStdString(), {});
        try {
            // Stops at the first section that the writer fails on; the test of finish() below
            // turns that into a fault.
            for (std::size_t i = 0; i < plans.size() && writer.ok(); ++i) {
                // The total of 1 is a placeholder until WriteSection sets the real number of
                // frames.
                cli::ProgressBar progress(QStringLiteral("section %1").arg(i), 1);
                frames += WriteSection(writer, plans[i], progress);
            }
        } catch (const Interrupted&) {
            status = ExportStatus::Interrupted;
        }
        // After an interruption the recording is not finished at all, as it goes away with the
        // folder.
        if (status == ExportStatus::Ok && (!writer.finish() || !writer.ok()))
            throw InputFault{QStringLiteral("cannot write %1: %2").arg(recording, ToQString(writer.error()))};
        // Must run inside this block, while the recording it reads still exists.
        if (status == ExportStatus::Ok)
            status = WriteHtmlPage(recording, output, overwrite, error, nullptr, cli::StopFlag());
        // Taken now because the recording is gone when the block ends, and the summary reports its
        // size beside that of the page.
        recordingSize = QFileInfo(recording).size();
    }
    switch (status) {
    case ExportStatus::Ok:
        summary.print(QStringLiteral("wrote %1: a self-playing page of %2 holding %3, %4 (%5)")
                          .arg(output, cli::SizeText(QFileInfo(output).size()),
                               cli::Count(static_cast<int64_t>(plans.size()), "section", "sections"),
                               cli::Count(frames, "frame", "frames"), cli::SizeText(recordingSize)));
        return cli::kOk;
    case ExportStatus::Interrupted: // the folder is gone: the signal ends the process
        return cli::EndInterrupted("pack", output);
    case ExportStatus::BadRequest:
        // A refused request counts as a usage error and gets that exit code, unlike the input and
        // output faults, which share the message below.
        return cli::UsageError("pack", error);
    case ExportStatus::InputFault:
    case ExportStatus::OutputFault:
        break;
    }
    cli::PrintLine(stderr, QStringLiteral("selfplay-tool pack: %1").arg(error));
    return cli::kFaulty;
}

} // namespace

// Entry point of the pack command; returns the process exit code. Parsing and planning come first
// and open no frame, sound or cursor file, so usage errors are reported before faults in the
// input.
int RunPack(const QStringList& argList)
{
    int exitCode = cli::kOk;
    // Without a result the command is already over, and exitCode, set by the parser, says how.
    const auto parsed = cli::ParseCommand(argList, kOptions, "pack", kHelp, 0, exitCode);
    if (!parsed)
        return exitCode;
    const cli::ParsedArgs& args = *parsed;
    auto output = cli::OutputOption(args, "pack", "OUT", exitCode);
    if (!output)
        return exitCode;
    // A recording file without a name extension gets the one desktops know
    // recordings by; a self-playing one is a program and keeps its name.
    if (!args.value("--player") && QFileInfo(*output).suffix().isEmpty()) {
        *output += QLatin1String(kRecordingExtension);
        cli::PrintLine(stderr, QStringLiteral("selfplay-tool pack: writing %1").arg(*output));
    }
    std::vector<SectionPlan> plans;
    QString error;
    if (!MakePlans(args, plans, error))
        return cli::UsageError("pack", error);

    const cli::Summary summary("pack");
    int64_t frames = 0;
    const auto player = args.value("--player");
    // The extension alone chooses between page and recording, in any case of letters, so
    // lesson.HTML is a page too.
    const bool page = QFileInfo(*output).suffix().compare(QLatin1String("html"), Qt::CaseInsensitive) == 0;
    if (page && player)
        return cli::UsageError("pack", QStringLiteral("a page holds the recording and the browser player, not a "
                                                      "program: leave --player out for %1")
                                           .arg(*output));
    try {
        // All folders are listed before any output is made. A missing or empty folder in the last
        // section therefore stops the command at once, and the check of the output name knows
        // every frame.
        for (SectionPlan& plan : plans)
            plan.frames = FrameFiles(plan.dir);
        if (!cli::MayWrite("pack", *output, Inputs(plans, player), args, exitCode))
            return exitCode;
        if (page)
            return WritePage(plans, *output, cli::OverwriteOption(args), frames, summary);
        // The program to put in front is read whole before the output is begun. Without --player
        // the prefix is empty and the file starts with the recording itself.
        const std::vector<uint8_t> prefix = player ? ReadFile(*player, INT32_MAX) : std::vector<uint8_t>{};
        // Written under a hidden name beside OUT and renamed when complete.
        const int code = cli::WriteOutput(
            "pack", *output,
            [&](const QString& path) {
                // path is the hidden name, not the user's. Messages below use *output so that the
                // user sees the name that was asked for.
                RecordingWriter writer(path.toStdString(), prefix);
                try {
                    for (std::size_t i = 0; i < plans.size() && writer.ok(); ++i) {
                        cli::ProgressBar progress(QStringLiteral("section %1").arg(i), 1);
                        frames += WriteSection(writer, plans[i], progress);
                    }
                } catch (const Interrupted&) {
                    // Leaves without calling finish(): the recording is incomplete, and the result
                    // tells WriteOutput not to treat it as done.
                    return cli::Written::Interrupted;
                }
                // Also catches a write error that ended the section loop early, since ok() stays
                // false after it.
                if (!writer.finish() || !writer.ok())
                    throw InputFault{QStringLiteral("cannot write %1: %2").arg(*output, ToQString(writer.error()))};
                return cli::Written::Ok;
            },
            player.has_value());
        // The size in the summary is read from OUT itself, which exists under that name only after
        // success.
        if (code == cli::kOk)
            summary.print(QStringLiteral("wrote %1: %2, %3, %4")
                              .arg(*output, cli::Count(static_cast<int64_t>(plans.size()), "section", "sections"),
                                   cli::Count(frames, "frame", "frames"), cli::SizeText(QFileInfo(*output).size())));
        return code;
    } catch (const InputFault& fault) {
        // Asked first, because a signal can make a read or write fail and so arrive here as an
        // InputFault; without this it would be reported as a bad file.
        if (cli::StopRequested()) // a read or write cut short by the signal
            return cli::EndInterrupted("pack", *output);
        cli::PrintLine(stderr, QStringLiteral("selfplay-tool pack: %1").arg(fault.text));
        return cli::kFaulty;
    }
}
