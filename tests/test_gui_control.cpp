// SPDX-License-Identifier: GPL-3.0-or-later
// The control window on a real player: its look, the tool buttons and menus,
// the index-point slider, going to a typed frame, frame stepping, the
// locating panel's position bar and the seek's progress strip.
#include "app/Unit1.h"
#include "platform/GuiMessageBox.h"
#include "platform/MediaTimer.h"
#include "support/Fixtures.h"
#include "ui/PositionBar.h"
#include "ui/ToolButtonImages.h"
#include "ui/Unit2.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// The real wave device, with every command written down.
class WatchedDevice : public WaveDevice {
public:
    WatchedDevice(std::unique_ptr<WaveDevice> device, std::vector<std::string>& log)
        : device_(std::move(device)), log_(log)
    {}
    bool playFrom(int32_t milliseconds) override
    {
        log_.push_back("play " + std::to_string(milliseconds));
        return device_->playFrom(milliseconds);
    }
    void stop() override
    {
        log_.push_back("stop");
        device_->stop();
    }
    bool isPlaying() const override { return device_->isPlaying(); }

private:
    std::unique_ptr<WaveDevice> device_;
    std::vector<std::string>& log_;
};

using Commands = std::vector<std::string>;

// A recording of frames frames (index points every 100), with sound, played
// by the real player with its control window shown. The clock is held: the
// tests drive every frame tick themselves.
class ControlWindow : public ::testing::Test {
protected:
    void open(int32_t frames, std::vector<fixture::Section> sections = {})
    {
        MediaTimer::setHeldForTests(true);
        if (sections.empty())
            sections.push_back(sectionOf(frames));
        section_ = sections.front();
        path_ = dir_.path("recording.exe");
        ASSERT_TRUE(fixture::WriteRecording(path_, sections).ok);
        GuiMessageBox::installRecorder(&messages);
        TPlayForm::screenSizeOverride = QSize(1024, 768);
        TPlayForm::openWaveDevice = [this](const std::string& wav, QString* error) -> std::unique_ptr<WaveDevice> {
            auto device = WaveDevice::open(wav, error);
            if (!device)
                return nullptr;
            return std::make_unique<WatchedDevice>(std::move(device), sound);
        };
        play_ = std::make_unique<TPlayForm>(QString::fromStdString(path_));
        PlayForm = play_.get();
        control_ = std::make_unique<TControlForm>();
        ControlForm = control_.get();
        play_->show();
        ASSERT_TRUE(control_->isVisible());
        ASSERT_TRUE(play_->playing.load());
        control_->move(100, 100);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(control_.get()));
        sound.clear();
    }

    static fixture::Section sectionOf(int32_t frames)
    {
        fixture::Section s;
        s.width = 32;
        s.height = 24;
        s.frames = frames;
        s.indexSpacing = 100;
        s.frameInterval = 10;
        s.iconChangeFrame = 120;
        s.wav = fixture::MakeWav(8000, 1, 8 * 10 * frames + 800);
        s.settings.maximized = 0;
        s.settings.fullScreen = 0;
        s.settings.controlWindowAtStart = 1;
        return s;
    }

    void TearDown() override
    {
        ControlForm = nullptr;
        control_.reset();
        play_.reset();
        PlayForm = nullptr;
        GuiMessageBox::installRecorder(nullptr);
        TPlayForm::openWaveDevice = [](const std::string& wav, QString* error) { return WaveDevice::open(wav, error); };
        MediaTimer::setHeldForTests(false);
    }

    // Pauses and shows frame shown the way playback reaches it: from its
    // index point through the slider, then frame ticks.
    void playTo(int32_t shown)
    {
        if (!play_->N6->isChecked())
            play_->N6Click();
        const int point = shown / 100;
        control_->lastSliderPosition = -1;
        if (control_->TrackBar1->value() == point)
            control_->TrackBar1Change();
        else
            control_->TrackBar1->setValue(point);
        while (play_->currentFrame <= shown)
            play_->sendPlayFrame();
        ASSERT_EQ(play_->currentFrame, shown + 1);
    }

    void openPanel()
    {
        if (!control_->SpeedButton4->isChecked())
            QTest::mouseClick(control_->SpeedButton4, Qt::LeftButton);
    }

    // The picture of the frame on screen is the recorded one.
    void expectShown(int32_t frame)
    {
        EXPECT_EQ(play_->currentFrame, frame + 1);
        EXPECT_EQ(fixture::MaxChannelDifference(play_->composedFrame, fixture::FramePicture(section_, frame)), 0)
            << "frame " << frame;
    }

    void goTo(const QString& text)
    {
        control_->Edit1->setText(text);
        QTest::mouseClick(control_->Button10, Qt::LeftButton);
    }

    void barMouse(QEvent::Type type, int x, Qt::MouseButton button, Qt::MouseButtons held)
    {
        const QPointF at(x, 12);
        QMouseEvent event(type, at, control_->Image1->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(control_->Image1, &event);
    }
    void press(int x) { barMouse(QEvent::MouseButtonPress, x, Qt::LeftButton, Qt::LeftButton); }
    void drag(int x) { barMouse(QEvent::MouseMove, x, Qt::NoButton, Qt::LeftButton); }
    void hover(int x) { barMouse(QEvent::MouseMove, x, Qt::NoButton, Qt::NoButton); }
    void release(int x) { barMouse(QEvent::MouseButtonRelease, x, Qt::LeftButton, Qt::NoButton); }

    const QImage& bar() const { return control_->Image1->canvas.bitmap; }

    fixture::TempDir dir_;
    std::string path_;
    fixture::Section section_;
    std::unique_ptr<TPlayForm> play_;
    std::unique_ptr<TControlForm> control_;
    QStringList messages;
    Commands sound;
};

