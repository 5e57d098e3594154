// SPDX-License-Identifier: GPL-3.0-or-later
// selfplay-make-demo: writes the demo recording, two sections of an animated
// desktop (a window dragged across a gradient, text typed into it, a cursor
// that turns into a text beam over the text, clicks of all three kinds, a
// Chinese caption, the time label and a synthesized sound track).
//
//   selfplay-make-demo OUT [--player PATH]
#include "authoring/Writer.h"
#include "container/Gbk.h"
#include "container/Stream.h"
#include "media/Icon.h"
#include "qtdraw/QtPicture.h"

#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <sys/stat.h>

namespace {

// Renders a scripted desktop scene frame by frame and records it with sound, clicks and settings.
// The script is plain arithmetic: small functions map a section and a frame number to the window,
// the pointer and the typed text, and the pictures, cursor, click marks and sound effects derive
// from these, which keeps them in step. For each section, WriteSection hands the writer the result
// of SpecOf, then the frames; main calls finish after the last section. A QGuiApplication has to
// exist before drawing, because text is painted with fonts.
constexpr int kWidth = 800;
constexpr int kHeight = 500;
constexpr int kFrames = 80;       // 8 s at 10 frames per second
constexpr int kInterval = 100;    // ms
constexpr int kIndexSpacing = 25; // seek points at 0, 25, 50, 75
constexpr int kSampleRate = 22050;
constexpr int kTaskbarHeight = 36;
constexpr QSize kWindowSize(440, 260);
constexpr int kTitleHeight = 26;

// The moments of the script, in frames.
constexpr int kGrab = 10;     // click on the title bar, the drag starts
constexpr int kDrop = 25;     // the window stands still
constexpr int kIntoText = 33; // click into the text area
// Frames 34 to 69 leave room for 36 characters, exactly the length of the first section's text
// with its spaces and newlines. A longer text would still be growing when the cursor leaves.
constexpr int kTypeFrom = 34; // one character per frame from here, done before kToButton
constexpr int kToButton = 70; // the cursor leaves the text for the button
constexpr int kButtonClick = 76;
constexpr int kDoubleClick = 78;

// What differs between sections; the timing is shared. windowFrom and windowTo are the window's
// top left corner, and the pointer's targets are offsets from them, so changing a position moves
// the drag and the clicks along with it.
struct DemoSection {
    QString name;
    QString caption;
    QString typed;
    QPoint windowFrom;
    QPoint windowTo;
    QColor skyTop;
    QColor skyBottom;
    int32_t pictureMode;
    int32_t soundMode;
    int buttonClickKind; // the mark of the button click
};

// The style hint lets Qt pick another sans serif font where the named family is not installed.
// Sizes are in pixels, so the layout does not depend on the screen's resolution.
QFont UiFont(int pixelSize, bool bold = false)
{
    QFont font(QStringLiteral("WenQuanYi Zen Hei"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// Smoothstep: starts and ends with zero speed, so 0.25 gives about 0.16 and 0.5 gives 0.5. The
// clamp makes a movement hold its end points outside its time span, which WindowAt and PointerAt
// rely on.
double Ease(double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// Dragging from (60, 40) to (200, 90), frame 20 has t = 10/15, eased to about 0.74, which gives
// (164, 77) after rounding.
QPoint Lerp(QPoint a, QPoint b, double t)
{
    const double e = Ease(t);
    return QPoint(static_cast<int>(std::lround(a.x() + (b.x() - a.x()) * e)),
                  static_cast<int>(std::lround(a.y() + (b.y() - a.y()) * e)));
}

// The cast avoids integer division, which would yield 0 until the movement ends. The result may
// lie outside 0 to 1, as Ease clamps it; from and to must differ.
double Progress(int frame, int from, int to)
{
    return static_cast<double>(frame - from) / (to - from);
}

// After kDrop the progress exceeds 1 and is clamped, so the window stays at windowTo without a
// case of its own.
QPoint WindowAt(const DemoSection& s, int frame)
{
    return frame <= kGrab ? s.windowFrom : Lerp(s.windowFrom, s.windowTo, Progress(frame, kGrab, kDrop));
}

QRect TextArea(QPoint window)
{
    return QRect(window + QPoint(12, kTitleHeight + 12), QSize(kWindowSize.width() - 24, 160));
}

// Measured from the bottom right corner of the window: 16 pixels remain to the right of the button
// and 14 below it.
QRect ButtonRect(QPoint window)
{
    return QRect(window + QPoint(kWindowSize.width() - 100, kWindowSize.height() - 44), QSize(84, 30));
}

// The character at index k appears at frame kTypeFrom + k: none at frame 33, one at 34. SoundTrack
// places its ticks by the same rule, so both have to change together.
int TypedCount(const DemoSection& s, int frame)
{
    return std::clamp(frame - kTypeFrom + 1, 0, static_cast<int>(s.typed.size()));
}

// Where the pointer's hot spot is at a frame.
QPoint PointerAt(const DemoSection& s, int frame)
{
    // The path is made of legs that join without a jump: each starts where the previous one ended.
    // The later spots are taken from windowTo, since the window no longer moves by then.
    const QPoint grip = s.windowFrom + QPoint(120, kTitleHeight / 2);
    const QPoint textSpot = TextArea(s.windowTo).topLeft() + QPoint(40, 30);
    const QPoint button = ButtonRect(s.windowTo).center();
    if (frame <= kGrab)
        return Lerp(QPoint(700, 420), grip, Progress(frame, 0, kGrab));
    // Adding the window's own displacement keeps the pointer on the same point of the title bar
    // during the drag.
    if (frame <= kDrop)
        return grip + (WindowAt(s, frame) - s.windowFrom);
    if (frame <= kIntoText)
        return Lerp(s.windowTo + QPoint(120, kTitleHeight / 2), textSpot, Progress(frame, kDrop, kIntoText));
    // The offset is 0 at frame 70 (70 % 10 is 0), so the next leg starts exactly from textSpot.
    if (frame <= kToButton)
        return textSpot + QPoint(0, (frame % 10 < 5) ? 0 : 1); // the hand rests, trembling a little
    // Arrives at frame 75, one before the click, and the clamp then holds it on the button for the
    // double click.
    return Lerp(textSpot, button, Progress(frame, kToButton, kButtonClick - 1));
}

// Both positions are taken at the same frame, so the answer is also right while the window is
// moving.
bool OverText(const DemoSection& s, int frame)
{
    return TextArea(WindowAt(s, frame)).contains(PointerAt(s, frame));
}

void DrawTaskbar(QPainter& p, int frame)
{
    const QRect bar(0, kHeight - kTaskbarHeight, kWidth, kTaskbarHeight);
    p.fillRect(bar, QColor(40, 44, 52));
    p.fillRect(QRect(6, bar.top() + 5, 72, kTaskbarHeight - 10), QColor(70, 120, 200));
    p.setPen(Qt::white);
    p.setFont(UiFont(14, true));
    p.drawText(QRect(6, bar.top() + 5, 72, kTaskbarHeight - 10), Qt::AlignCenter, QStringLiteral("开始"));
    p.fillRect(QRect(90, bar.top() + 5, 150, kTaskbarHeight - 10), QColor(64, 70, 82));
    p.setFont(UiFont(13));
    p.drawText(QRect(98, bar.top() + 5, 142, kTaskbarHeight - 10), Qt::AlignVCenter,
               QStringLiteral("记事本 - 演示.txt"));
    // Integer division makes the clock advance every 10 frames: frame 79 shows 10:30:07.
    const int seconds = frame * kInterval / 1000;
    p.drawText(QRect(kWidth - 90, bar.top(), 80, kTaskbarHeight), Qt::AlignCenter,
               QStringLiteral("10:%1:%2")
                   .arg(30 + seconds / 60, 2, 10, QLatin1Char('0'))
                   .arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

void DrawWindow(QPainter& p, const DemoSection& s, int frame)
{
    const QPoint at = WindowAt(s, frame);
    const QRect frameRect(at, kWindowSize);
    p.fillRect(frameRect.translated(4, 4), QColor(0, 0, 0, 60)); // shadow
    p.fillRect(frameRect, QColor(236, 236, 236));
    p.setPen(QColor(90, 90, 90));
    // With a one pixel pen, drawRect covers one pixel more to the right and below than the
    // rectangle's size, hence the -1.
    p.drawRect(frameRect.adjusted(0, 0, -1, -1));
    // Both ends are excluded: at kGrab the window has not moved yet, and at kDrop it already
    // stands still.
    const bool dragging = frame > kGrab && frame < kDrop;
    p.fillRect(QRect(at, QSize(kWindowSize.width(), kTitleHeight)),
               dragging ? QColor(30, 90, 200) : QColor(0, 70, 160));
    p.setPen(Qt::white);
    p.setFont(UiFont(14, true));
    p.drawText(QRect(at + QPoint(10, 0), QSize(kWindowSize.width() - 60, kTitleHeight)), Qt::AlignVCenter,
               QStringLiteral("记事本 - 演示.txt"));
    p.fillRect(QRect(at + QPoint(kWindowSize.width() - 24, 5), QSize(16, 16)), QColor(200, 60, 50));

    const QRect text = TextArea(at);
    p.fillRect(text, Qt::white);
    p.setPen(QColor(150, 150, 150));
    p.drawRect(text.adjusted(0, 0, -1, -1));
    p.setPen(Qt::black);
    p.setFont(UiFont(18));
    const QString shown = s.typed.left(TypedCount(s, frame));
    const QRect inner = text.adjusted(8, 6, -8, -6);
    p.drawText(inner, Qt::TextWordWrap, shown);
    // Blinks with three frames on and three off, and only while the pointer rests in the text.
    if (frame >= kIntoText && frame < kToButton && frame % 6 < 3) {
        // The caret behind the last character.
        const QRect used = p.boundingRect(inner, Qt::TextWordWrap, shown.isEmpty() ? QStringLiteral(" ") : shown);
        const QFontMetrics metrics(p.font());
        const QString lastLine = shown.section(QLatin1Char('\n'), -1);
        // Measures the text behind the last newline as a single line, so the caret fits lines that
        // do not wrap within the inner width of 400 pixels.
        const int x = inner.left() + metrics.horizontalAdvance(lastLine);
        p.fillRect(QRect(x + 1, used.bottom() - metrics.height() + 3, 2, metrics.height() - 4), Qt::black);
    }

    const QRect button = ButtonRect(at);
    const bool pressed = frame == kButtonClick || frame == kDoubleClick;
    p.fillRect(button, pressed ? QColor(180, 200, 230) : QColor(220, 220, 220));
    p.setPen(QColor(80, 80, 80));
    p.drawRect(button.adjusted(0, 0, -1, -1));
    p.setFont(UiFont(14));
    p.drawText(button, Qt::AlignCenter, QStringLiteral("确定"));
}

// Painted from back to front, so the window covers icons and taskbar where they overlap. The
// cursor is left out: WriteSection passes it to the recorder separately.
QImage Desktop(const DemoSection& s, int frame)
{
    QImage picture(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&picture);
    QLinearGradient sky(0, 0, 0, kHeight);
    sky.setColorAt(0, s.skyTop);
    sky.setColorAt(1, s.skyBottom);
    p.fillRect(picture.rect(), sky);
    p.setPen(QColor(255, 255, 255, 180));
    p.setFont(UiFont(13));
    for (int i = 0; i < 3; ++i) {
        const QRect icon(24, 24 + i * 84, 48, 48);
        p.fillRect(icon, QColor(250, 250, 250, 200));
        p.drawText(QRect(icon.left() - 16, icon.bottom() + 4, 80, 20), Qt::AlignHCenter,
                   QStringList{QStringLiteral("我的电脑"), QStringLiteral("文档"), QStringLiteral("回收站")}[i]);
    }
    DrawTaskbar(p, frame);
    DrawWindow(p, s, frame);
    return picture;
}

// Takes each position from PointerAt, so a mark sits on the pointer's hot spot at that frame. The
// list is in frame order.
std::vector<ClickMark> Clicks(const DemoSection& s)
{
    auto at = [&](int frame, int kind) {
        const QPoint hot = PointerAt(s, frame);
        return ClickMark{frame, hot.x(), hot.y(), kind};
    };
    return {at(kGrab, 1), at(kIntoText, 1), at(kButtonClick, s.buttonClickKind), at(kDoubleClick, 3)};
}

// 16-bit mono PCM: a soft chord under everything, a tick for every typed
// character and a knock for every click.
std::vector<uint8_t> SoundTrack(const DemoSection& s)
{
    // 80 * 100 * 22050 / 1000 = 176400 samples. Multiplying first keeps the division exact, and
    // the product still fits an int.
    const int samples = kFrames * kInterval * kSampleRate / 1000;
    std::vector<double> mix(static_cast<std::size_t>(samples));
    constexpr double kTau = 2 * std::numbers::pi;
    for (int i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / kSampleRate;
        // Rises from 0 to 1 at four seconds and falls back to 0 at eight, the length of the
        // section, so the chord starts and ends silent.
        const double swell = 0.5 - 0.5 * std::cos(kTau * t / 8.0);
        mix[static_cast<std::size_t>(i)] =
            600 * swell * (std::sin(kTau * 220 * t) + std::sin(kTau * 277.18 * t) + std::sin(kTau * 329.63 * t));
    }
    // Adds a decaying sine to the mix from the start of a frame, cut off at the end of the track.
    // The envelope falls to exp(-6), about 0.25 % of the amplitude, by the end of the blip, which
    // avoids an audible click there.
    auto addBlip = [&](int frame, double frequency, double seconds, double amplitude) {
        const int from = frame * kInterval * kSampleRate / 1000;
        const int length = static_cast<int>(seconds * kSampleRate);
        for (int k = 0; k < length && from + k < samples; ++k) {
            const double t = static_cast<double>(k) / kSampleRate;
            mix[static_cast<std::size_t>(from + k)] +=
                amplitude * std::exp(-t * 6 / seconds) * std::sin(kTau * frequency * t);
        }
    };
    for (int f = kTypeFrom; f < kTypeFrom + static_cast<int>(s.typed.size()) && f < kFrames; ++f)
        if (!s.typed[f - kTypeFrom].isSpace())
            addBlip(f, 1800 + 150 * (f % 4), 0.03, 6000);
    for (const ClickMark& c : Clicks(s))
        addBlip(c.frame, 700, 0.05, 9000);

    std::vector<uint8_t> wav(44 + static_cast<std::size_t>(samples) * 2);
    uint8_t* h = wav.data();
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes: 352844 - 8 = 352836.
    storeInt32(h + 4, static_cast<int32_t>(wav.size() - 8));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    storeInt32(h + 16, 16);
    // Two 16-bit header fields in one store: the low half is the format, the high half the channel
    // count. The block align and sample size below are packed the same way.
    storeInt32(h + 20, 1 | 1 << 16); // PCM, mono
    storeInt32(h + 24, kSampleRate);
    storeInt32(h + 28, kSampleRate * 2); // bytes per second
    storeInt32(h + 32, 2 | 16 << 16);    // block align 2, 16 bits
    std::memcpy(h + 36, "data", 4);
    storeInt32(h + 40, samples * 2);
    for (int i = 0; i < samples; ++i) {
        // The mix is a sum of several sounds, and converting a double outside the range of int16_t
        // is undefined, so it is clamped first.
        const auto v = static_cast<int16_t>(std::clamp(mix[static_cast<std::size_t>(i)], -32767.0, 32767.0));
        wav[44 + 2 * static_cast<std::size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
        wav[45 + 2 * static_cast<std::size_t>(i)] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    return wav;
}

// Texts are converted to GBK here; the section itself keeps them as QString. Sound and clicks are
// computed from the same section as the pictures, so they need no timing of their own.
SectionSpec SpecOf(const DemoSection& s)
{
    SectionSpec sectionSpec;
    sectionSpec.name = QStringToGbk(s.name);
    PlaySettings& p = sectionSpec.settings;
    p.maximized = 0;
    p.fullScreen = 0;
    p.border = 1;
    p.showTime = 1;
    p.controlWindowAtStart = 1;
    p.showOpenProgress = 1;
    p.hasClickList = 1;
    p.showClickMarks = 1;
    p.title = QStringToGbk(QStringLiteral("selfplay 演示"));
    p.pictureMode = s.pictureMode;
    p.soundMode = s.soundMode;
    sectionSpec.header.width = kWidth;
    sectionSpec.header.height = kHeight;
    sectionSpec.header.frameInterval = kInterval;
    sectionSpec.header.hasCursor = 1;
    HeaderExtras& x = sectionSpec.extras;
    x.captionText = QStringToGbk(s.caption);
    x.captionX = 500;
    x.captionY = 20;
    x.captionFontSize = 20;
    x.captionFontName = QStringToGbk(QStringLiteral("宋体"));
    x.captionFontColor = 0x0000FF; // red
    x.captionBold = 1;
    sectionSpec.wav = SoundTrack(s);
    sectionSpec.clicks = Clicks(s);
    return sectionSpec;
}

void WriteSection(RecordingWriter& writer, const DemoSection& s)
{
    const std::vector<uint8_t> arrow = MakeArrowCursorIcon();
    const std::vector<uint8_t> beam = MakeBeamCursorIcon();
    // The recorder is given the icon's top left corner, not the hot spot. With the pointer at
    // (252, 158), the beam is placed at (237, 142); the arrow's hot spot is its corner, so nothing
    // is subtracted.
    const QPoint beamHotSpot(15, 16);
    writer.beginSection(SpecOf(s));
    PictureRecorder recorder(writer, s.pictureMode, kIndexSpacing);
    bool wasOverText = false;
    for (int f = 0; f < kFrames; ++f) {
        const bool overText = OverText(s, f);
        const QPoint corner = PointerAt(s, f) - (overText ? beamHotSpot : QPoint(0, 0));
        // An icon is passed for the first frame and whenever the shape changes; otherwise the
        // vector is empty. Frame 0 needs its own test because wasOverText starts as false and
        // would hide a missing arrow.
        const bool iconChanges = f == 0 || overText != wasOverText;
        recorder.addFrame(ToPicture(Desktop(s, f)), Point{corner.x(), corner.y()},
                          iconChanges ? (overText ? beam : arrow) : std::vector<uint8_t>{});
        wasOverText = overText;
    }
    writer.endSection();
}

// An empty file and one that cannot be opened both give no bytes; ok tells them apart.
std::vector<uint8_t> ReadFile(const QString& path, bool& ok)
{
    QFile f(path);
    ok = f.open(QIODevice::ReadOnly);
    const QByteArray bytes = ok ? f.readAll() : QByteArray();
    return {bytes.begin(), bytes.end()};
}

int Usage(std::FILE* out, int exitCode)
{
    std::fputs("Usage: selfplay-make-demo OUT [--player PATH]\n"
               "Writes the demo recording to OUT; with --player, behind that executable\n"
               "(OUT is then made executable and plays itself).\n",
               out);
    return exitCode;
}

} // namespace

int main(int argc, char** argv)
{
    // Lets the tool run without a display, while a platform chosen by the user is kept. It has to
    // be set before the application object, which reads it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    QString output, player;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // A --player without a path fails this test, begins with a dash and so ends in the usage
        // error, as does a second output name.
        if (args[i] == QLatin1String("--player") && i + 1 < args.size())
            player = args[++i];
        else if (args[i] == QLatin1String("--help") || args[i] == QLatin1String("-h"))
            return Usage(stdout, 0);
        else if (output.isEmpty() && !args[i].startsWith(QLatin1Char('-')))
            output = args[i];
        else
            return Usage(stderr, 2);
    }
    if (output.isEmpty())
        return Usage(stderr, 2);

    // Read before the writer is created, so an unreadable player ends the command before the
    // output is touched.
    std::vector<uint8_t> prefix;
    if (!player.isEmpty()) {
        bool ok = false;
        prefix = ReadFile(player, ok);
        if (!ok) {
            std::fprintf(stderr, "selfplay-make-demo: cannot read %s\n", qPrintable(player));
            return 1;
        }
    }

    // The sections differ in picture mode, sound mode and button click mark, so one recording
    // exercises several settings.
    const DemoSection sections[] = {
        {QStringLiteral("第一节 输入文字"), QStringLiteral("selfplay 演示"),
         QStringLiteral("你好！这是 selfplay 演示。\n屏幕、光标和声音\n都在一个文件里。"), QPoint(60, 40),
         QPoint(200, 90), QColor(40, 90, 170), QColor(120, 190, 220), 2, 3, 2},
        {QStringLiteral("第二节 移动窗口"), QStringLiteral("selfplay 演示 第二节"),
         QStringLiteral("第二节：窗口可以拖动，\n光标在文字上变成竖线。"), QPoint(300, 160), QPoint(120, 60),
         QColor(70, 40, 120), QColor(210, 140, 120), 3, 2, 1},
    };
    // One encoded form of the name serves the writer, the removal and chmod, so they all mean the
    // same file.
    const QByteArray path = QFile::encodeName(output);
    {
        RecordingWriter writer(path.toStdString(), prefix);
        for (const DemoSection& s : sections)
            WriteSection(writer, s);
        // On failure the incomplete output is removed, so that it is not taken for a recording.
        if (!writer.finish()) {
            std::fprintf(stderr, "selfplay-make-demo: cannot write %s: %s\n", path.constData(), writer.error().c_str());
            std::remove(path.constData());
            return 1;
        }
    }
    // Runs after the block above, when the writer is already destroyed.
    if (!player.isEmpty())
        ::chmod(path.constData(), 0755);
    return 0;
}
