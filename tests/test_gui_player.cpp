// SPDX-License-Identifier: GPL-3.0-or-later
// The player window: settings, loading, the frame tick, the glide, the
// commands, switching and closing, on real widgets and real recordings.
#include "app/Unit1.h"
#include "container/Gbk.h"
#include "platform/GuiMessageBox.h"
#include "platform/MediaTimer.h"
#include "qtdraw/OverlayPaint.h"
#include "qtdraw/QtPicture.h"
#include "support/Fixtures.h"
#include "ui/Unit2.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <QPainter>
#include <QProcess>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using fixture::Section;

// The real wave device, with every command written down.
class LoggingDevice : public WaveDevice {
public:
    // The wrapper is built after the real device has opened, so "open" in the log means an open
    // that succeeded. The log is a reference to the fixture's list and has to outlive the device.
    LoggingDevice(std::unique_ptr<WaveDevice> real, std::vector<std::string>& log) : real_(std::move(real)), log_(log)
    {
        log_.push_back("open");
    }
    // Destruction is what closes a device here, so "close" in the log shows that the player let go
    // of its pointer. The entry is written in the destructor's body, before real_ itself is
    // destroyed.
    ~LoggingDevice() override { log_.push_back("close"); }
    bool playFrom(int32_t ms) override
    {
        log_.push_back("play " + std::to_string(ms));
        return real_->playFrom(ms);
    }
    void stop() override
    {
        log_.push_back("stop");
        real_->stop();
    }
    // A query, not a command, so it leaves no log entry; the expected lists would otherwise depend
    // on how often the player asks. Members of WaveDevice that this class does not override, such
    // as follow and startDelay, answer as the base class does and do not reach the real device.
    bool isPlaying() const override { return real_->isPlaying(); }
    void setSpeed(int percent) override
    {
        log_.push_back("speed " + std::to_string(percent));
        real_->setSpeed(percent);
    }

private:
    std::unique_ptr<WaveDevice> real_;
    std::vector<std::string>& log_;
};

class Player : public ::testing::Test {
protected:
    // All hooks are in place before a test creates its play window, because the window's
    // constructor already reads the settings, places itself on the screen and may report errors.
    // The control window and its global come first too, as loading a section updates its buttons,
    // slider and menu.
    void SetUp() override
    {
        InstallFontSubstitutions();
        // Message texts are collected in shown. The tests compare that list, and an empty one at
        // the end means that nothing was reported along the way.
        GuiMessageBox::installRecorder(&shown);
        MediaTimer::setHeldForTests(true); // ticks and glide steps are sent by the tests
        // A fixed screen makes the expected positions computable: a centred window, for instance,
        // has its left edge at (1024 - width) / 2 whatever display the tests run on.
        TPlayForm::screenSizeOverride = QSize(1024, 768);
        // The hook is static while the fixture is new for each test, so SetUp assigns it again
        // with the current this. A failed open is passed on as nullptr and is not logged.
        TPlayForm::openWaveDevice = [this](const std::string& path, QString* error) -> std::unique_ptr<WaveDevice> {
            auto real = WaveDevice::open(path, error);
            if (!real)
                return nullptr;
            return std::make_unique<LoggingDevice>(std::move(real), log);
        };
        // The command line is a global that ParsePlayRange also rewrites, so a range set by an
        // earlier test would otherwise carry over into this one.
        commandLine.clear();
        control = std::make_unique<TControlForm>();
        ControlForm = control.get();
    }

    // The play window goes first, since it still drives the control window's widgets while it
    // closes; the globals are cleared before the control window is destroyed. The static switches
    // of GuiMessageBox, MediaTimer and TPlayForm are put back so that later tests start from the
    // normal state.
    void TearDown() override
    {
        if (form && !form->isClosed())
            form->close();
        form.reset();
        PlayForm = nullptr;
        ControlForm = nullptr;
        control.reset();
        GuiMessageBox::installRecorder(nullptr);
        MediaTimer::setHeldForTests(false);
        MediaTimer::setCapsFailureForTests(false);
        TPlayForm::screenSizeOverride = QSize();
    }

    // The running number gives each recording a file of its own, so a second write in a test does
    // not replace a file that a window may still be reading. A failed write is reported but does
    // not stop the test, and the path is returned all the same.
    std::string write(const std::vector<Section>& sections, bool forceContainer = false)
    {
        const std::string path = dir.path("rec" + std::to_string(files++) + ".rec");
        const auto written = fixture::WriteRecording(path, sections, fixture::ProgramImage(64), forceContainer);
        EXPECT_TRUE(written.ok) << written.error;
        return path;
    }

    // Creates the window (FormCreate) without showing it.
    TPlayForm& create(const std::string& path)
    {
        // The assignment builds the new window before it destroys the old one. Tests that open
        // several windows therefore call form.reset() in between, so that two of them do not share
        // the timers and the PlayForm global.
        form = std::make_unique<TPlayForm>(QString::fromStdString(path));
        PlayForm = form.get();
        return *form;
    }
    // Creates the window and runs its first show: section 0 loads and plays.
    TPlayForm& open(const std::string& path)
    {
        // FormShow is called directly and the widget stays hidden, which is enough for loading and
        // ticking. Tests that need real resizes or paints call show() themselves afterwards.
        create(path).FormShow();
        return *form;
    }

    // Builds the expected composedFrame: the recorded picture, then the caption, then the time
    // label. The order matters where the two texts overlap. Click rings and the cursor are left
    // out because the player draws them on the canvas only, so a test that needs them adds them to
    // a copy.
    static Picture Composed(const Section& s, int frame, const std::string& timeText = {})
    {
        Picture picture = fixture::FramePicture(s, frame);
        if (!s.extras.captionText.empty()) {
            CaptionStyle style;
            style.text = gbkToUnicode(s.extras.captionText);
            style.x = s.extras.captionX;
            style.y = s.extras.captionY;
            style.sizePoints = s.extras.captionFontSize;
            style.fontName = gbkToUnicode(s.extras.captionFontName);
            style.color = s.extras.captionFontColor;
            style.bold = s.extras.captionBold == 1;
            DrawCaption(picture, style);
        }
        if (!timeText.empty())
            DrawTimeLabel(picture, timeText);
        return picture;
    }

    // With full screen and maximised off, the window takes the picture's size and shows it 1:1.
    // Canvas and recorded picture can then be compared pixel by pixel without any scaling in
    // between.
    static Section Small(int frames = 12)
    {
        Section s;
        s.width = 200;
        s.height = 150;
        s.frames = frames;
        s.settings.fullScreen = 0;
        s.settings.maximized = 0;
        s.settings.border = 1;
        return s;
    }

    fixture::TempDir dir;
    int files = 0;
    QStringList shown;
    std::vector<std::string> log;
    std::unique_ptr<TControlForm> control;
    std::unique_ptr<TPlayForm> form;
};

// ---------------------------------------------------------------------------
// Settings of section 0 applied to the window

TEST_F(Player, SectionSettingsShapeTheWindow)
{
    // The first four values go into the recording, the rest is what the window must make of them.
    // sizeable means a window with a frame, and fullScreenAfter is the setting as the player
    // leaves it, which may differ from the recorded one.
    struct Case {
        int fullScreen, border, maximized, positionMode;
        bool n1, sizeable, isMaximized;
        int fullScreenAfter;
    };
    // In the first row maximized 1 turns full screen on although fullScreen is recorded as 0, so
    // N1 is checked and the setting becomes 1. With maximized 2 the window is still maximised, but
    // N1 stays unchecked and the setting stays 0. Of the borders tried, 1 gives a sizeable window
    // while 0 and 2 give a frameless one.
    const Case cases[] = {
        {0, 0, 1, 1, true, false, true, 1},  // the full-screen default
        {0, 0, 2, 1, false, false, true, 0}, // only exactly 1 makes the default
        {1, 1, 0, 1, true, true, false, 1},  // full screen does not choose the border
        {0, 2, 0, 1, false, false, false, 0}, {0, 1, 0, 0, false, true, false, 0},
    };
    for (const Case& c : cases) {
        Section s = Small(3);
        s.settings.fullScreen = c.fullScreen;
        s.settings.border = c.border;
        s.settings.maximized = c.maximized;
        s.settings.positionMode = c.positionMode;
        s.settings.left = 33;
        s.settings.top = 44;
        s.settings.showTime = 1;
        s.settings.autoZoom = 0;
        s.settings.loop = 1;
        s.settings.autoExit = 0;
        // Recorded colours keep blue in the high byte (0x00BBGGRR), so 0x00FF0000 has to come out
        // as QColor(0, 0, 255). Read as RGB it would be red.
        s.settings.backColor = 0x00FF0000;
        s.settings.title = "Player";
        TPlayForm& f = create(write({s}));
        // The distance from the start of the array is the row's index, which names the failing
        // case in the messages.
        const std::string which = std::to_string(&c - cases);
        EXPECT_EQ(f.N1->isChecked(), c.n1) << which;
        EXPECT_EQ(f.settings.fullScreen, c.fullScreenAfter) << which;
        EXPECT_EQ(!f.windowFlags().testFlag(Qt::FramelessWindowHint), c.sizeable) << which;
        EXPECT_EQ(bool(f.windowState() & Qt::WindowMaximized), c.isMaximized) << which;
        // Each menu mark mirrors one recorded setting: N10 follows showTime, N2 autoZoom, N3 loop
        // and N7 autoExit. The recorded values differ between them, so a mix-up of two marks with
        // different values would show.
        EXPECT_TRUE(f.N10->isChecked());
        EXPECT_FALSE(f.N2->isChecked());
        EXPECT_TRUE(f.N3->isChecked());
        EXPECT_FALSE(f.N7->isChecked());
        EXPECT_EQ(f.palette().color(QPalette::Window), QColor(0, 0, 255));
        EXPECT_EQ(f.windowTitle(), QStringLiteral("Player"));
        EXPECT_EQ(ApplicationTitle(), QStringLiteral("Player"));
        // A maximised window ignores the recorded place, so its position is not compared.
        // Otherwise positionMode 1 uses left and top as they stand, and mode 0 centres the outer
        // frame, not the client area, on the 1024 pixel wide screen.
        if (!c.isMaximized) {
            if (c.positionMode == 1)
                EXPECT_EQ(f.pos(), QPoint(33, 44)) << which;
            else
                EXPECT_EQ(f.frameGeometry().left(), (1024 - f.frameGeometry().width()) / 2) << which;
        }
        form.reset();
    }
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
}

TEST_F(Player, UnreadableRecordingSaysFailed1AndStaysEmpty)
{
    // The file does not exist, so the constructor reports the failure itself and clears firstShow.
    // FormShow then finds nothing to load: it must not start playing and must not report the same
    // failure a second time.
    TPlayForm& f = create(dir.path("missing.rec"));
    EXPECT_EQ(shown, QStringList{QStringLiteral("failed1")});
    EXPECT_FALSE(f.firstShow);
    f.FormShow();
    EXPECT_FALSE(f.playing.load());
    EXPECT_EQ(shown.size(), 1);
}

// ---------------------------------------------------------------------------
// Loading: fitting, clock constants, range