const QRgb kBlack = qRgb(0, 0, 0);
const QRgb kBlue = qRgb(0, 0, 255);

// The columns of row y that have colour c.
std::vector<int> ColumnsOf(const QImage& image, int y, QRgb c)
{
    std::vector<int> columns;
    for (int x = 0; x < image.width(); ++x)
        if (image.pixel(x, y) == c)
            columns.push_back(x);
    return columns;
}

// The columns the top edge of a tag at x covers inside the bar.
std::vector<int> TagTop(int x)
{
    std::vector<int> columns;
    for (int c = std::max(0, x - 2); c <= std::min(kPositionBarWidth - 1, x + 2); ++c)
        columns.push_back(c);
    return columns;
}

// The right end (exclusive) of what the progress strip drew on row y, 0 when nothing.
int StripEnd(const QImage& bitmap, QRgb background, int y)
{
    int end = 0;
    for (int x = 2; x < bitmap.width(); ++x)
        if (bitmap.pixel(x, y) != background)
            end = x + 1;
    return end;
}

// ---------------------------------------------------------------------------
// Look

TEST_F(ControlWindow, LooksLikeTheFloatingToolWindow)
{
    open(400);
    TControlForm& c = *control_;
    EXPECT_EQ(c.windowTitle(), QStringLiteral("控制"));
    EXPECT_TRUE(c.windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(c.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(c.size(), QSize(282, 76));

    struct Place {
        QWidget* widget;
        QRect rect; // in the parent's client coordinates
    } places[] = {
        {c.Panel1, {0, 0, 281, 28}},        {c.ToolBar1, {1, 1, 279, 26}},      {c.ToolButton1, {8, 2, 23, 22}},
        {c.ToolButton2, {31, 2, 23, 22}},   {c.ToolButton3, {54, 2, 23, 22}},   {c.ToolButton7, {85, 2, 23, 22}},
        {c.SpeedButton1, {116, 2, 45, 22}}, {c.SpeedButton2, {169, 2, 45, 22}}, {c.SpeedButton4, {222, 2, 45, 22}},
        {c.TrackBar1, {0, 32, 280, 25}},    {c.Panel2, {1, 80, 280, 65}},       {c.Image1, {1, 1, 276, 25}},
        {c.SpeedButton5, {9, 34, 45, 22}},  {c.SpeedButton6, {57, 34, 45, 22}}, {c.Label2, {128, 40, 46, 13}},
        {c.Edit1, {176, 36, 41, 21}},       {c.Button10, {223, 36, 49, 21}},    {c.Edit2, {-888, 44, 41, 21}},
    };
    for (const Place& p : places)
        EXPECT_EQ(p.widget->geometry(), p.rect) << p.widget->metaObject()->className();

    struct Text {
        QAbstractButton* button;
        const char* text;
    } texts[] = {{c.SpeedButton1, "菜单"},
                 {c.SpeedButton4, "定位"},
                 {c.SpeedButton5, "前一帧"},
                 {c.SpeedButton6, "后一帧"},
                 {c.Button10, "定位"}};
    for (const Text& t : texts)
        EXPECT_EQ(t.button->text(), QString::fromUtf8(t.text));
    EXPECT_EQ(c.Label2->text(), QStringLiteral("当前帧:"));

    // The tool buttons show images only; their hints name them, without tooltips.
    struct Hint {
        QToolButton* button;
        const char* hint;
        int image;
    } hints[] = {{c.ToolButton1, "重新开始", 0},
                 {c.ToolButton2, "暂停", 1},
                 {c.ToolButton3, "停止", 2},
                 {c.ToolButton7, "快放", 3}};
    for (const Hint& h : hints) {
        EXPECT_EQ(h.button->statusTip(), QString::fromUtf8(h.hint));
        EXPECT_TRUE(h.button->toolTip().isEmpty());
        EXPECT_TRUE(h.button->text().isEmpty());
        EXPECT_EQ(h.button->icon().cacheKey(), c.ImageList1[h.image].cacheKey());
    }

    EXPECT_EQ(c.Label1->geometry().topLeft(), QPoint(8, 60));
    const QString longLine = QStringLiteral("帧: 99999/99999 时间: 99:59/99:59");
    EXPECT_GE(c.Label1->width(), c.Label1->fontMetrics().horizontalAdvance(longLine));
    EXPECT_EQ(c.Label1->palette().color(QPalette::WindowText), QColor(Qt::blue));
    EXPECT_EQ(c.Label1->font().pixelSize(), 13);
    EXPECT_EQ(c.TrackBar1->tickPosition(), QSlider::TicksBelow);
    EXPECT_EQ(c.TrackBar1->tickInterval(), 1);
    EXPECT_EQ(c.TrackBar1->minimum(), 0);
    EXPECT_EQ(c.TrackBar1->maximum(), 3); // index points 0, 100, 200, 300
    EXPECT_FALSE(c.Edit2->focusPolicy() & Qt::TabFocus);
    EXPECT_FALSE(c.PopupMenu1->actions().front()->isVisible());
    EXPECT_EQ(c.PopupMenu1->actions().front()->text(), QStringLiteral("缺省"));
    EXPECT_FALSE(c.SpeedButton2->isEnabled()); // one section
    EXPECT_EQ(TControlForm().SpeedButton2->text(), QStringLiteral("多节"));

    // The panel opens below, and its state survives hiding.
    QTest::mouseClick(c.SpeedButton4, Qt::LeftButton);
    EXPECT_EQ(c.size(), QSize(282, 146));
    c.close();
    c.show();
    EXPECT_EQ(c.size(), QSize(282, 146));
    QTest::mouseClick(c.SpeedButton4, Qt::LeftButton);
    EXPECT_EQ(c.size(), QSize(282, 76));
}

TEST(ToolButtonImages, HaveTheirShapes)
{
    const QImage restart = DrawToolButtonImage(ToolButtonImage::Restart);
    const QImage pause = DrawToolButtonImage(ToolButtonImage::Pause);
    const QImage stop = DrawToolButtonImage(ToolButtonImage::Stop);
    const QImage fast = DrawToolButtonImage(ToolButtonImage::FastPlay);
    const auto ink = [](const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)) > 128; };
    // Runs of ink on a row.
    const auto runs = [&](const QImage& image, int y) {
        int count = 0;
        for (int x = 0; x < image.width(); ++x)
            if (ink(image, x, y) && (x == 0 || !ink(image, x - 1, y)))
                ++count;
        return count;
    };
    for (const QImage* image : {&restart, &pause, &stop, &fast})
        EXPECT_EQ(image->size(), QSize(16, 16));
    // A triangle pointing right: tall at its left edge, a point at its right.
    EXPECT_TRUE(ink(restart, 4, 2) && ink(restart, 4, 12));
    EXPECT_TRUE(ink(restart, 11, 7));
    EXPECT_FALSE(ink(restart, 11, 2) || ink(restart, 11, 12));
    // Two bars with a gap; a filled square; two triangles side by side.
    EXPECT_EQ(runs(pause, 7), 2);
    EXPECT_FALSE(ink(pause, 7, 7));
    EXPECT_EQ(runs(stop, 7), 1);
    EXPECT_TRUE(ink(stop, 3, 3) && ink(stop, 12, 12) && ink(stop, 8, 8));
    EXPECT_FALSE(ink(stop, 1, 8));
    EXPECT_EQ(runs(fast, 5), 2);
    EXPECT_TRUE(ink(fast, 1, 7) && ink(fast, 8, 7));
}

