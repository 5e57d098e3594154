// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Records.h"
#include "container/Section.h"
#include "container/Stream.h"
#include "engine/Overlay.h"
#include "engine/Playback.h"
#include "engine/Seek.h"
#include "media/Icon.h"
#include "media/PictureCodec.h"
#include "media/TimeStretch.h"
#include "platform/AvSync.h"
#include "platform/GuiMessageBox.h"
#include "platform/MediaTimer.h"
#include "platform/WaveDevice.h"
#include "qtdraw/OverlayPaint.h"
#include "qtdraw/QtPicture.h"

#include <QAction>
#include <QByteArray>
#include <QEvent>
#include <QFont>
#include <QImage>
#include <QMenu>
#include <QSize>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TControlForm;

// The main window's private messages.
inline constexpr QEvent::Type WM_PLAYFRAME = static_cast<QEvent::Type>(1040);
inline constexpr QEvent::Type WM_MOVECURSOR = static_cast<QEvent::Type>(1041);

// The picture control: a widget that shows its own bitmap (the canvas) 1:1.
// The frame tick and the cursor glide draw straight onto the canvas.
class TImage : public QWidget {
    Q_OBJECT
public:
    explicit TImage(QWidget* parent = nullptr);
    QImage canvas;
    // Gives the canvas the control's size, keeping what fits (top-left).
    void fitCanvas();
    std::function<void()> onClick;
    // Runs once, after the next paint of the control has reached the window.
    std::function<void()> afterNextPaint;
    // A section's first picture waits for the sound that starts with it
    // (the wave device holds every start back): holdPicture keeps the control
    // showing what it shows while the canvas is drawn on, releasePictureAt
    // shows the canvas from `at` on (at once when that has passed).
    void holdPicture();
    void releasePictureAt(std::chrono::steady_clock::time_point at);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void release();
    bool holding_ = false;
    QImage shown_;     // what the control shows while a picture is held
    int releases_ = 0; // tells a pending release from a later hold's
};

class TPlayForm : public QWidget {
    Q_OBJECT
public:
    // recordingPath is the recording to play (exePath stands for it).
    explicit TPlayForm(const QString& recordingPath, QWidget* parent = nullptr);
    ~TPlayForm() override;

    // Components, the menu items in menu order.
    TImage* Image1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* N1 = nullptr;        // 全屏幕
    QAction* N10 = nullptr;       // 显示时间
    QAction* N2 = nullptr;        // 自动缩放
    QAction* N3 = nullptr;        // 循环播放
    QAction* N9 = nullptr;        // -
    QAction* N4 = nullptr;        // 重新开始
    QAction* N6 = nullptr;        // 暂停
    QAction* N12 = nullptr;       // 快速播放
    QMenu* speedMenu = nullptr;   // 播放速度, beside 快速播放: one item per speed
    QAction* N5 = nullptr;        // -
    QAction* N11 = nullptr;       // 控制窗体
    QAction* N14 = nullptr;       // -
    QAction* N7 = nullptr;        // 结束自动退出
    QAction* N8 = nullptr;        // 退出
    QAction* N13 = nullptr;       // -; the section items follow it
    bool popupMenuEnabled = true; // false once a section had menuEnabled 0

    // Messages, and the playback engine that plays the current section; the
    // player state below names the engine's own.
    GuiMessageBox messages;
    QtOverlayText overlayText;
    PlaybackEngine engine{messages, &overlayText};

    // Player state.
    bool& rangeActive = engine.rangeActive;
    int32_t& rangeFrom = engine.rangeFrom;
    int32_t& rangeTo = engine.rangeTo;
    QString exePath;
    int32_t currentSection = 0;
    int32_t multiSection = 0;
    std::vector<SectionEntry> sectionTable;
    ContainerTrailer containerTrailer;
    int32_t& timeLabelFrame = engine.timeLabelFrame;
    bool fullScreenSwitching = false;
    SectionData& section = engine.section; // the current section's end records, index texts and headers
    int64_t& streamStart = section.streamStart;
    PlaySettings& settings = section.settings;
    SectionTrailer& sectionTrailer = section.trailer;
    std::vector<ClickRecord>& clickList = section.clicks;
    std::atomic<int32_t> busyTicks{0};
    std::atomic<int32_t> glideBusy{0};
    CursorState& cursorState = engine.cursorState; // position read last and the icon in force
    float& cursorFromX = cursorState.x;
    float& cursorFromY = cursorState.y;
    float& cursorToX = engine.cursorToX;
    float& cursorToY = engine.cursorToY;
    CursorIcon& cursorIcon = cursorState.icon;
    std::atomic<bool> playing{false};
    bool hasSound = false;
    std::unique_ptr<WaveDevice> soundDevice;
    std::string soundFilePath;
    Picture& composedFrame = engine.composedFrame;
    Picture cursorBackground;
    Picture& timeLabelBackground = engine.timeLabelBackground;
    std::unique_ptr<Stream> recordingFile;
    StreamHeader& streamHeader = section.header;
    int32_t frameHeight = 0;
    int32_t frameWidth = 0;
    int32_t& frameCount = engine.frameCount;
    int32_t& currentFrame = engine.currentFrame;
    std::atomic<int32_t> glideStep{0};
    int32_t glideStepsPerFrame = 0;
    int32_t glideSteps = 0;
    int32_t& clickAtFrame = engine.clickAtFrame;
    bool scaledDisplay = false;
    bool firstShow = false;
    // N12's check mark as the timer thread reads it.
    std::atomic<bool> fastPlay{false};
    // The playback speed in percent (one of kPlaybackSpeeds), checked in
    // speedMenu; it holds across sections and restarts.
    int playbackSpeed = kNormalSpeed;