TEST_F(Player, PictureIsFittedIntoTheDisplayArea)
{
    struct Case {
        QSize screen;
        int fullScreen, autoZoom;
        QRect image;
        bool scaled;
    };
    // In the first row the 800x600 picture fits and is centred: (1024 - 800) / 2 = 112 and (768 -
    // 600) / 2 = 84. On the 640x480 screen the control shrinks to the screen either way; autoZoom
    // decides whether the picture is stretched into it or shown 1:1 and clipped.
    const Case cases[] = {
        {{1024, 768}, 1, 1, {112, 84, 800, 600}, false},
        {{640, 480}, 1, 1, {0, 0, 640, 480}, true},
        {{640, 480}, 1, 0, {0, 0, 640, 480}, false},
        {{1024, 768}, 0, 1, {0, 0, 800, 600}, false}, // the window takes the picture's size
    };
    for (const Case& c : cases) {
        // The screen size has to be set before open, because the window is sized and the picture
        // fitted while it is created and loaded. TearDown clears the override again.
        TPlayForm::screenSizeOverride = c.screen;
        Section s;
        s.width = 800;
        s.height = 600;
        s.frames = 2;
        s.settings.fullScreen = c.fullScreen;
        s.settings.autoZoom = c.autoZoom;
        s.settings.maximized = 0;
        s.settings.border = 1;
        TPlayForm& f = open(write({s}));
        const std::string which = std::to_string(&c - cases);
        EXPECT_EQ(f.Image1->geometry(), c.image) << which;
        EXPECT_EQ(f.Image1->canvas.size(), c.image.size()) << which;
        EXPECT_EQ(f.scaledDisplay, c.scaled) << which;
        f.close();
        form.reset();
    }
}

// Resizing the shown window places the picture: centred where it fits, from
// the left or top edge where it overflows, fitted to the window there only
// with automatic zoom; a window of 10 pixels or less moves nothing. The
// automatic zoom command only decides whether the picture is stretched.
TEST_F(Player, ResizePlacesThePictureAndAutomaticZoomStretchesOverflows)
{
    Section s = Small(30);
    s.settings.autoZoom = 0;
    s.settings.border = 0; // no frame: the outer size is the client size
    TPlayForm& f = open(write({s}));
    f.show();
    QCoreApplication::processEvents();
    struct Step {
        const char* name;
        QSize client;
        bool zoomClick; // N2Click before the resize
        QRect image;
        bool scaled;
    };
    // The steps build on one another, so their order matters. 300x250 centres the 200x150 picture
    // at (50, 50). At a width of 120 it overflows and starts at 0, keeping its 200 pixels until
    // zoom fits it to 120. The tiny window and the zoom-off step both keep the 120x100 extent
    // reached before them, and 400x300 brings back the full size at (100, 75).
    const Step steps[] = {
        {"larger: centred", {300, 250}, false, {50, 50, 200, 150}, false},
        {"narrower: from the left, the width kept", {120, 250}, false, {0, 50, 200, 150}, false},
        {"zoom on: the width fitted", {120, 250}, true, {0, 50, 120, 150}, true},
        {"smaller both ways, zoom on", {120, 100}, false, {0, 0, 120, 100}, true},
        {"tiny window: nothing moves", {8, 8}, false, {0, 0, 120, 100}, true},
        {"zoom off: the last extent kept", {120, 100}, true, {0, 0, 120, 100}, false},
        {"larger again", {400, 300}, false, {100, 75, 200, 150}, false},
    };
    for (const Step& step : steps) {
        // The command comes first so that the resize after it already places the picture by the
        // new zoom mode.
        if (step.zoomClick)
            f.N2Click();
        f.resize(step.client);
        QCoreApplication::processEvents();
        f.FormResize(); // in case the platform folded two resizes into one
        EXPECT_EQ(f.Image1->geometry(), step.image) << step.name;
        EXPECT_EQ(f.Image1->canvas.size(), step.image.size()) << step.name;
        EXPECT_EQ(f.scaledDisplay, step.scaled) << step.name;
        // Resizing must give its lock back. A count left above zero would look like a frame tick
        // still at work, and the glide draws nothing then.
        EXPECT_EQ(f.busyTicks.load(), 0) << step.name;
    }
    // The zoom command itself moves nothing; it only follows the client size.
    f.resize(150, 100);
    QCoreApplication::processEvents();
    // The window is now smaller than the picture both ways, so zoom has something to stretch. The
    // geometry is remembered to show that both clicks change the display mode and leave the
    // control where it is.
    const QRect before = f.Image1->geometry();
    f.N2Click();
    EXPECT_TRUE(f.N2->isChecked());
    EXPECT_TRUE(f.scaledDisplay);
    EXPECT_EQ(f.Image1->geometry(), before);
    f.N2Click();
    EXPECT_FALSE(f.N2->isChecked());
    EXPECT_FALSE(f.scaledDisplay);
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
}

// What the picture control should show: composedFrame as it stands, 1:1
// from its top-left corner or stretched over the control.
QImage ShownPicture(const TPlayForm& f)
{
    // The expectation is computed from the player's present state, so it fits each size and mode.
    // White fills whatever composedFrame does not cover in 1:1 display, and a canvas smaller than
    // the picture clips it at the right and bottom. The painter keeps its default hints because
    // the comparison is exact to the pixel.
    QImage expected(f.Image1->canvas.size(), QImage::Format_RGB32);
    expected.fill(Qt::white);
    QPainter painter(&expected);
    if (f.scaledDisplay)
        painter.drawImage(expected.rect(), AsQImage(f.composedFrame));
    else
        painter.drawImage(0, 0, AsQImage(f.composedFrame));
    return expected;
}

// Whatever changes the picture control's size or the display mode shows the
// picture again at once, paused or not: with the time label and caption the
// last frame left, neither cropped nor white where the control grew.
TEST_F(Player, PictureIsShownAgainAfterResizeZoomOrFullScreen)
{
    for (const bool paused : {true, false}) {
        const std::string which = paused ? "paused" : "playing";
        Section s = Small(30);
        // The cursor is drawn on the canvas but not into composedFrame, so ShownPicture could not
        // match with one. The time label is switched on because it is part of composedFrame: a
        // repaint from the bare recorded picture would lose it and fail.
        s.cursor = false;
        s.settings.showTime = 1;
        s.settings.autoZoom = 0;
        TPlayForm& f = open(write({s}));
        f.show();
        QCoreApplication::processEvents();
        for (int i = 0; i < 3; ++i)
            f.sendPlayFrame();
        if (paused)
            f.N6Click();
        // A copy of the frame as the last tick left it. Each expectShown compares composedFrame
        // with it first, which shows that the display commands repaint the existing frame and
        // neither decode nor compose another one.
        const Picture composed = f.composedFrame;
        const auto expectShown = [&](const std::string& step) {
            EXPECT_EQ(f.composedFrame, composed) << which << ": " << step;
            EXPECT_EQ(f.Image1->canvas, ShownPicture(f)) << which << ": " << step;
        };
        f.resize(120, 100);
        QCoreApplication::processEvents();
        expectShown("smaller, the picture clipped");
        f.N2Click();
        ASSERT_TRUE(f.scaledDisplay);
        expectShown("zoom on");
        f.resize(130, 110);
        QCoreApplication::processEvents();
        expectShown("resized while zoomed");
        f.N2Click();
        expectShown("zoom off");
        f.resize(400, 300);
        QCoreApplication::processEvents();
        // At 400x300 there is room again, so the control must be back at the full 200x150. It has
        // just grown from a smaller size, which is where unpainted white would appear.
        ASSERT_EQ(f.Image1->size(), QSize(200, 150));
        expectShown("larger again");
        f.N1Click();
        QCoreApplication::processEvents();
        expectShown("full screen");
        f.N1Click();
        QCoreApplication::processEvents();
        expectShown("full screen left");
        // Neither the resizes nor the two full-screen switches may change whether the player is
        // paused.
        EXPECT_EQ(f.N6->isChecked(), paused);
        f.close();
        form.reset();
    }
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
}

// Switching the time label off takes the label the last frame drew away at
// once; no later frame would.
TEST_F(Player, TimeLabelSwitchedOffLeavesThePicture)
{
    for (const bool paused : {false, true}) {
        const std::string which = paused ? "paused" : "playing";
        Section s = Small(12);
        s.cursor = false;
        s.settings.showTime = 1;
        TPlayForm& f = open(write({s}));
        // Loading has shown frame 0, so three ticks bring frame 3 to the screen. The check after
        // the loop makes sure that a label is there at all; without it the test would pass on a
        // player that draws none.
        for (int i = 0; i < 3; ++i)
            f.sendPlayFrame();
        ASSERT_NE(f.composedFrame, fixture::FramePicture(s, 3)) << which; // the label is there
        if (paused)
            f.N6Click();
        f.N10Click();
        EXPECT_FALSE(f.N10->isChecked());
        // Both images have to be free of the label. If only the canvas were cleaned, the next
        // repaint from composedFrame would bring the label back.
        EXPECT_EQ(f.composedFrame, fixture::FramePicture(s, 3)) << which;
        EXPECT_EQ(f.Image1->canvas, fixture::FramePicture(s, 3)) << which;
        if (paused)
            f.N6Click();
        f.sendPlayFrame();
        EXPECT_EQ(f.Image1->canvas, fixture::FramePicture(s, 4)) << which;
        f.N10Click(); // on again: the next frame has its label
        f.sendPlayFrame();
        // The label counts from 1 while the frame index counts from 0: frame 5 of 12 is labelled
        // with the times of 6 and 12.
        EXPECT_EQ(f.composedFrame,
                  Composed(s, 5, FormatPlayTime(6, s.frameInterval) + "/" + FormatPlayTime(12, s.frameInterval)))
            << which;
        form.reset();
    }
}

// Leaving full screen with a picture larger than the screen keeps the whole
// window, title bar included, on the screen's usable area; the picture is
// clipped there, or fitted with automatic zoom.
TEST_F(Player, LeavingFullScreenKeepsALargePictureWindowOnTheScreen)
{
    // The picture is larger than the screen in both directions and the recorded place, (300, 200),
    // would push the window out even further. The window therefore has to be made smaller and
    // moved as well, with either way of placing it.
    TPlayForm::screenSizeOverride = QSize(640, 480);
    for (const int autoZoom : {0, 1}) {
        for (const int positionMode : {0, 1}) {
            const std::string which =
                "autoZoom " + std::to_string(autoZoom) + ", positionMode " + std::to_string(positionMode);
            Section s = Small(4);
            s.width = 800;
            s.height = 600;
            s.cursor = false;
            s.settings.fullScreen = 1;
            s.settings.autoZoom = autoZoom;
            s.settings.positionMode = positionMode;
            s.settings.left = 300;
            s.settings.top = 200;
            TPlayForm& f = open(write({s}));
            f.show();
            QCoreApplication::processEvents();
            f.N1Click();
            QCoreApplication::processEvents();
            ASSERT_FALSE(f.N1->isChecked()) << which;
            // frameGeometry includes title bar and border, which size() leaves out. Checking the
            // client area alone would accept a window whose title bar lies above the screen.
            EXPECT_TRUE(QRect(0, 0, 640, 480).contains(f.frameGeometry()))
                << which << ": " << f.frameGeometry().x() << "," << f.frameGeometry().y() << " "
                << f.frameGeometry().width() << "x" << f.frameGeometry().height();
            EXPECT_LT(f.width(), 800) << which;
            EXPECT_EQ(f.scaledDisplay, autoZoom == 1) << which;
            EXPECT_EQ(f.Image1->pos(), QPoint(0, 0)) << which;
            // With automatic zoom the picture has to fill the reduced client area exactly; without
            // it the size is left open here and the canvas is compared with the clipped picture.
            if (autoZoom == 1) {
                EXPECT_EQ(f.Image1->size(), f.size()) << which;
            }
            EXPECT_EQ(f.Image1->canvas, ShownPicture(f)) << which;
            f.close();
            form.reset();
        }
    }
}