// ---------------------------------------------------------------------------
// Tool buttons and menus

TEST_F(ControlWindow, ToolButtonsRunTheCommandsInStepWithTheMenu)
{
    open(400);
    TControlForm& c = *control_;
    QTest::mouseClick(c.ToolButton2, Qt::LeftButton);
    EXPECT_FALSE(play_->playing.load());
    EXPECT_TRUE(play_->N6->isChecked());
    EXPECT_TRUE(c.ToolButton2->isChecked());
    EXPECT_FALSE(c.ToolButton7->isEnabled());
    QTest::mouseClick(c.ToolButton2, Qt::LeftButton);
    EXPECT_TRUE(play_->playing.load());
    EXPECT_FALSE(c.ToolButton2->isChecked());
    EXPECT_TRUE(c.ToolButton7->isEnabled());

    QTest::mouseClick(c.ToolButton7, Qt::LeftButton);
    EXPECT_TRUE(play_->N12->isChecked());
    EXPECT_TRUE(c.ToolButton7->isChecked());
    EXPECT_FALSE(c.ToolButton2->isEnabled());
    QTest::mouseClick(c.ToolButton7, Qt::LeftButton);
    EXPECT_FALSE(play_->N12->isChecked());
    EXPECT_FALSE(c.ToolButton7->isChecked());
    EXPECT_TRUE(c.ToolButton2->isEnabled());

    // The menu's pause shows on the button too.
    play_->N6Click();
    EXPECT_TRUE(c.ToolButton2->isChecked());
    play_->N6Click();

    playTo(250);
    play_->N6Click(); // play on
    QTest::mouseClick(c.ToolButton1, Qt::LeftButton);
    expectShown(0);
    EXPECT_EQ(c.TrackBar1->value(), 0);

    QTest::mouseClick(c.ToolButton3, Qt::LeftButton);
    EXPECT_TRUE(play_->isClosed());
    EXPECT_FALSE(c.isVisible());
}