    FrameReader reader() { return engine.reader(); }

    // Handlers.
    void FormCreate();
    void FormShow();
    void FormResize();
    void FormClose();
    void N1Click();
    void N2Click();
    void N3Click();
    void N4Click();
    void N6Click();
    void N7Click();
    void N8Click();
    void N10Click();
    void N11Click();
    void N12Click();
    // Plays on at `percent` % from the frame shown, the sound with its pitch
    // kept: the frame and glide timers take the speed's periods, and a
    // playing sound starts again from the frame, as a resume does.
    void setPlaybackSpeed(int percent);
    // The frame timer's and the glide timer's periods at the playback speed.
    MediaTimer::Period framePeriod() const;
    MediaTimer::Period glidePeriod() const;
    void repareplay1(const QString& path, int32_t start, int32_t end);
    bool repareplay2(const QString& path, int32_t start, int32_t end);
    void playdjexei(int index);
    void WMPlayFrame();
    void WMMoveCursor();
    void WMKeyDown(int key);

    // The playback clock (Part of the engine).
    void startClock();
    void stopClockForSwitch();
    void killTimersAtClose();

    // Plays the sound from frame's position and puts the frame timer in step
    // with it: every start of the sound (section start, resume, end of fast
    // play, jump) goes through here. The result is the device's.
    bool playSoundFrom(int32_t frame);
    // Compares where the sound is with the frame clock and corrects the
    // sound (once a frame, while playing with sound, never in fast play).
    void keepSoundWithPictures();
    // The frame clock as the device follows it (soundClockMs_ at
    // soundClockAt_, at the playback speed).
    WaveDevice::TrackClock soundClock() const;
    AvSync avSync;

    // Sends WM_PLAYFRAME synchronously (the control window's jumps).
    void sendPlayFrame();

    // Waits, processing pending messages, until busyTicks is 0 (and then glideBusy).
    void waitUntilIdle();
    // True when the close handler has run.
    bool isClosed() const { return closed_; }
    // Closes the window as its exit command does, once the first section has
    // loaded; a message box waiting for an answer is dismissed first. For
    // requests from outside the user interface (termination signals).
    void requestClose();

    // The screen size: QScreen's, unless a test has set one.
    static QSize screenSizeOverride;
    static QSize ScreenSize();
    // Ends the application when the window closes (off in tests).
    static bool quitOnClose;
    // Opens the wave device; tests wrap the real device to watch its commands.
    static std::function<std::unique_ptr<WaveDevice>(const std::string&, QString*)> openWaveDevice;

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void buildMenu();
    QAction* addMenuItem(const QString& caption, bool checked, void (TPlayForm::*handler)());
    void buildSectionMenus();
    void setSectionsCaption();
    void openSound();
    void fitPicture();
    void resetPlayControls();
    void applyCommandLineRange();
    void showFirstPicture();
    void startSound();
    void applyControlWindowSettings();
    void placeSlider();
    bool playFirstPlayableFrom(int index);
    void endOfSection();
    void advanceSlider();
    void updateLabels();
    void outputFrame(const std::optional<ClickAtFrame>& ring);
    // Shows composedFrame again as the last frame tick left it (caption, time
    // label, cursor), in the current display mode: after the picture control
    // changed size or the mode changed, paused or not.
    void redrawPicture();
    void placeInsideScreen();
    bool catchUp();
    void applyBorder(bool sizeable);
    void applyWindowState(bool maximized);
    void centreOnScreen();
    bool takeGate();
    void releaseGate(bool taken);
    void pumpMessages();
    void setFastPlay(bool on);
    void announceFirstPictureWhenPainted();
    void logFrameTickForBench();
    void logFirstPictureForBench();
    void logSoundOffsetForBench(double offsetMs, const AvSync::Step& step);
    void schedulePauseForBench();
    void applySpeedForBench();

    bool closed_ = false;
    bool centred_ = false; // placed in the middle of the screen when first shown
    int tickDepth_ = 0;    // frame ticks on the stack (a jump sends one from inside another)
    // Set while a section loads: its records, sound and first picture are
    // read from the one recording stream, so no frame tick, glide step or
    // command may run in between (a message box shown by the load runs a
    // modal loop that hands out queued messages).
    bool loadingSection_ = false;
    // The frame clock as the sound started last: at soundClockAt_ the
    // pictures are at soundClockMs_ of the track, and go on in real time.
    bool soundClockSet_ = false;
    WaveDevice::Clock::time_point soundClockAt_;
    double soundClockMs_ = 0;
    std::optional<WaveDevice::Clock::time_point> lastSoundLook_;
};

// The frame range of the command line: trims and lower-cases text in place,
// then reads "playfromto(a,b)". nullopt when there is no valid range for frameCount.
std::optional<std::pair<int32_t, int32_t>> ParsePlayRange(QByteArray& text, int32_t frameCount);

// The timer callbacks (timer thread).
void FrameTimerProc(TPlayForm* form);
void CursorTimerProc(TPlayForm* form);

// Globals.
extern QByteArray commandLine; // at most 1023 characters
extern TPlayForm* PlayForm;
extern TControlForm* ControlForm;
extern MediaTimer::TimerId frameTimerId;
extern MediaTimer::TimerId cursorTimerId;