// The control window's place at the start counts its title bar and border.
TEST_F(Player, ControlWindowIsPlacedByItsOuterSize)
{
    control->show(); // once shown, the window system has told its frame
    QCoreApplication::processEvents();
    Section s = Small(4);
    s.settings.controlWindowAtStart = 1;
    open(write({s}));
    QCoreApplication::processEvents();
    ASSERT_TRUE(control->isVisible());
    const QRect outer = control->frameGeometry();
    EXPECT_GT(outer.height(), control->height()); // a frame there is
    // The window keeps 50 pixels from the right edge and 100 from the bottom. An outer size of
    // 300x200 would put it at 1024 - 300 - 50 = 674 and 768 - 200 - 100 = 468. Placed by its
    // client size, it would come closer to both edges by the width of its frame.
    EXPECT_EQ(outer.left(), 1024 - outer.width() - 50);
    EXPECT_EQ(outer.top(), 768 - outer.height() - 100);
}

// Full screen on and off: no border and the whole screen, then a sizeable
// border, the picture's size and the recorded place (or the centre); the
// gate is free again after each switch.
TEST_F(Player, FullScreenSwitchesBorderStateSizeAndPlace)
{
    // The platform's own screen: a maximised window takes its size.
    TPlayForm::screenSizeOverride = QSize();
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    for (const int positionMode : {1, 0}) {
        Section s = Small(30);
        // The section starts without a border, so a sizeable window after full screen can only
        // come from the switch itself and not from the recorded setting.
        s.settings.border = 0;
        s.settings.positionMode = positionMode;
        s.settings.left = 33;
        s.settings.top = 44;
        TPlayForm& f = open(write({s}));
        f.show();
        QCoreApplication::processEvents();
        const std::string which = "positionMode " + std::to_string(positionMode);
        ASSERT_FALSE(f.N1->isChecked()) << which;

        f.N1Click();
        QCoreApplication::processEvents();
        EXPECT_TRUE(f.N1->isChecked()) << which;
        EXPECT_EQ(f.settings.fullScreen, 1) << which;
        EXPECT_TRUE(f.windowFlags().testFlag(Qt::FramelessWindowHint)) << which;
        EXPECT_TRUE(f.windowState() & Qt::WindowMaximized) << which;
        EXPECT_EQ(f.size(), screen) << which;
        // The picture keeps its 200x150 pixels in full screen and is centred; on a 1024x768 screen
        // its corner would be at (412, 309).
        EXPECT_EQ(f.Image1->geometry(), QRect((screen.width() - 200) / 2, (screen.height() - 150) / 2, 200, 150))
            << which;
        EXPECT_EQ(f.busyTicks.load(), 0) << which;
        // The flag covers the time in which border, state and size change one after another. Left
        // set, it would make the player believe that the switch is still going on.
        EXPECT_FALSE(f.fullScreenSwitching) << which;

        f.N1Click();
        QCoreApplication::processEvents();
        EXPECT_FALSE(f.N1->isChecked()) << which;
        EXPECT_EQ(f.settings.fullScreen, 0) << which;
        EXPECT_FALSE(f.windowFlags().testFlag(Qt::FramelessWindowHint)) << which; // sizeable, whatever border says
        EXPECT_FALSE(f.windowState() & Qt::WindowMaximized) << which;
        EXPECT_EQ(f.size(), QSize(200, 150)) << which;
        EXPECT_EQ(f.Image1->geometry(), QRect(0, 0, 200, 150)) << which;
        if (positionMode == 1)
            EXPECT_EQ(f.pos(), QPoint(33, 44)) << which;
        else
            EXPECT_EQ(f.frameGeometry().left(), (screen.width() - f.frameGeometry().width()) / 2) << which;
        EXPECT_EQ(f.busyTicks.load(), 0) << which;
        f.close();
        form.reset();
    }
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
}

TEST_F(Player, ClockConstantsFollowTheFrameInterval)
{
    struct Case {
        int interval, stepsPerFrame;
    };
    // The expected steps are the interval divided by 40 ms, rounded down, but at least one: 166
    // gives 4, 100 and 80 give 2, and 39 gives 1 where the plain division would give 0. Both 80
    // and 39 sit at the edge of a step.
    for (const Case c : {Case{166, 4}, Case{100, 2}, Case{80, 2}, Case{30, 1}, Case{39, 1}}) {
        Section s = Small(3);
        s.frameInterval = c.interval;
        TPlayForm& f = open(write({s}));
        EXPECT_EQ(f.glideStepsPerFrame, c.stepsPerFrame) << c.interval;
        // glideSteps is the count for the glide at hand and starts equal to glideStepsPerFrame.
        // The two part after a click, which uses up some of the steps, so the per-frame value is
        // kept separately.
        EXPECT_EQ(f.glideSteps, c.stepsPerFrame) << c.interval;
        EXPECT_NE(frameTimerId, 0u);
        EXPECT_NE(cursorTimerId, 0u);
        EXPECT_TRUE(f.playing.load());
        EXPECT_EQ(f.busyTicks.load(), 0);
        f.close();
        form.reset();
    }
}

TEST(PlayRange, ParsesTheCommandLineExactly)
{
    struct Case {
        const char* text;
        int frameCount;
        std::optional<std::pair<int32_t, int32_t>> range;
    };
    // The first number has to be below the second where the two differ, and the second has to be a
    // valid frame index: (1,2) needs at least 3 frames, and 587 is the last one of 588. A missing
    // closing bracket and text after it are accepted, but letters inside the numbers and a space
    // within the word are not.
    const Case cases[] = {
        {"  PlayFromTo(10,50)\t", 588, std::pair{10, 50}},
        {"playfromto(1,2)", 3, std::pair{1, 2}},
        {"playfromto(1,2)", 2, std::nullopt},
        {"playfromto(5)", 588, std::nullopt},
        {"playfromto(10,50", 588, std::pair{10, 50}},
        {"playfromto(50,10)", 588, std::nullopt},
        {"playfromto(-1,10)", 588, std::nullopt},
        {"playfromto(10,588)", 588, std::nullopt},
        {"playfromto(10,587)", 588, std::pair{10, 587}},
        {"playfromto(a,50)", 588, std::nullopt},
        {"playfromto(10,5x)", 588, std::nullopt},
        {"play fromto(1,50)", 588, std::nullopt},
        {"playfromto(1,50) more", 588, std::pair{1, 50}},
        {"", 588, std::nullopt},
    };
    for (const Case& c : cases) {
        // ParsePlayRange changes the text it is given, so each row gets a copy of its own.
        QByteArray text(c.text);
        EXPECT_EQ(ParsePlayRange(text, c.frameCount), c.range) << c.text;
    }
    // The parser trims the blanks and turns the letters to lower case in place. As the player
    // hands in its global command line, this is the form that later readers of the global see.
    QByteArray text("  PlayFromTo(10,50)  ");
    ParsePlayRange(text, 588);
    EXPECT_EQ(text, QByteArray("playfromto(10,50)")); // the global keeps its trimmed form
}

TEST_F(Player, CommandLineRangeStartsAtItsFirstFrameWithSound)
{
    Section s = Small(30);
    s.wav = fixture::MakeWav(8000, 1, 8000);
    // The blanks and capitals are left for the parser to clean up. The range has to be set before
    // open, as the first show is what applies it.
    commandLine = " PlayFromTo(10,20) ";
    TPlayForm& f = open(write({s}));
    EXPECT_TRUE(f.rangeActive);
    EXPECT_EQ(f.rangeFrom, 10);
    EXPECT_EQ(f.rangeTo, 20);
    // currentFrame is the next frame to show, one ahead of the picture on screen: frame 10 is
    // shown and 11 comes next. The other tests count the same way, so after loading from the start
    // it is 1.
    EXPECT_EQ(f.currentFrame, 11);
    EXPECT_EQ(f.composedFrame, fixture::FramePicture(s, 10));
    // The sound starts at the range's first frame: 10 frames of 100 ms each make 1000 ms. A start
    // at 0 followed by a jump would show as a second play command.
    EXPECT_EQ(log, (std::vector<std::string>{"open", "play 1000"}));
    // Index points every 5 frames: point 2 (frame 10) is the last at or before 10.
    EXPECT_EQ(control->lastSliderPosition, 2);
    EXPECT_EQ(control->TrackBar1->value(), 2);
    // The points at frames 0, 5, 10, 15, 20 and 25 are six in all, so the highest slider position
    // is 5.
    EXPECT_EQ(control->TrackBar1->maximum(), 5);
}

TEST_F(Player, SeveralSectionsIgnoreTheCommandLine)
{
    // The range would be valid for 12 frames, so it is the second section and not the bounds check
    // that makes the player ignore it.
    commandLine = "playfromto(2,5)";
    TPlayForm& f = open(write({Small(12), Small(12)}));
    EXPECT_FALSE(f.rangeActive);
    EXPECT_EQ(f.currentFrame, 1);
}

TEST_F(Player, TimerFailuresAreReportedAndThePlayerStaysUsable)
{
    Section s = Small(6);
    // No timer can run with a period of 0, so the frame timer and the cursor timer each report
    // their own failure. The player still counts as playing, and ticks sent by hand, pause and
    // resume go on working.
    s.frameInterval = 0;
    TPlayForm& f = open(write({s}));
    EXPECT_EQ(shown, (QStringList{QStringLiteral("设置定时器1失败"), QStringLiteral("设置定时器2失败")}));
    EXPECT_TRUE(f.playing.load());
    f.sendPlayFrame();
    EXPECT_EQ(f.currentFrame, 2);
    f.N6Click();
    EXPECT_FALSE(f.playing.load());
    f.N6Click();
    EXPECT_TRUE(f.playing.load());
    form.reset();

    // The recorder keeps adding to the same list, so the messages of the first half have to go
    // before the second is compared.
    shown.clear();
    // Here the failure comes earlier, when the timer's capabilities are asked for. It is reported
    // once for both timers, no frame timer is set, and a tick sent by hand still moves on to the
    // next frame.
    MediaTimer::setCapsFailureForTests(true);
    TPlayForm& g = open(write({Small(6)}));
    EXPECT_EQ(shown, QStringList{QStringLiteral("设置定时器失败")});
    EXPECT_EQ(frameTimerId, 0u);
    EXPECT_TRUE(g.playing.load());
    g.sendPlayFrame();
    EXPECT_EQ(g.currentFrame, 2);
}

// ---------------------------------------------------------------------------
// The frame tick