TEST_F(ControlWindow, CloseBoxHidesTheWindowAndUnchecksTheMenuItem)
{
    open(400);
    EXPECT_TRUE(play_->N11->isChecked());
    control_->close();
    EXPECT_FALSE(control_->isVisible());
    EXPECT_FALSE(play_->N11->isChecked());
    play_->N11Click();
    EXPECT_TRUE(control_->isVisible());
    EXPECT_TRUE(play_->N11->isChecked());
}

TEST_F(ControlWindow, MenuButtonsPopTheirMenusUpUnderTheButton)
{
    fixture::Section first = sectionOf(200);
    fixture::Section second = sectionOf(200);
    second.name = "second";
    open(200, {first, second});
    TControlForm& c = *control_;
    EXPECT_TRUE(c.SpeedButton2->isEnabled());
    EXPECT_EQ(c.SpeedButton2->text(), QStringLiteral("1/2节"));

    struct Case {
        QPushButton* button;
        QMenu* menu;
    } cases[] = {{c.SpeedButton1, play_->PopupMenu1}, {c.SpeedButton2, c.PopupMenu1}};
    for (const Case& k : cases) {
        QTest::mouseClick(k.button, Qt::LeftButton);
        ASSERT_TRUE(k.menu->isVisible());
        EXPECT_EQ(k.menu->pos(), k.button->mapToGlobal(QPoint(0, k.button->height())));
        k.menu->hide();
    }

    // A section entry of the control window's menu switches to that section.
    QAction* entry = c.PopupMenu1->actions().back();
    entry->trigger();
    EXPECT_EQ(play_->currentSection, 1);
    EXPECT_EQ(c.SpeedButton2->text(), QStringLiteral("2/2节"));
}

// ---------------------------------------------------------------------------
// The slider

TEST_F(ControlWindow, SliderJumpsToTheIndexPointAndRestartsTheSound)
{
    open(400);
    control_->TrackBar1->setValue(3);
    expectShown(300);
    EXPECT_EQ(control_->lastSliderPosition, 3);
    EXPECT_EQ(play_->busyTicks.load(), 0);
    EXPECT_TRUE(play_->playing.load());
    EXPECT_EQ(control_->Label1->text(), QStringLiteral("帧: 301/400 时间: 0:3/0:4"));
    EXPECT_EQ(sound, (Commands{"stop", "play 3010"}));

    // Frames go on from the key frame.
    play_->sendPlayFrame();
    expectShown(301);
}

TEST_F(ControlWindow, SliderWhilePausedOrFastKeepsTheModeAndTheSound)
{
    open(400);
    play_->N6Click();
    sound.clear();
    control_->TrackBar1->setValue(2);
    expectShown(200);
    EXPECT_FALSE(play_->playing.load());
    EXPECT_TRUE(play_->N6->isChecked());
    EXPECT_TRUE(sound.empty());

    play_->N6Click();
    play_->N12Click();
    sound.clear();
    control_->TrackBar1->setValue(1);
    expectShown(100);
    EXPECT_TRUE(play_->playing.load());
    EXPECT_TRUE(play_->N12->isChecked());
    EXPECT_TRUE(control_->ToolButton7->isChecked());
    EXPECT_TRUE(sound.empty());
}

TEST_F(ControlWindow, ShowingPlacesTheSliderWithoutSeeking)
{
    open(400);
    struct Case {
        int32_t currentFrame;
        int position;
    } cases[] = {{250, 2}, {200, 1}, {350, 3}, {1, 0}, {0, 0}};
    for (const Case& k : cases) {
        control_->hide();
        play_->currentFrame = k.currentFrame;
        sound.clear();
        control_->show();
        EXPECT_EQ(control_->TrackBar1->value(), k.position) << k.currentFrame;
        EXPECT_EQ(control_->lastSliderPosition, k.position);
        EXPECT_EQ(play_->currentFrame, k.currentFrame);
        EXPECT_TRUE(sound.empty());
    }
}

// ---------------------------------------------------------------------------
// Going to a frame, stepping

TEST_F(ControlWindow, GoToFrameRejectsWhatIsNoFrameNumber)
{
    open(400);
    playTo(120);
    for (const char* text : {"0", "-5", "abc", "12x", "", "401"}) {
        messages.clear();
        goTo(QString::fromUtf8(text));
        EXPECT_EQ(messages, QStringList{QStringLiteral("输入的数据有误")}) << text;
        EXPECT_EQ(play_->currentFrame, 121) << text;
        EXPECT_EQ(control_->focusWidget(), control_->Edit1) << text;
        EXPECT_TRUE(play_->N6->isChecked()); // the pause stays
    }
}