TEST_F(Player, ShownFrameIsThePictureWithCaptionTimeLabelRingsAndCursor)
{
    Section s = Small(6);
    s.extras.captionText = QStringToGbk(QStringLiteral("演示 Abc"));
    s.extras.captionX = 150;
    s.extras.captionY = 2;
    s.extras.captionFontSize = 12;
    s.extras.captionFontName = QStringToGbk(QStringLiteral("宋体"));
    s.extras.captionFontColor = 0x0000FF00;
    s.extras.captionBold = 1;
    s.settings.showTime = 1;
    s.settings.showClickMarks = 1;
    // Frame 2 has two click records, and only the last one may leave rings. The fourth value of a
    // record is the number drawn with the rings, so frame 2 must show "3" at (70, 60) and nothing
    // at (60, 50).
    s.clicks = {{2, 60, 50, 1}, {2, 70, 60, 3}, {3, 40, 40, 2}};
    TPlayForm& f = open(write({s}));
    ASSERT_EQ(f.Image1->geometry(), QRect(0, 0, 200, 150));
    const auto iconBytes = fixture::IconAt(s, 2);
    const auto icon = LoadIcon(iconBytes.data(), iconBytes.size());
    ASSERT_TRUE(icon.has_value());

    for (int frame = 1; frame <= 3; ++frame) {
        f.sendPlayFrame();
        // The index of the next frame equals the count shown in the label, which is why the
        // expected label below uses frame + 1: frame 1 is labelled as 2 of 6.
        ASSERT_EQ(f.currentFrame, frame + 1);
        // Each frame's label over a picture free of the previous one's.
        const Picture composed =
            Composed(s, frame, FormatPlayTime(frame + 1, s.frameInterval) + "/" + FormatPlayTime(6, s.frameInterval));
        ASSERT_EQ(f.composedFrame, composed) << frame;
        // Rings and cursor go on a copy, in the order the player uses: rings first and the cursor
        // above them. composedFrame has already been found free of both, which is what lets the
        // next tick start from a clean picture.
        Picture screen = composed;
        if (frame == 2)
            DrawClickRings(screen, 70, 60, "3"); // the second record of the same frame
        if (frame == 3)
            DrawClickRings(screen, 40, 40, "2");
        const auto cursor = fixture::CursorAt(s, frame);
        const auto frameIcon = fixture::IconAt(s, frame);
        const auto loaded = LoadIcon(frameIcon.data(), frameIcon.size());
        // A frame may have no cursor, so it is drawn only where the recording gives one.
        if (cursor)
            DrawCursor(screen, cursor->x, cursor->y, *loaded);
        EXPECT_EQ(f.Image1->canvas, screen) << frame;
        // Frame 1 has no click and leaves the mark at 0; frames 2 and 3 each set it. It would be
        // cleared by the glide, but no glide message is sent here.
        EXPECT_EQ(f.clickAtFrame, frame >= 2 ? 1 : 0);
    }
    // After frame 3 the title counts 3 where the label in the picture counts 4. The trailing blank
    // is part of the title's format.
    EXPECT_EQ(f.windowTitle(),
              ToQString(FormatPlayTime(3, s.frameInterval) + "/" + FormatPlayTime(6, s.frameInterval) + " "));
    EXPECT_EQ(control->Label1->text(), QStringLiteral("帧: 4/6 时间: 0:0/0:0"));
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
}

TEST_F(Player, StretchedDisplayDrawsTheCursorButNoRingAndKeepsTheComposedFrameClean)
{
    // The 200x150 picture has to be reduced to 160x120, four fifths of its size each way, which
    // forces the stretched display.
    TPlayForm::screenSizeOverride = QSize(160, 120);
    Section s = Small(4);
    s.settings.fullScreen = 1;
    s.settings.autoZoom = 1;
    s.settings.showClickMarks = 1;
    s.clicks = {{1, 60, 50, 1}};
    TPlayForm& f = open(write({s}));
    ASSERT_TRUE(f.scaledDisplay);
    f.sendPlayFrame();
    EXPECT_EQ(f.composedFrame, fixture::FramePicture(s, 1));
    Picture withCursor = fixture::FramePicture(s, 1);
    const auto bytes = fixture::IconAt(s, 1);
    const auto cursor = fixture::CursorAt(s, 1);
    // The cursor goes into the picture before it is stretched, so it is reduced along with it.
    // Drawn after the stretching, it would keep its full size and land on a different pixel.
    DrawCursor(withCursor, cursor->x, cursor->y, *LoadIcon(bytes.data(), bytes.size()));
    QImage expected(160, 120, QImage::Format_RGB32);
    {
        QPainter painter(&expected);
        painter.drawImage(expected.rect(), AsQImage(std::as_const(withCursor)));
    }
    EXPECT_EQ(f.Image1->canvas, expected);
    // The click is noted although no ring is drawn, as the mark also controls how the cursor glide
    // waits.
    EXPECT_EQ(f.clickAtFrame, 1);
}

TEST_F(Player, EndOfSectionFollowsTheLoopMarkAndTheKindOfFile)
{
    enum Outcome { Closed, Restarted, NextSection, FirstSection };
    struct Case {
        int sections;
        bool loop;
        bool range;
        bool lastSection;
        Outcome outcome;
    };
    // A range closes the player at its end even with loop on. In a file of two sections the first
    // always leads to the second, with or without loop, and the mark matters after the last one,
    // which closes the player or goes back to the first section.
    const Case cases[] = {
        {1, false, false, false, Closed}, {1, true, false, false, Restarted},    {1, true, true, false, Closed},
        {1, false, true, false, Closed},  {2, false, false, false, NextSection}, {2, true, false, false, NextSection},
        {2, false, false, true, Closed},  {2, true, false, true, FirstSection},
    };
    for (const Case& c : cases) {
        const std::string which = std::to_string(&c - cases);
        commandLine = c.range ? "playfromto(2,6)" : "";
        std::vector<Section> sections(c.sections, Small(8));
        TPlayForm& f = open(write(sections));
        // The recordings start with loop off, so a single click turns it on. The two assertions
        // after it check that start and show that N7 is the opposite mark.
        if (c.loop)
            f.N3Click();
        ASSERT_EQ(f.N3->isChecked(), c.loop);
        ASSERT_NE(f.N7->isChecked(), c.loop);
        if (c.lastSection)
            f.playdjexei(1);
        // The position is moved to the end by hand, to 6 for the range and to 8 otherwise, so that
        // a single tick runs into the end of the section.
        f.currentFrame = c.range ? f.rangeTo : f.frameCount;
        f.sendPlayFrame();
        switch (c.outcome) {
        case Closed:
            EXPECT_TRUE(f.isClosed()) << which;
            break;
        case Restarted:
            EXPECT_FALSE(f.isClosed()) << which;
            // A restart has already shown frame 0 when the tick returns, so the next frame is 1
            // and composedFrame holds the first picture.
            EXPECT_EQ(f.currentFrame, 1) << which;
            EXPECT_EQ(f.composedFrame, fixture::FramePicture(sections[0], 0)) << which;
            break;
        case NextSection:
        case FirstSection:
            EXPECT_FALSE(f.isClosed()) << which;
            EXPECT_EQ(f.currentSection, c.outcome == NextSection ? 1 : 0) << which;
            EXPECT_EQ(f.currentFrame, 1) << which;
            EXPECT_TRUE(f.playing.load()) << which;
            break;
        }
        form.reset();
    }
}

TEST_F(Player, CatchUpSkipsOnlyEmptyFrames)
{
    // Frames 2 to 4 change only the cursor; frame 5 moves the picture.
    const auto writeMoving = [&](std::vector<int> changing, int frames) {
        // Writes a recording whose picture changes only at the listed frames. The fixture's writer
        // moves the picture on by itself, so the frames are added one at a time here.
        const std::string path = dir.path("catchup" + std::to_string(files++) + ".rec");
        RecordingWriter writer(path, fixture::ProgramImage(16));
        Section base = Small(frames);
        SectionSpec sectionSpec = fixture::SpecOf(base);
        writer.beginSection(sectionSpec);
        PictureRecorder recorder(writer, 1, 100);
        Picture picture = fixture::FramePicture(base, 0);
        for (int f = 0; f < frames; ++f) {
            if (std::find(changing.begin(), changing.end(), f) != changing.end())
                picture = fixture::FramePicture(base, f);
            // The cursor stands at x = 2 * f, so each cursor position names its frame: a glide
            // target of 10 belongs to frame 5. The icon is given with the first frame and an empty
            // list stands for no new one.
            recorder.addFrame(picture, Point{2 * f, 10}, f == 0 ? fixture::ArrowIcon() : std::vector<uint8_t>{});
        }
        writer.endSection();
        EXPECT_TRUE(writer.finish());
        return std::pair{path, base};
    };
    struct Case {
        std::vector<int> changing;
        int frames;
        int ticksBefore;
        int missed;
        int currentAfter;
        float glideTargetX; // the stopped catch-up keeps the target it read first
    };
    // In the first row the tick shows frame 1 and makes up for 2, 3 and 4, so 5 is next and the
    // target is 2 * 5 = 10. In the second, frame 2 is made up but the change in frame 3 stops the
    // run: next is 3, while the target stays at 2 * 2 = 4. In the third nothing is made up, as the
    // section is nearly over.
    const Case cases[] = {
        {{1, 5}, 12, 0, 3, 5, 10}, // three empty frames made up
        {{1, 3}, 12, 0, 3, 3, 4},  // an update in the second frame ahead stops after one
        {{1}, 8, 3, 3, 5, 10},     // never within the last two frames
    };
    for (const Case& c : cases) {
        const std::string which = std::to_string(&c - cases);
        const auto [path, base] = writeMoving(c.changing, c.frames);
        TPlayForm& f = open(path);
        for (int i = 0; i < c.ticksBefore; ++i)
            f.sendPlayFrame();
        // Periods of the frame timer that elapse while the tick works.
        bool inject = true;
        // The title changes while a tick is at work, so this signal is a point inside the tick.
        // Calling FrameTimerProc from it has the same effect as periods of the timer that run out
        // before the tick is done.
        const auto connection = QObject::connect(&f, &QWidget::windowTitleChanged, [&] {
            for (int i = 0; inject && i < c.missed; ++i)
                FrameTimerProc(&f);
            // One round of missed periods is enough. Without the flag each later change of the
            // title would add another round, and the tick would have more to make up than the row
            // says.
            inject = false;
        });
        f.sendPlayFrame();
        QObject::disconnect(connection);
        EXPECT_EQ(f.currentFrame, c.currentAfter) << which;
        // The missed periods have to be worked off or dropped by the end of the tick; a remainder
        // would hold up the following ticks and the glide.
        EXPECT_EQ(f.busyTicks.load(), 0) << which;
        EXPECT_EQ(f.cursorToX, c.glideTargetX) << which;
        // The next tick shows the next frame from where the stream stands.
        const int next = f.currentFrame;
        f.sendPlayFrame();
        // The expected picture is that of the last change at or before the frame shown. If
        // catching up lost its place in the stream, an update would be missed or applied at the
        // wrong frame and this comparison would fail.
        Picture expected = fixture::FramePicture(base, 0);
        for (int changed : c.changing)
            if (changed <= next)
                expected = fixture::FramePicture(base, changed);
        EXPECT_EQ(f.composedFrame, expected) << which;
        EXPECT_EQ(f.cursorFromX, 2.0f * next) << which;
        form.reset();
    }
}

// ---------------------------------------------------------------------------
// The cursor glide

class Glide : public Player {
protected:
    // Sets the state of a glide by hand instead of through a frame tick, so that start, target,
    // step count and click mark can be chosen freely. The even grey makes any stray cursor pixel
    // visible, since a correct step leaves grey everywhere but under the cursor.
    void prepare(QPointF from, QPointF to, int glideSteps, int clickAtFrame = 0)
    {
        TPlayForm& f = open(write({Small(4)}));
        grey = QImage(f.Image1->canvas.size(), QImage::Format_RGB32);
        grey.fill(QColor(90, 90, 90));
        f.Image1->canvas = grey;
        f.cursorFromX = float(from.x());
        f.cursorFromY = float(from.y());
        f.cursorToX = float(to.x());
        f.cursorToY = float(to.y());
        // The background must be saved from the plain grey before the cursor is drawn. Saved
        // afterwards, it would contain the cursor, and each step would put the old one back
        // instead of removing it.
        f.cursorBackground = SaveCursorBackground(ReadOnlyPictureView(grey), f.cursorFromX, f.cursorFromY,
                                                  f.cursorIcon.width(), f.cursorIcon.height());
        Picture canvas = PictureView(f.Image1->canvas);
        DrawCursor(canvas, TruncToPixel(f.cursorFromX), TruncToPixel(f.cursorFromY), f.cursorIcon);
        f.glideSteps = glideSteps;
        f.glideStep = 0;
        f.clickAtFrame = clickAtFrame;
        drawnAt = QPoint(TruncToPixel(f.cursorFromX), TruncToPixel(f.cursorFromY));
    }
    // One message; the cursor must then stand at `at` (or where it stood).
    void step(std::optional<QPoint> at, const std::string& what)
    {
        // sendEvent returns after the message has been handled, so the canvas can be compared
        // straight away. Without a position, drawnAt keeps its last value and the check becomes
        // that nothing moved.
        QEvent message(WM_MOVECURSOR);
        QCoreApplication::sendEvent(form.get(), &message);
        if (at)
            drawnAt = *at;
        QImage expected = grey;
        Picture view = PictureView(expected);
        DrawCursor(view, drawnAt.x(), drawnAt.y(), form->cursorIcon);
        EXPECT_EQ(form->Image1->canvas, expected) << what;
    }
    QImage grey;
    QPoint drawnAt;
};

TEST_F(Glide, StepsDivideTheWayIntoEqualParts)
{
    // Message m of n draws the cursor at from + (to - from) * m / n, so 3 pixels in 3 steps give
    // 101 and 102. The third would reach the target, which is left to the next frame tick, as that
    // draws the cursor there with its own picture.
    prepare({100, 100}, {103, 100}, 3);
    step(QPoint(101, 100), "1/3");
    step(QPoint(102, 100), "2/3");
    step(std::nullopt, "third message draws nothing");
    step(std::nullopt, "fourth message draws nothing");
    form.reset();

    // Positions are cut to whole pixels, not rounded: 10 - 10 / 3 = 6.67 becomes 6, where rounding
    // would give 7.
    prepare({10, 0}, {0, 0}, 3);
    step(QPoint(6, 0), "6.67 truncates to 6");
    step(QPoint(3, 0), "3.33 truncates to 3");
    form.reset();

    prepare({100, 100}, {110, 100}, 2);
    step(QPoint(105, 100), "half way");
    step(std::nullopt, "done");
    form.reset();

    prepare({100, 100}, {120, 100}, 1);
    step(std::nullopt, "one step or less: no glide");
}

// The pixels under the cursor are saved with the size of the icon in force:
// a later icon larger than the section's first leaves nothing behind.
TEST_F(Glide, ALargerLaterIconLeavesNothingBehind)
{
    Section s = Small(8);
    // Several steps per frame are needed here, because the last message draws nothing: with five,
    // four positions can be compared. The assertion on plan.steps guards this if the step length
    // should change.
    s.frameInterval = 200; // five glide periods a frame
    s.iconChangeFrame = 5;
    s.laterIcon = MakeIcon(Picture(48, 48, Rgb(200, 30, 160)));
    TPlayForm& f = open(write({s}));
    // The ticks use the small icon first and take up the 48x48 one at frame 5. A background area
    // still sized for the first icon would then be too small for the cursor being drawn.
    for (int frame = 1; frame <= 5; ++frame)
        f.sendPlayFrame(); // up to frame 5, the large icon
    ASSERT_EQ(f.currentFrame, 6);
    ASSERT_EQ(f.cursorIcon.width(), 48);
    const auto from = fixture::CursorAt(s, 5);
    const auto to = fixture::CursorAt(s, 6);
    ASSERT_TRUE(from && to);
    // The plan takes the recorded positions of frames 5 and 6 and the player's own step count, so
    // the test computes the positions separately from what the window has stored.
    GlidePlan plan{float(from->x), float(from->y), float(to->x), float(to->y), f.glideSteps, false};
    ASSERT_GE(plan.steps, 3);
    for (int m = 1; m < plan.steps; ++m) {
        QEvent message(WM_MOVECURSOR);
        QCoreApplication::sendEvent(form.get(), &message);
        // The expectation starts from the recorded picture at each step, so the cursor may be at
        // its present place only. A rim left from an earlier step would make the largest
        // difference greater than 0.
        Picture expected = fixture::FramePicture(s, 5);
        const auto [x, y] = plan.at(m, plan.steps);
        DrawCursor(expected, TruncToPixel(x), TruncToPixel(y), f.cursorIcon);
        EXPECT_EQ(fixture::MaxChannelDifference(ToPicture(f.Image1->canvas), expected), 0) << "glide step " << m;
    }
}

TEST_F(Glide, NoGlideToOrFromAFrameWithoutCursor)
{
    // Both coordinates at -1000 mean that the frame has no cursor, and no glide may set off
    // towards it. One of them alone does not: from 100 to -1000 half way is (100 - 1000) / 2 =
    // -450, and the step is taken.
    prepare({100, 100}, {-1000, -1000}, 3);
    step(std::nullopt, "to NO_CURSOR");
    form.reset();
    prepare({100, 40}, {-1000, 40}, 2);
    step(QPoint(-450, 40), "(-1000, 40) is an ordinary position");
}

TEST_F(Glide, ClickHoldsTheCursorForHalfTheFrame)
{
    // Of 9 steps, 9 / 2 = 4 are held. The fifth message ends the hold, and the 9 - 5 = 4 steps
    // left become a new glide over the whole way of 8 pixels, 2 at a time. The cursor still
    // reaches its target in time because the count was reduced.
    prepare({100, 100}, {108, 100}, 9, 1);
    for (int i = 1; i <= 4; ++i)
        step(std::nullopt, "held " + std::to_string(i));
    step(std::nullopt, "ends the hold");
    EXPECT_EQ(form->glideSteps, 4);
    EXPECT_EQ(form->glideStep.load(), 0);
    // The mark is cleared when the hold ends. If it stayed set, the shortened glide would be held
    // once more.
    EXPECT_EQ(form->clickAtFrame, 0);
    step(QPoint(102, 100), "1/4");
    step(QPoint(104, 100), "2/4");
    step(QPoint(106, 100), "3/4");
    form.reset();

    // With 3 steps one is held and the second message ends the hold, which leaves a single step.
    // That is too few for a glide, so the next message draws nothing.
    prepare({100, 100}, {108, 100}, 3, 1);
    step(std::nullopt, "held");
    step(std::nullopt, "ends the hold");
    EXPECT_EQ(form->glideSteps, 1);
    step(std::nullopt, "nothing left");
}

TEST_F(Glide, PausedOrStretchedOrBusyDrawsNothing)
{
    // The two kinds of refusal differ. A paused message is not counted, so the glide resumes at
    // its first step. Stretched display and a busy frame tick do count their messages: the step
    // taken, the stretched one and the busy one make 3, so the glide does not fall behind the
    // frame.
    prepare({100, 100}, {103, 100}, 3);
    form->playing = false;
    step(std::nullopt, "paused");
    EXPECT_EQ(form->glideStep.load(), 0); // not even counted
    form->playing = true;
    step(QPoint(101, 100), "resumed: the glide goes on");
    form->scaledDisplay = true;
    step(std::nullopt, "stretched");
    form->scaledDisplay = false;
    form->busyTicks = 1;
    step(std::nullopt, "frame tick in work");
    EXPECT_EQ(form->glideStep.load(), 3);
    form->busyTicks = 0;
}

// ---------------------------------------------------------------------------
// Commands

TEST_F(Player, PauseResumeAndFastPlayKeepMenuButtonsAndSoundInStep)
{
    Section s = Small(12);
    s.wav = fixture::MakeWav(8000, 1, 16000);
    TPlayForm& f = open(write({s}));
    ASSERT_EQ(log, (std::vector<std::string>{"open", "play 0"}));
    for (int i = 0; i < 3; ++i)
        f.sendPlayFrame();
    ASSERT_EQ(f.currentFrame, 4);
    log.clear();

    // The menu item and the control window's button must agree on both mark and enabled state, and
    // so one set of values serves for both. fastPlay is tied to the mark of N12, and playing is
    // listed separately because fast play also counts as playing.
    struct State {
        bool playing, n6Checked, n6Enabled, n12Checked, n12Enabled;
    };
    const auto expectState = [&](State st, const char* what) {
        EXPECT_EQ(f.playing.load(), st.playing) << what;
        EXPECT_EQ(f.N6->isChecked(), st.n6Checked) << what;
        EXPECT_EQ(control->ToolButton2->isChecked(), st.n6Checked) << what;
        EXPECT_EQ(f.N6->isEnabled(), st.n6Enabled) << what;
        EXPECT_EQ(control->ToolButton2->isEnabled(), st.n6Enabled) << what;
        EXPECT_EQ(f.N12->isChecked(), st.n12Checked) << what;
        EXPECT_EQ(control->ToolButton7->isChecked(), st.n12Checked) << what;
        EXPECT_EQ(f.N12->isEnabled(), st.n12Enabled) << what;
        EXPECT_EQ(control->ToolButton7->isEnabled(), st.n12Enabled) << what;
        EXPECT_EQ(f.fastPlay.load(), st.n12Checked) << what;
    };
    // Pause and fast play exclude each other: while paused N12 is disabled, and during fast play
    // N6 is. In ordinary play both are enabled and unchecked.
    const State playing{true, false, true, false, true};
    const State paused{false, true, true, false, false};
    const State fast{true, false, false, true, true};

    f.N6->trigger();
    expectState(paused, "paused from the menu");
    EXPECT_EQ(log, std::vector<std::string>{"stop"});
    // trigger() does nothing on a disabled action, so this goes the way a user would. Calling
    // N12Click directly would pass by the disabled state.
    f.N12->trigger();
    expectState(paused, "fast play is not possible while paused");
    f.N6Click();
    expectState(playing, "resumed");
    // The sound resumes at the next frame to show: currentFrame 4 times 100 ms is 400, not the
    // place where it was stopped.
    EXPECT_EQ(log, (std::vector<std::string>{"stop", "play 400"}));
    log.clear();

    const auto before = frameTimerId;
    control->ToolButton7->click();
    expectState(fast, "fast play from the control window");
    // Fast play runs on a different period, and a new timer is set for it; the changed id shows
    // that the old one was replaced.
    EXPECT_NE(frameTimerId, before);
    EXPECT_EQ(log, std::vector<std::string>{"stop"});
    QTest::mouseClick(f.Image1, Qt::LeftButton);
    expectState(fast, "a click on the picture does nothing during fast play");
    f.sendPlayFrame();
    f.N12Click();
    expectState(playing, "fast play ended");
    // The first stop belongs to the start of fast play and the second to its end. One tick in
    // between moved on to frame 5, so the sound comes back at 500 ms and not where it was
    // silenced.
    EXPECT_EQ(log, (std::vector<std::string>{"stop", "stop", "play 500"}));
    log.clear();

    QTest::mouseClick(f.Image1, Qt::LeftButton);
    expectState(paused, "a click on the picture pauses");
    control->ToolButton2->click();
    expectState(playing, "the control window's button resumes");
    EXPECT_EQ(log, (std::vector<std::string>{"stop", "play 500"}));
}