TEST_F(ControlWindow, GoToFrameShowsTheTypedFrame)
{
    open(400);
    play_->N6Click();
    sound.clear();
    struct Case {
        const char* text;
        int32_t shown; // the frame on screen afterwards
        int slider;
    } cases[] = {
        {"251", 250, 3},                                   // the point at or after the frame
        {"400", 399, 3},                                   // frameCount itself: the last frame
        {"1", 0, 0},     {"101", 100, 1}, {"351", 350, 3}, // beyond the last point
    };
    for (const Case& k : cases) {
        messages.clear();
        goTo(QString::fromUtf8(k.text));
        expectShown(k.shown);
        EXPECT_EQ(control_->TrackBar1->value(), k.slider) << k.text;
        EXPECT_EQ(control_->lastSliderPosition, k.slider) << k.text;
        EXPECT_TRUE(messages.isEmpty()) << k.text;
        EXPECT_TRUE(play_->N6->isChecked()) << k.text;
        EXPECT_TRUE(sound.empty()) << k.text; // the sound follows on resume
    }
    // The cursor and its icon are those of the frame shown.
    goTo(QStringLiteral("133"));
    expectShown(132);
    const auto at = fixture::CursorAt(section_, 132);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(play_->cursorFromX, at->x);
    EXPECT_EQ(play_->cursorFromY, at->y);

    // The number of the frame on screen does nothing; the next one's shows it.
    goTo(QStringLiteral("133"));
    EXPECT_EQ(play_->currentFrame, 133);
    goTo(QStringLiteral("134"));
    expectShown(133);
}

TEST_F(ControlWindow, PreviousAndNextFrameStopAtTheEnds)
{
    open(400);
    playTo(1);
    QTest::mouseClick(control_->SpeedButton5, Qt::LeftButton);
    expectShown(0);
    EXPECT_TRUE(play_->N6->isChecked());
    QTest::mouseClick(control_->SpeedButton5, Qt::LeftButton);
    expectShown(0);

    QTest::mouseClick(control_->SpeedButton6, Qt::LeftButton);
    expectShown(1);
    playTo(150);
    QTest::mouseClick(control_->SpeedButton5, Qt::LeftButton);
    expectShown(149);

    playTo(399);
    EXPECT_EQ(play_->currentFrame, play_->frameCount);
    QTest::mouseClick(control_->SpeedButton6, Qt::LeftButton);
    EXPECT_EQ(play_->currentFrame, play_->frameCount);
    EXPECT_FALSE(play_->isClosed());
}

TEST_F(ControlWindow, CommandsDuringFastPlayRunWithoutPausing)
{
    open(400);
    play_->N12Click();
    goTo(QStringLiteral("151"));
    expectShown(150);
    QTest::mouseClick(control_->SpeedButton5, Qt::LeftButton);
    expectShown(149);
    QTest::mouseClick(control_->SpeedButton6, Qt::LeftButton);
    expectShown(150);
    EXPECT_TRUE(play_->playing.load());
    EXPECT_FALSE(play_->N6->isChecked());
    EXPECT_TRUE(control_->ToolButton7->isChecked());
    EXPECT_FALSE(control_->ToolButton2->isEnabled());
}

TEST_F(ControlWindow, ClickIntoTheNumberPausesAndSelects)
{
    open(400);
    openPanel();
    // Playing: the click pauses and selects the whole number.
    control_->Edit1->setText(QStringLiteral("123"));
    QTest::mouseClick(control_->Edit1, Qt::LeftButton, {}, QPoint(5, 10));
    EXPECT_TRUE(play_->N6->isChecked());
    EXPECT_EQ(control_->Edit1->selectedText(), QStringLiteral("123"));
    EXPECT_EQ(control_->focusWidget(), control_->Edit1);

    // Paused: only the edit field's own caret placement.
    control_->Edit1->deselect();
    QTest::mouseClick(control_->Edit1, Qt::LeftButton, {}, QPoint(5, 10));
    EXPECT_TRUE(control_->Edit1->selectedText().isEmpty());
    EXPECT_TRUE(play_->N6->isChecked());

    // Fast play: selects without pausing.
    play_->N6Click();
    play_->N12Click();
    control_->Edit1->deselect();
    QTest::mouseClick(control_->Edit1, Qt::LeftButton, {}, QPoint(5, 10));
    EXPECT_FALSE(play_->N6->isChecked());
    EXPECT_EQ(control_->Edit1->selectedText(), QStringLiteral("123"));
}

// ---------------------------------------------------------------------------
// The position bar

TEST(PositionBar, DrawsTrackAndTagsAtTheDrawingScale)
{
    const QColor face(0xf0, 0xf0, 0xf0);
    struct Case {
        int32_t current;
        int x;
    } cases[] = {{300, 141}, {1, 0}, {587, 276}, {0, 0}};
    for (const Case& k : cases) {
        EXPECT_EQ(BarMarkerX(276, 587, k.current), k.x);
        BarCanvas canvas;
        DrawPositionBar(canvas, 276, 25, 587, k.current, k.current, face);
        const QImage& b = canvas.bitmap;
        ASSERT_EQ(b.size(), QSize(276, 25));
        EXPECT_EQ(ColumnsOf(b, 1, kBlack), TagTop(k.x)) << k.current;
        EXPECT_TRUE(ColumnsOf(b, 1, kBlue).empty());
        // The tag's point stands on the track at x.
        if (k.x < 276) {
            EXPECT_EQ(b.pixel(k.x, 11), kBlack);
        }
        for (int y : {12, 13}) {
            const std::vector<int> track = ColumnsOf(b, y, kBlack);
            ASSERT_FALSE(track.empty());
            EXPECT_EQ(track.front(), 2);
            EXPECT_EQ(track.back(), 273);
            EXPECT_EQ(int(track.size()), 272);
        }
        EXPECT_TRUE(ColumnsOf(b, 14, kBlack).empty());
        EXPECT_EQ(ColumnsOf(b, 20, face.rgb()).size(), std::size_t(276));
        EXPECT_EQ(canvas.pen, QColor(kBlack));
    }
    // A pointed frame gets a blue tag, and leaves the pen blue.
    BarCanvas canvas;
    DrawPositionBar(canvas, 276, 25, 587, 300, 1, face);
    EXPECT_EQ(ColumnsOf(canvas.bitmap, 1, kBlack), TagTop(141));
    EXPECT_EQ(ColumnsOf(canvas.bitmap, 1, kBlue), TagTop(0));
    EXPECT_EQ(canvas.pen, QColor(kBlue));
}

TEST(PositionBar, ASectionOfOneFrameHasItsTagAtTheStart)
{
    EXPECT_EQ(BarMarkerX(276, 0, 0), 0);
    EXPECT_EQ(BarMarkerX(276, 0, 1), 0);
    EXPECT_EQ(BarPointedFrame(200, 276, 1), 0);
}

TEST(PositionBar, PointingScaleIsLimitedToTheSection)
{
    struct Case {
        int x;
        int32_t frame;
    } cases[] = {{2, 0}, {138, 294}, {274, 587}, {275, 587}, {0, 0}, {-40, 0}, {400, 587}, {3, 2}};
    for (const Case& k : cases)
        EXPECT_EQ(BarPointedFrame(k.x, 276, 588), k.frame) << k.x;
}

TEST(PositionBar, ProgressStripGrowsToTheTrackLength)
{
    struct Case {
        int32_t frame;
        int end;
    } cases[] = {{101, 5}, {125, 136}, {150, 272}};
    for (const Case& k : cases)
        EXPECT_EQ(ProgressStripEnd(k.frame, 100, 150), k.end);
}

TEST_F(ControlWindow, DraggingShowsThePointedFrameAndReleaseJumpsThere)
{
    open(588);
    openPanel();
    playTo(40);
    play_->N6Click(); // playing again
    const QRgb face = control_->Panel1->palette().color(QPalette::Window).rgb();

    // A move without a button changes nothing.
    control_->Edit1->setText(QStringLiteral("7"));
    const QImage before = bar();
    hover(138);
    EXPECT_EQ(control_->Edit1->text(), QStringLiteral("7"));
    EXPECT_EQ(bar(), before);

    // The press pauses; the drag shows the pointed frame's number and a blue tag.
    press(100);
    EXPECT_TRUE(play_->N6->isChecked());
    drag(138);
    EXPECT_EQ(control_->Edit1->text(), QStringLiteral("295"));
    EXPECT_EQ(ColumnsOf(bar(), 1, kBlue), TagTop(BarMarkerX(276, 587, 294)));
    EXPECT_EQ(ColumnsOf(bar(), 1, kBlack), TagTop(BarMarkerX(276, 587, 41)));
    EXPECT_EQ(bar().pixel(140, 20), face);

    // The release shows that frame and stays paused; the bar follows.
    release(138);
    expectShown(294);
    EXPECT_TRUE(play_->N6->isChecked());
    EXPECT_EQ(control_->Edit1->text(), QStringLiteral("295"));
    EXPECT_EQ(ColumnsOf(bar(), 1, kBlack), TagTop(138));
    EXPECT_TRUE(ColumnsOf(bar(), 1, kBlue).empty());
    EXPECT_EQ(control_->TrackBar1->value(), 3);

    // Each pointing x at the limits, dragged and released.
    struct Case {
        int x;
        int32_t frame;
    } cases[] = {{2, 0}, {274, 587}, {275, 587}, {0, 0}, {138, 294}};
    for (const Case& k : cases) {
        playTo(40);
        press(k.x);
        drag(k.x);
        EXPECT_EQ(control_->Edit1->text(), QString::number(k.frame + 1)) << k.x;
        release(k.x);
        expectShown(k.frame);
    }
}