// The speeds sit in a submenu right after 快速播放, 1× checked at the start.
// A choice moves the check mark, gives the frame and glide timers their
// periods at that speed and plays the sound on from the frame shown; it holds
// for the next section; fast play keeps its own pace and gives the speed's
// back at its end.
TEST_F(Player, PlaybackSpeedsSitBesideFastPlayAndSetTheClock)
{
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    Section s = Small(12);
    s.frameInterval = 100;
    s.wav = fixture::MakeWav(8000, 1, 16000);
    // The second section is there for the last part of the test, which checks that the chosen
    // speed survives a switch.
    TPlayForm& f = open(write({s, s}));
    const QList<QAction*> items = f.PopupMenu1->actions();
    const auto n12 = items.indexOf(f.N12);
    ASSERT_GE(n12, 0);
    ASSERT_LT(n12 + 1, items.size());
    EXPECT_EQ(items[n12 + 1], f.speedMenu->menuAction());
    EXPECT_EQ(f.speedMenu->title(), QStringLiteral("播放速度"));
    QStringList captions;
    for (QAction* item : f.speedMenu->actions())
        captions << item->text();
    EXPECT_EQ(captions, (QStringList{QStringLiteral("0.5×"), QStringLiteral("0.75×"), QStringLiteral("1×"),
                                     QStringLiteral("1.25×"), QStringLiteral("1.5×"), QStringLiteral("2×")}));
    // Collects all checked captions instead of looking at one item, so a mark left behind on the
    // previous speed would be noticed.
    const auto checked = [&] {
        QStringList on;
        for (QAction* item : f.speedMenu->actions())
            if (item->isChecked())
                on << item->text();
        return on;
    };
    EXPECT_EQ(checked(), QStringList{QStringLiteral("1×")});
    // times(n) gives the length of n periods. At 100 ms a frame has two glide steps, and so the
    // glide timer runs at 50 ms.
    EXPECT_EQ(f.framePeriod().times(1), milliseconds(100));
    EXPECT_EQ(f.glidePeriod().times(1), milliseconds(50));
    for (int i = 0; i < 3; ++i)
        f.sendPlayFrame();
    ASSERT_EQ(f.currentFrame, 4);

    // The periods are the interval divided by the speed and cut to whole nanoseconds: 100 ms / 1.5
    // = 66666666 ns, and half of that for the glide. The rows jump between fast and slow, so each
    // choice also changes the check mark.
    struct Case {
        int index; // in the submenu
        const char* caption;
        nanoseconds frame, glide; // the timers' periods
    } cases[] = {
        {4, "1.5×", nanoseconds(66666666), nanoseconds(33333333)},
        {0, "0.5×", milliseconds(200), milliseconds(100)},
        {5, "2×", milliseconds(50), milliseconds(25)},
        {3, "1.25×", milliseconds(80), milliseconds(40)},
        {1, "0.75×", nanoseconds(133333333), nanoseconds(66666666)},
        {2, "1×", milliseconds(100), milliseconds(50)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        log.clear();
        f.speedMenu->actions()[c.index]->trigger();
        EXPECT_EQ(checked(), QStringList{QString::fromUtf8(c.caption)});
        EXPECT_EQ(f.framePeriod().times(1), c.frame);
        EXPECT_EQ(f.glidePeriod().times(1), c.glide);
        // two thirds of the interval at 1.5 ×, and no drift over an hour's frames
        EXPECT_EQ(f.framePeriod().times(36000), nanoseconds(int64_t{36000} * 100 * 1000000 * 100 / f.playbackSpeed));
        // The speed is set before the sound starts again, so that it plays at the new rate from
        // its first sample. The frame shown has not changed, hence 400 each time.
        EXPECT_EQ(log, (std::vector<std::string>{"speed " + std::to_string(f.playbackSpeed), "stop", "play 400"}));
    }

    f.speedMenu->actions()[4]->trigger(); // 1.5×
    f.N6Click();
    log.clear();
    f.N6Click();
    EXPECT_EQ(log, std::vector<std::string>{"play 400"}) << "a resume plays on at the speed the device has";
    // The timer is set at an unknown moment inside N12Click, so the clock is read on both sides of
    // it. The due time must lie 20 ms after a moment between the two readings, however slow the
    // machine is.
    const auto before = WaveDevice::Clock::now();
    f.N12Click();
    const auto after = WaveDevice::Clock::now();
    EXPECT_TRUE(f.fastPlay.load());
    const auto due = MediaTimer::dueAt(frameTimerId);
    ASSERT_TRUE(due);
    EXPECT_GE(*due, before + milliseconds(20)) << "fast play keeps a fifth of the interval";
    EXPECT_LE(*due, after + milliseconds(20));
    f.N12Click();
    EXPECT_FALSE(f.fastPlay.load());
    EXPECT_EQ(f.framePeriod().times(1), nanoseconds(66666666));

    log.clear();
    // A section with sound opens a device of its own, which knows nothing of the speed chosen
    // earlier. The player has to pass it on again, and before the first play.
    f.playdjexei(1);
    EXPECT_EQ(log, (std::vector<std::string>{"close", "open", "speed 150", "play 0"}))
        << "the speed holds for the next section";
    EXPECT_EQ(checked(), QStringList{QStringLiteral("1.5×")});
}

TEST_F(Player, RestartShowsFrameZeroAndKeepsAPause)
{
    Section s = Small(12);
    TPlayForm& f = open(write({s}));
    for (int i = 0; i < 7; ++i)
        f.sendPlayFrame();
    ASSERT_EQ(control->TrackBar1->value(), 0); // the control window is hidden: no slider moves
    f.N6Click();
    // The restart must not undo the pause: the first picture appears and the next frame is 1, yet
    // playing stays false and the lock is free.
    f.N4->trigger();
    EXPECT_EQ(f.currentFrame, 1);
    EXPECT_EQ(f.composedFrame, fixture::FramePicture(s, 0));
    EXPECT_FALSE(f.playing.load());
    EXPECT_EQ(f.busyTicks.load(), 0);
    f.sendPlayFrame();
    EXPECT_EQ(f.composedFrame, fixture::FramePicture(s, 1));
}

TEST_F(Player, LoopAndExitMarksAreComplements)
{
    TPlayForm& f = open(write({Small(3)}));
    for (int i = 0; i < 6; ++i) {
        (i % 3 == 0 ? f.N7 : f.N3)->trigger();
        EXPECT_NE(f.N3->isChecked(), f.N7->isChecked());
        EXPECT_EQ(f.settings.loop, f.N3->isChecked() ? 1 : 0);
        EXPECT_EQ(f.settings.autoExit, f.N7->isChecked() ? 1 : 0);
    }
    const bool timeShown = f.N10->isChecked();
    f.N10->trigger();
    EXPECT_NE(f.N10->isChecked(), timeShown);
    EXPECT_EQ(f.settings.showTime, timeShown ? 0 : 1);
}

// The menu's "-" entries are separator lines, not items showing a dash.
TEST_F(Player, MenuSeparatorsAreLines)
{
    // With two sections N13 has entries after it; for a single one it is the menu's last item.
    TPlayForm& f = open(write({Small(3), Small(3)}));
    // The height of an ordinary item serves as the measure. An entry that showed a dash as its
    // text would be as high as this, while a line takes less than half.
    const int itemHeight = f.PopupMenu1->actionGeometry(f.N4).height();
    for (QAction* separator : {f.N9, f.N5, f.N14, f.N13}) {
        EXPECT_TRUE(separator->isSeparator());
        EXPECT_TRUE(separator->text().isEmpty()) << separator->text().toStdString();
        EXPECT_LT(f.PopupMenu1->actionGeometry(separator).height(), itemHeight / 2);
    }
}

// Both windows show the program's icon, at the sizes the desktop installs.
TEST_F(Player, WindowsShowTheProgramIcon)
{
    TPlayForm& f = create(write({Small(3)}));
    for (const QWidget* window : {static_cast<const QWidget*>(&f), static_cast<const QWidget*>(control.get())}) {
        const QIcon icon = window->windowIcon();
        // Each size has a drawing of its own, and the comparison is exact. A size missing from the
        // window's icon would be scaled from another one and differ from the installed file.
        for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            const QString file =
                QStringLiteral(SELFPLAY_SOURCE_DIR "/packaging/icons/hicolor/%1x%1/apps/selfplay.png").arg(size);
            const QImage installed = QPixmap(file).toImage();
            ASSERT_FALSE(installed.isNull()) << file.toStdString();
            EXPECT_EQ(icon.pixmap(QSize(size, size)).toImage(), installed)
                << window->metaObject()->className() << " " << size;
        }
    }
}

TEST_F(Player, EscClosesOtherKeysDoNothing)
{
    TPlayForm& f = open(write({Small(3)}));
    QTest::keyClick(&f, Qt::Key_A);
    QTest::keyClick(&f, Qt::Key_Space);
    EXPECT_FALSE(f.isClosed());
    QTest::keyClick(&f, Qt::Key_Escape);
    EXPECT_TRUE(f.isClosed());
}

// ---------------------------------------------------------------------------
// Sections

TEST_F(Player, SwitchingSectionsClosesTheSoundAndPlaysTheChosenOne)
{
    Section a = Small(8);
    a.name = "first";
    a.wav = fixture::MakeWav(8000, 1, 8000);
    Section b = Small(8);
    b.name = "second";
    // The other width makes the two pictures differ in size, so the check of composedFrame after
    // the switch cannot pass with the first section's picture.
    b.width = 120;
    b.wav = fixture::MakeWav(8000, 1, 8000);
    TPlayForm& f = open(write({a, b}));
    EXPECT_EQ(control->SpeedButton2->text(), QStringLiteral("1/2节"));
    // The section entries stand at the end of both menus, in the order of the file. Each carries
    // its number in data(), counted from 1 and kept as text, so the second has "2" while
    // currentSection is 1.
    for (QMenu* menu : {f.PopupMenu1, control->PopupMenu1}) {
        const auto items = menu->actions();
        ASSERT_GE(items.size(), 2);
        EXPECT_EQ(items[items.size() - 2]->text(), QStringLiteral("1. first"));
        EXPECT_EQ(items.back()->text(), QStringLiteral("2. second"));
        EXPECT_EQ(items.back()->data().toString(), QStringLiteral("2"));
    }
    f.sendPlayFrame();
    f.N6Click(); // a pause does not survive the switch
    log.clear();
    f.PopupMenu1->actions().back()->trigger();
    // The old device has to be gone before the next one is opened. No separate stop appears
    // because the pause has already sent one, before the log was cleared.
    EXPECT_EQ(log, (std::vector<std::string>{"close", "open", "play 0"}));
    EXPECT_EQ(f.currentSection, 1);
    EXPECT_EQ(control->SpeedButton2->text(), QStringLiteral("2/2节"));
    EXPECT_EQ(f.currentFrame, 1);
    EXPECT_EQ(f.composedFrame, fixture::FramePicture(b, 0));
    EXPECT_TRUE(f.playing.load());
    EXPECT_FALSE(f.N6->isChecked());
    EXPECT_NE(frameTimerId, 0u);
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
}