TEST_F(ControlWindow, ReleaseOnTheCurrentFrameOnlyRedraws)
{
    open(588);
    openPanel();
    playTo(293); // currentFrame 294, the frame under x = 138
    sound.clear();
    press(60);
    drag(60);
    EXPECT_FALSE(ColumnsOf(bar(), 1, kBlue).empty());
    release(138);
    EXPECT_EQ(play_->currentFrame, 294);
    EXPECT_EQ(ColumnsOf(bar(), 1, kBlack), TagTop(138));
    EXPECT_TRUE(ColumnsOf(bar(), 1, kBlue).empty());
    EXPECT_EQ(fixture::MaxChannelDifference(play_->composedFrame, fixture::FramePicture(section_, 293)), 0);
}

TEST_F(ControlWindow, PressDuringFastPlayDoesNotPauseAndTheJumpGoesOnFast)
{
    open(588);
    openPanel();
    play_->N12Click();
    press(138);
    EXPECT_FALSE(play_->N6->isChecked());
    release(138);
    expectShown(294);
    EXPECT_TRUE(play_->playing.load());
    EXPECT_TRUE(play_->N12->isChecked());
}

// Each paint of the bar and what its strip reached.
class StripWatch : public QObject {
public:
    StripWatch(TPositionBar* bar, QRgb background) : bar_(bar), background_(background)
    {
        bar->installEventFilter(this);
    }
    std::vector<int> ends;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == bar_ && event->type() == QEvent::Paint)
            ends.push_back(StripEnd(bar_->canvas.bitmap, background_, 19));
        return false;
    }

private:
    TPositionBar* bar_;
    QRgb background_;
};

TEST_F(ControlWindow, SeekDrawsTheProgressStripAfterEveryReplayedFrame)
{
    open(400);
    openPanel();
    playTo(20);
    const QRgb face = control_->Panel1->palette().color(QPalette::Window).rgb();
    StripWatch watch(control_->Image1, face);
    goTo(QStringLiteral("152")); // seeks from the point at 100 to frame 150, then shows frame 151
    expectShown(151);
    // Painted at once after frames 101, 125 and 150, growing to the track's length.
    std::vector<int> strips;
    for (int end : watch.ends)
        if (end > 0)
            strips.push_back(end);
    ASSERT_FALSE(strips.empty());
    EXPECT_EQ(strips.front(), 5);
    EXPECT_NE(std::find(strips.begin(), strips.end(), 136), strips.end());
    EXPECT_EQ(strips.back(), 272);
    EXPECT_TRUE(std::is_sorted(strips.begin(), strips.end()));
    // The frame shown afterwards redraws the bar: the strip is gone.
    EXPECT_EQ(StripEnd(bar(), face, 19), 0);
}

TEST(PositionBar, ProgressStripIsBlueInsideTheLastPensOutline)
{
    BarCanvas canvas;
    const QColor face(0xf0, 0xf0, 0xf0);
    DrawPositionBar(canvas, 276, 25, 399, 20, 20, face);
    DrawProgressStrip(canvas, 136);
    const QImage& b = canvas.bitmap;
    EXPECT_EQ(StripEnd(b, face.rgb(), 19), 136);
    EXPECT_EQ(b.pixel(2, 19), kBlack); // the outline, in the black pen the tag left
    EXPECT_EQ(b.pixel(135, 19), kBlack);
    EXPECT_EQ(b.pixel(60, 18), kBlack);
    EXPECT_EQ(b.pixel(60, 21), kBlack);
    EXPECT_EQ(b.pixel(60, 19), kBlue);
    EXPECT_EQ(b.pixel(60, 20), kBlue);
    EXPECT_EQ(b.pixel(60, 22), face.rgb());
    EXPECT_EQ(b.pixel(60, 17), face.rgb());
}

TEST_F(ControlWindow, ClosedPanelLeavesFocusAndNumberAlone)
{
    open(400);
    playTo(30);
    control_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(control_.get()));
    control_->Edit1->setText(QStringLiteral("77"));
    control_->Edit1->setFocus();
    QWidget* focus = QApplication::focusWidget();
    play_->sendPlayFrame();
    EXPECT_EQ(control_->Edit1->text(), QStringLiteral("77"));
    EXPECT_EQ(QApplication::focusWidget(), focus);

    // Open: every frame shown writes its number; the focus goes to Edit2 only
    // while one of the player's windows is active, and no frame activates a
    // window: the main window keeps the keyboard (Esc), another program keeps it too.
    openPanel();
    QWidget otherProgram;
    otherProgram.resize(100, 100);
    otherProgram.show();
    otherProgram.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&otherProgram));
    control_->Edit1->setFocus(); // waits in the inactive control window
    play_->sendPlayFrame();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), &otherProgram);
    EXPECT_EQ(control_->Edit1->text(), QStringLiteral("33"));
    EXPECT_EQ(control_->focusWidget(), control_->Edit1);
    EXPECT_EQ(ColumnsOf(bar(), 1, kBlack), TagTop(BarMarkerX(276, 399, 32)));
    otherProgram.hide();

    play_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(play_.get()));
    play_->sendPlayFrame();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), play_.get());
    EXPECT_EQ(control_->Edit1->text(), QStringLiteral("34"));
    EXPECT_EQ(control_->focusWidget(), control_->Edit2);
    EXPECT_EQ(ColumnsOf(bar(), 1, kBlack), TagTop(BarMarkerX(276, 399, 33)));

    control_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(control_.get()));
    control_->Edit1->setFocus();
    play_->sendPlayFrame();
    EXPECT_EQ(QApplication::focusWidget(), control_->Edit2);
    EXPECT_EQ(control_->Edit1->text(), QStringLiteral("35"));

    // Hidden with the panel open: no focus to take, the rest is done.
    control_->close();
    play_->sendPlayFrame();
    EXPECT_EQ(control_->Edit1->text(), QStringLiteral("36"));
    EXPECT_EQ(ColumnsOf(bar(), 1, kBlack), TagTop(BarMarkerX(276, 399, 35)));
}

TEST_F(ControlWindow, EscInTheMainWindowClosesThePlayerWhileThePanelIsOpen)
{
    open(400);
    openPanel();
    play_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(play_.get()));
    for (int i = 0; i < 5; ++i) {
        play_->sendPlayFrame();
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(QApplication::activeWindow(), play_.get());
    QTest::keyClick(QApplication::activeWindow(), Qt::Key_Escape);
    EXPECT_TRUE(play_->isClosed());
}

// Typing a frame number: Enter goes there like the 定位 button; the number is
// not overwritten nor the focus taken while it is typed, even in fast play,
// where a frame is shown every few milliseconds; a wrong number sends the
// keyboard back to the field.
TEST_F(ControlWindow, TypedFrameNumberIsKeptUntilEnterGoesThere)
{
    open(400);
    playTo(30);
    openPanel();
    control_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(control_.get()));

    // Paused: Enter in the field.
    QTest::mouseClick(control_->Edit1, Qt::LeftButton);
    control_->Edit1->selectAll();
    QTest::keyClicks(control_->Edit1, QStringLiteral("120"));
    QTest::keyClick(control_->Edit1, Qt::Key_Return);
    expectShown(119);

    // Fast play: clicked into, typed, frames go on.
    play_->N6Click();
    play_->N12Click();
    ASSERT_TRUE(play_->N12->isChecked());
    play_->sendPlayFrame();
    QTest::mouseClick(control_->Edit1, Qt::LeftButton);
    for (int i = 0; i < 3; ++i)
        play_->sendPlayFrame();
    EXPECT_EQ(QApplication::focusWidget(), control_->Edit1);
    control_->Edit1->selectAll();
    QTest::keyClicks(control_->Edit1, QStringLiteral("2"));
    for (int i = 0; i < 3; ++i)
        play_->sendPlayFrame();
    QTest::keyClicks(control_->Edit1, QStringLiteral("50"));
    play_->sendPlayFrame();
    EXPECT_EQ(control_->Edit1->text(), QStringLiteral("250"));
    EXPECT_EQ(QApplication::focusWidget(), control_->Edit1);
    QTest::keyClick(control_->Edit1, Qt::Key_Return);
    expectShown(249);
    EXPECT_TRUE(play_->N12->isChecked());
    // Done: the frames write their numbers again.
    play_->sendPlayFrame();
    EXPECT_EQ(control_->Edit1->text(), QStringLiteral("251"));
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

TEST_F(ControlWindow, WrongNumberSendsTheKeyboardBackToTheField)
{
    open(400);
    playTo(30);
    openPanel();
    play_->N6Click();
    play_->N12Click(); // frames go on while the message box is up
    control_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(control_.get()));
    // A real message box, answered as a user does once the frames it let through ran.
    GuiMessageBox::installRecorder(nullptr);
    QString said;
    QTimer::singleShot(0, [&] {
        play_->sendPlayFrame();
        play_->sendPlayFrame();
        if (QWidget* box = QApplication::activeModalWidget()) {
            said = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->text();
            QTest::keyClick(box, Qt::Key_Return);
        }
    });
    QTest::mouseClick(control_->Edit1, Qt::LeftButton);
    control_->Edit1->selectAll();
    QTest::keyClicks(control_->Edit1, QStringLiteral("0"));
    QTest::keyClick(control_->Edit1, Qt::Key_Return);
    GuiMessageBox::installRecorder(&messages);
    EXPECT_EQ(said, QStringLiteral("输入的数据有误"));
    ASSERT_TRUE(QTest::qWaitForWindowActive(control_.get()));
    play_->sendPlayFrame();
    EXPECT_EQ(QApplication::focusWidget(), control_->Edit1);
    QTest::keyClicks(control_->Edit1, QStringLiteral("7"));
    play_->sendPlayFrame();
    EXPECT_TRUE(control_->Edit1->text().endsWith(QStringLiteral("7"))) << control_->Edit1->text().toStdString();
}

} // namespace