// The track selfplay-tool extracts from a section (index from 0).
std::vector<uint8_t> ToolSound(const std::string& recording, int section, const std::string& out)
{
    // The tool runs as a process of its own, so its track is a reference that does not depend on
    // the player's state. Any failure returns an empty track, which the caller notices when it
    // compares the result with the recorded WAV.
    QProcess tool;
    tool.start(QStringLiteral(SELFPLAY_TOOL),
               {QStringLiteral("sound"), QString::fromStdString(recording), QStringLiteral("--section"),
                QString::number(section), QStringLiteral("-y"), QStringLiteral("-o"), QString::fromStdString(out)});
    if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
        return {};
    return fixture::ReadBytes(out);
}

// Frame ticks the fast frame clock had queued before a section starts loading
// must wait until the load is done: run inside it (while the progress window
// is painted) they would read the recording from where the sound extraction
// stands.
TEST_F(Player, SectionLoadsDuringFastPlayLeaveQueuedTicksForAfterwards)
{
    std::vector<Section> sections;
    for (int i = 0; i < 3; ++i) {
        Section s = Small(12);
        // The three tracks differ in length, and each section uses another soundMode, so each load
        // takes its own way through the extraction and a track from the wrong section cannot
        // match.
        s.wav = fixture::MakeWav(8000, 1, 11000 + 4000 * i); // several progress steps each
        s.settings.soundMode = 1 + i;
        s.settings.showOpenProgress = 1;
        s.settings.loop = 1;
        s.settings.autoExit = 0;
        sections.push_back(s);
    }
    const std::string path = write(sections);
    std::vector<std::vector<uint8_t>> tracks;
    for (int i = 0; i < 3; ++i) {
        // All three extractions use the same output file, as its bytes have been read before the
        // next round replaces it.
        tracks.push_back(ToolSound(path, i, dir.path("tool.wav")));
        ASSERT_EQ(tracks.back(), sections[static_cast<std::size_t>(i)].wav) << i;
    }
    TPlayForm& f = open(path);
    // Posted events stay in the queue until an event loop or sendPostedEvents hands them out. They
    // stand for the ticks of a fast timer that the window had no time to handle.
    const auto queueTicks = [&] {
        for (int i = 0; i < 4; ++i)
            QCoreApplication::postEvent(&f, new QEvent(WM_PLAYFRAME));
    };
    // The state is checked before the queue is emptied: currentFrame 1 shows that no queued tick
    // ran during the load, and the extracted file must equal the reference byte for byte. The
    // ticks are then delivered to the new section, where they are ordinary frames.
    const auto expectLoaded = [&](int section, const std::string& how) {
        EXPECT_FALSE(f.isClosed()) << how;
        EXPECT_EQ(f.currentSection, section) << how;
        EXPECT_EQ(f.currentFrame, 1) << how;
        EXPECT_EQ(f.composedFrame, fixture::FramePicture(sections[static_cast<std::size_t>(section)], 0)) << how;
        EXPECT_TRUE(fixture::ReadBytes(f.soundFilePath) == tracks[static_cast<std::size_t>(section)]) << how;
        EXPECT_TRUE(shown.isEmpty()) << how << ": " << shown.join('|').toStdString();
        // the ticks queued before the load play the new section's frames now
        QCoreApplication::sendPostedEvents(&f, WM_PLAYFRAME);
    };
    expectLoaded(0, "start");
    for (int round = 0; round < 2 && !f.isClosed(); ++round) {
        // The order covers a jump forward, one back to the start and a step to the neighbour. Two
        // rounds repeat them from other starting sections.
        for (const int target : {2, 0, 1}) {
            f.N12Click();
            f.sendPlayFrame();
            queueTicks();
            const auto entries = f.PopupMenu1->actions();
            // The last three menu entries are the sections, so size - 3 + target picks the one
            // with that index.
            entries[entries.size() - 3 + target]->trigger();
            expectLoaded(target, "chosen " + std::to_string(target));
        }
        // The section ends by itself during fast play and the next one loads.
        for (int i = 0; i < 3; ++i) {
            // With loop on, the section after the last is the first: from 2 the next is (2 + 1) %
            // 3 = 0.
            const int next = (f.currentSection + 1) % 3;
            f.N12Click();
            // Stops when currentFrame equals frameCount, which leaves the end of the section to
            // one more tick. That tick is sent after the queue has been filled, so the load it
            // causes begins with ticks waiting.
            while (f.currentFrame < f.frameCount)
                f.sendPlayFrame();
            queueTicks();
            f.sendPlayFrame();
            expectLoaded(next, "ended into " + std::to_string(next));
        }
    }
}

TEST_F(Player, MenuAndControlWindowStayAwayAfterASwitch)
{
    // The first section disables the menu and the control window and the second allows both. They
    // must stay disabled after the switch, so section 0 decides for the whole session.
    Section a = Small(4);
    a.settings.menuEnabled = 0;
    a.settings.controlWindowEnabled = 0;
    Section b = Small(4);
    b.settings.menuEnabled = 1;
    b.settings.controlWindowEnabled = 1;
    TPlayForm& f = open(write({a, b}));
    for (int section : {0, 1}) {
        if (section == 1)
            f.playdjexei(1);
        EXPECT_FALSE(f.popupMenuEnabled) << section;
        EXPECT_FALSE(control->SpeedButton1->isEnabled()) << section;
        EXPECT_FALSE(f.N11->isEnabled()) << section;
    }
}

TEST_F(Player, SingleSectionHasNoSectionEntries)
{
    // Without a choice of sections the button is disabled, and the player's menu ends with the
    // separator that would otherwise stand before the entries.
    TPlayForm& f = open(write({Small(4)}));
    EXPECT_FALSE(control->SpeedButton2->isEnabled());
    EXPECT_EQ(f.PopupMenu1->actions().back(), f.N13);
    EXPECT_EQ(control->PopupMenu1->actions().size(), 1);
}

// ---------------------------------------------------------------------------
// Bad input

TEST_F(Player, UnreadableSectionIsSkippedAndBrokenSoundPlaysSilently)
{
    Section a = Small(4);
    Section b = Small(4);
    b.wav = fixture::MakeWav(8000, 1, 8000);
    b.settings.soundMode = 1; // stored: a length word, then the WAV
    const std::string path = dir.path("broken.rec");
    const auto written = fixture::WriteRecording(path, {a, b}, fixture::ProgramImage(64));
    ASSERT_TRUE(written.ok);
    // The damage is done to a finished file at the offsets the writer reported, so everything
    // around the two patched words stays valid.
    auto bytes = fixture::ReadBytes(path);
    // Section 0: a picture of no size. Section 1: a sound length beyond its block.
    fixture::PatchInt32(bytes, written.offsets[0].streamStart + 4, 0);
    fixture::PatchInt32(bytes, written.offsets[1].soundBlockStart, 0x7FFFFFF0);
    ASSERT_TRUE(fixture::WriteBytes(path, bytes));

    TPlayForm& f = open(path);
    EXPECT_FALSE(f.isClosed());
    // The unreadable section 0 must not end the player; it goes on to section 1. There the
    // announced length cannot be met, which costs the sound and a message but not the pictures.
    EXPECT_EQ(f.currentSection, 1);
    EXPECT_TRUE(shown.contains(QStringLiteral("读取声音失败"))) << shown.join('|').toStdString();
    EXPECT_FALSE(f.hasSound);
    EXPECT_TRUE(f.playing.load());
    f.sendPlayFrame();
    EXPECT_EQ(f.composedFrame, fixture::FramePicture(b, 1));
}

TEST_F(Player, NothingPlayableClosesCleanly)
{
    Section a = Small(4);
    const std::string path = dir.path("nothing.rec");
    const auto written = fixture::WriteRecording(path, {a, a}, fixture::ProgramImage(64));
    ASSERT_TRUE(written.ok);
    auto bytes = fixture::ReadBytes(path);
    // The height is damaged in both sections, so skipping one leads to another that cannot be
    // played either. The player has to stop there and not go round in circles.
    for (const auto& section : written.offsets)
        fixture::PatchInt32(bytes, section.streamStart + 8, -5); // height
    ASSERT_TRUE(fixture::WriteBytes(path, bytes));
    TPlayForm& f = open(path);
    EXPECT_FALSE(shown.isEmpty());
    // Pending events are handled before the check, so a close that was only queued counts as well.
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.isClosed());
}

// ---------------------------------------------------------------------------
// Closing

TEST_F(Player, ClosingStopsClockAndSoundInEveryState)
{
    enum Mode { Playing, Paused, Fast };
    for (Mode mode : {Playing, Paused, Fast}) {
        Section s = Small(6);
        s.wav = fixture::MakeWav(8000, 1, 8000);
        TPlayForm& f = open(write({s}));
        f.sendPlayFrame();
        if (mode == Paused)
            f.N6Click();
        if (mode == Fast)
            f.N12Click();
        // What came before is dropped, so the list afterwards holds the commands of the closing
        // alone: the device is released without a stop of its own.
        log.clear();
        f.N8->trigger();
        EXPECT_TRUE(f.isClosed()) << mode;
        // -1 is the locked state. It differs from the 0 of a free gate and from the positive
        // counts of ticks in work, so a late tick can tell that the player is closed; the one sent
        // below must leave currentFrame at 2.
        EXPECT_EQ(f.busyTicks.load(), -1) << mode;
        EXPECT_FALSE(f.playing.load()) << mode;
        EXPECT_EQ(frameTimerId, 0u) << mode;
        EXPECT_EQ(cursorTimerId, 0u) << mode;
        EXPECT_EQ(log, std::vector<std::string>{"close"}) << mode;
        EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
        // A tick still in the queue finds the player locked.
        f.sendPlayFrame();
        EXPECT_EQ(f.currentFrame, 2) << mode;
        form.reset();
    }
}

TEST_F(Player, ClosingWhileAGlideStepIsBeingSentCompletesIt)
{
    Section s = Small(400);
    s.frameInterval = 40; // one glide step per frame, every 40 ms
    TPlayForm& f = open(write({s}));
    // The real timers run from here on. The test thread then handles no events, so a glide step
    // sent by the timer thread stays waiting and glideBusy remains 1. The loop below gives this up
    // to 20000 rounds of 1 ms before the assertion reports a failure.
    MediaTimer::setHeldForTests(false);
    // Without pumping, the timer thread soon waits in its synchronous send.
    for (int i = 0; i < 20000 && f.glideBusy.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(f.glideBusy.load(), 1);
    // The closing thread is the one that the waiting step needs. It has to let that step finish
    // before it waits for the timer to end, or each of the two would wait for the other.
    f.close();
    EXPECT_TRUE(f.isClosed());
    EXPECT_EQ(f.glideBusy.load(), 0);
    EXPECT_EQ(f.busyTicks.load(), -1);
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
}

// ---------------------------------------------------------------------------
// Sound and pictures together

// A wave device with a clock of its own making: it holds every start back by
// `delay` and then says it is `leadMs` ahead of where a device started at that
// moment would be. Commands and rates are written down.
class ClockedDevice : public WaveDevice {
public:
    // The state is kept outside the device because the player owns the device and destroys it on
    // each close or switch. Delay and lead are set by the tests, and the rest is what the device
    // was told.
    struct State {
        std::vector<std::string> log;
        Clock::duration delay{};
        double leadMs = 0;
        int rates = 0;
        int32_t playedFrom = 0;
        Clock::time_point playedAt;
        bool playing = false;
        std::optional<TrackClock> followed; // forgotten by a play or a stop, as a device does
        double toleranceMs = 0;
    };
    explicit ClockedDevice(State& state) : s_(state) {}
    bool playFrom(int32_t ms) override
    {
        s_.log.push_back("play " + std::to_string(ms));
        s_.playedFrom = ms;
        s_.playedAt = Clock::now();
        s_.playing = true;
        s_.followed.reset();
        return true;
    }
    // A stop forgets the followed clock, so a test that finds one afterwards knows that it was
    // handed over after the last start.
    void stop() override
    {
        s_.log.push_back("stop");
        s_.playing = false;
        s_.followed.reset();
    }
    void follow(const TrackClock& clock, double toleranceMs) override
    {
        s_.followed = clock;
        s_.toleranceMs = toleranceMs;
    }
    bool isPlaying() const override { return s_.playing; }
    Clock::duration startDelay() const override { return s_.delay; }
    std::optional<double> positionAt(Clock::time_point now) const override
    {
        if (!s_.playing)
            return std::nullopt;
        // The position is the start plus the time since the command, less the delay, plus the
        // lead. Played from 0 with a delay of 40 ms and a lead of 500, the device reports 0 + 100
        // - 40 + 500 = 560 after 100 ms. The playback speed does not enter into it.
        return s_.playedFrom + std::chrono::duration<double, std::milli>(now - s_.playedAt - s_.delay).count() +
               s_.leadMs;
    }
    // Only the number of calls is kept. The rate has no effect on positionAt, so a lead set by a
    // test does not shrink however often it is corrected.
    void setRate(double) override { ++s_.rates; }

private:
    State& s_;
};

class SoundWithPictures : public Player {
protected:
    void SetUp() override
    {
        // The base runs first because it installs its own openWaveDevice; in the other order it
        // would replace the clocked device.
        Player::SetUp();
        TPlayForm::openWaveDevice = [this](const std::string&, QString*) -> std::unique_ptr<WaveDevice> {
            return std::make_unique<ClockedDevice>(device);
        };
    }
    // The devices hold a reference to this member. Player::TearDown destroys the window, and its
    // device with it, while the fixture's members still exist.
    ClockedDevice::State device;
};

// Every way the sound starts puts the frame timer's next tick where the
// sound of the next frame is heard: the device's delay after the command,
// plus a frame when the sound starts at the picture already shown.
TEST_F(SoundWithPictures, TheFrameTimerStartsWithTheSound)
{
    using Clock = WaveDevice::Clock;
    using std::chrono::milliseconds;
    device.delay = milliseconds(40);
    Section s = Small(120);
    s.wav = fixture::MakeWav(8000, 1, 16000);
    const auto none = [](TPlayForm&) {};
    // The rows run in order on one window. before brings it into the state where the command makes
    // sense, such as pausing it so that it can be resumed, and only the command itself is timed.
    struct Case {
        const char* name;
        std::function<void(TPlayForm&)> before; // brings the player to where the command applies
        std::function<void(TPlayForm&)> command;
        // At the start of a section the sound begins with the picture already shown, so the next
        // one is a frame away: with 100 ms frames 40 + 100 = 140 ms, and about 107 ms at 150 %.
        // The delay does not shrink with the speed. In the other rows the sound begins at the next
        // frame, which leaves the 40 ms alone.
        int framesAhead; // from the sound's frame to the next one shown
    } cases[] = {
        {"section start", none, [](TPlayForm& f) { f.FormShow(); }, 1},
        {"resume", [](TPlayForm& f) { f.N6Click(); }, [](TPlayForm& f) { f.N6Click(); }, 0},
        {"end of fast play", [](TPlayForm& f) { f.N12Click(); }, [](TPlayForm& f) { f.N12Click(); }, 0},
        {"restart", [](TPlayForm& f) { f.sendPlayFrame(); }, [](TPlayForm& f) { f.N4Click(); }, 0},
    };
    const std::string path = write({s});
    for (const int speed : {kNormalSpeed, 150}) {
        // The window is created but not shown, so the speed is set before the first sound starts
        // and applies to the section start as well.
        TPlayForm& f = create(path);
        f.setPlaybackSpeed(speed);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(speed) + " %");
            c.before(f);
            // Reading the clock before and after the command gives bounds for the moment the sound
            // was started; the timer's due time must lie within them, moved by the lead.
            const auto before = Clock::now();
            c.command(f);
            const auto after = Clock::now();
            ASSERT_TRUE(device.playing);
            // the frames between take their time at the speed
            const auto lead =
                device.delay + std::chrono::microseconds(WallMicros(int64_t{c.framesAhead} * s.frameInterval, speed));
            const auto due = MediaTimer::dueAt(frameTimerId);
            ASSERT_TRUE(due);
            EXPECT_GE(*due, before + lead);
            EXPECT_LE(*due, after + lead);
            // A tick moves the player on, so the next row starts from another frame than the last.
            f.sendPlayFrame();
        }
        f.close();
        form.reset();
    }
}

// Every start of the sound hands the device the frame clock to follow: the
// sound's position where it is heard, going on at the playback speed, with
// the correction's bound as the tolerance. Paused and in fast play the
// device is stopped and follows nothing.
TEST_F(SoundWithPictures, TheDeviceFollowsTheFrameClock)
{
    using Clock = WaveDevice::Clock;
    using std::chrono::milliseconds;
    device.delay = milliseconds(40);
    Section s = Small(120);
    s.wav = fixture::MakeWav(8000, 1, 16000);
    const auto none = [](TPlayForm&) {};
    struct Case {
        const char* name;
        std::function<void(TPlayForm&)> before;
        std::function<void(TPlayForm&)> command;
        // Each row starts from the state the previous one left: pause and then resume, fast play
        // and then its end. follows says whether a clock must be held after the command.
        bool follows;
    } cases[] = {
        {"section start", none, [](TPlayForm& f) { f.FormShow(); }, true},
        {"pause", none, [](TPlayForm& f) { f.N6Click(); }, false},
        {"resume", none, [](TPlayForm& f) { f.N6Click(); }, true},
        {"fast play", none, [](TPlayForm& f) { f.N12Click(); }, false},
        {"end of fast play", none, [](TPlayForm& f) { f.N12Click(); }, true},
        {"restart", [](TPlayForm& f) { f.sendPlayFrame(); }, [](TPlayForm& f) { f.N4Click(); }, true},
    };
    const std::string path = write({s});
    for (const int speed : {kNormalSpeed, 150}) {
        TPlayForm& f = create(path);
        f.setPlaybackSpeed(speed);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(speed) + " %");
            c.before(f);
            const auto before = Clock::now();
            c.command(f);
            const auto after = Clock::now();
            ASSERT_EQ(device.followed.has_value(), c.follows);
            if (!c.follows)
                continue;
            // The clock ties a position to a moment: the position the sound was played from is
            // heard one delay after the command. From there it goes on at pace, which is 1.5 at
            // 150 %.
            EXPECT_EQ(device.followed->ms, device.playedFrom);
            EXPECT_GE(device.followed->at, before + device.delay);
            EXPECT_LE(device.followed->at, after + device.delay);
            EXPECT_DOUBLE_EQ(device.followed->pace, speed / 100.0);
            EXPECT_EQ(device.toleranceMs, AvSync::kPlayAgainMs);
        }
        f.close();
        form.reset();
    }
}

// A section's first picture is drawn at once but shown when its sound is
// heard: until then the picture control keeps what it showed (the window's
// colour at the first show).
TEST_F(SoundWithPictures, TheFirstPictureAppearsWithItsSound)
{
    Section s = Small(12);
    s.wav = fixture::MakeWav(8000, 1, 16000);
    const std::string path = write({s});
    // A delay of an hour cannot run out during the test, so the picture must still be held back
    // when the window is looked at; with no delay it is due at once.
    struct Case {
        const char* name;
        std::chrono::hours delay;
        bool shown;
    } cases[] = {{"the sound is heard an hour later", std::chrono::hours(1), false},
                 {"the sound is heard at once", std::chrono::hours(0), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.delay = c.delay;
        TPlayForm& f = open(path);
        QCoreApplication::processEvents();
        // grab() renders the control as the screen would show it, while canvas is what the player
        // has drawn. Comparing the two separates drawing from showing. Both are brought to one
        // format so that equal pixels compare as equal.
        const QImage shown = f.Image1->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage drawn = f.Image1->canvas.convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shown.size(), drawn.size());
        // Works in both directions: with a late sound the two must differ, and with an immediate
        // one they must be the same.
        EXPECT_EQ(shown == drawn, c.shown);
        if (!c.shown) {
            QImage background(shown.size(), QImage::Format_RGB32);
            background.fill(f.palette().color(QPalette::Window));
            EXPECT_EQ(shown, background);
        }
        f.close();
        form.reset();
    }
}

// The correction looks once a frame while the section plays with sound: a
// device far ahead is played again from the pictures' position after a few
// looks. Paused and in fast play it is left alone.
TEST_F(SoundWithPictures, CorrectsOnlyWhilePlaying)
{
    // The device reports half a second too much and keeps doing so after each new start, so the
    // correction finds it far off again every time.
    device.leadMs = 500;
    Section s = Small(120);
    s.wav = fixture::MakeWav(8000, 1, 16000);
    enum Mode { Playing, Paused, Fast };
    for (Mode mode : {Playing, Paused, Fast}) {
        SCOPED_TRACE(mode);
        TPlayForm& f = open(write({s}));
        if (mode == Paused)
            f.N6Click();
        if (mode == Fast)
            f.N12Click();
        // Opening the section and entering the mode have already sent commands, which must not be
        // counted as corrections.
        device.log.clear();
        device.rates = 0;
        // With twice kFarLooks ticks the player looks often enough to play the sound again two
        // times. It starts counting anew after the first, as the lead is still there.
        for (int i = 0; i < 2 * AvSync::kFarLooks; ++i)
            f.sendPlayFrame();
        // rfind with position 0 matches only at the beginning, which makes it a test for the
        // prefix "play " whatever position follows.
        const auto plays = std::count_if(device.log.begin(), device.log.end(),
                                         [](const std::string& command) { return command.rfind("play ", 0) == 0; });
        EXPECT_EQ(plays, mode == Playing ? 2 : 0);
        // Small corrections through the rate belong to playing as well. Paused or in fast play the
        // device must get neither a new start nor a changed rate.
        EXPECT_EQ(device.rates > 0, mode == Playing);
        f.close();
        form.reset();
    }
}

} // namespace
