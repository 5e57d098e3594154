// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Unit1.h"

#include "container/Gbk.h"
#include "container/Stream.h"
#include "ui/ProgramIcon.h"
#include "ui/Unit2.h"

#include <QActionGroup>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <utility>

QByteArray commandLine;
TPlayForm* PlayForm = nullptr;
TControlForm* ControlForm = nullptr;
// The timer ids are global, and 0 means that no timer is held.
MediaTimer::TimerId frameTimerId = 0;
MediaTimer::TimerId cursorTimerId = 0;

QSize TPlayForm::screenSizeOverride;
bool TPlayForm::quitOnClose = false;
std::function<std::unique_ptr<WaveDevice>(const std::string&, QString*)> TPlayForm::openWaveDevice =
    [](const std::string& path, QString* error) { return WaveDevice::open(path, error); };

// ---------------------------------------------------------------------------
// The picture control

TImage::TImage(QWidget* parent) : QWidget(parent)
{
    // Qt does not erase the background for this widget, so paintEvent has to cover the whole area
    // itself. That is why the canvas must follow the control's size.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TImage::fitCanvas()
{
    // At least 1 by 1, because a QImage with a zero side is null and cannot be painted on.
    const QSize wanted(std::max(1, width()), std::max(1, height()));
    if (canvas.size() == wanted)
        return;
    QImage resized(wanted, QImage::Format_RGB32);
    resized.fill(Qt::white);
    if (!canvas.isNull()) {
        QPainter painter(&resized);
        painter.drawImage(0, 0, canvas);
    }
    canvas = std::move(resized);
}

void TImage::holdPicture()
{
    holding_ = true;
    // Counting up here makes a release still pending from an earlier hold stale, so it cannot end
    // this one early.
    ++releases_;
    shown_ = canvas; // shared until the canvas is drawn on
}

void TImage::releasePictureAt(std::chrono::steady_clock::time_point at)
{
    if (!holding_)
        return;
    const auto wait = at - std::chrono::steady_clock::now();
    if (wait <= decltype(wait)::zero()) {
        release();
        return;
    }
    // Rounded up so that the picture is not shown before its time: a wait of 2.3 ms becomes 3 ms,
    // where truncation would give 2.
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    // The lambda keeps the count of the hold it belongs to. If hold 1 schedules a release and hold
    // 2 starts before the timer fires, 1 no longer equals 2 and the old timer does nothing. With
    // this as context, the timer is also dropped when the control is destroyed.
    QTimer::singleShot(ms, Qt::PreciseTimer, this, [this, which = releases_] {
        if (which == releases_)
            release();
    });
}

void TImage::release()
{
    holding_ = false;
    shown_ = QImage();
    update();
}

void TImage::paintEvent(QPaintEvent*)
{
    {
        QPainter painter(this);
        // A held paint returns before afterNextPaint is looked at, so the callback stays armed
        // until the canvas itself has been painted. The fill is needed because shown_ can be null
        // or smaller than the control.
        if (holding_) {
            // what was shown before, or the window's colour at the first show
            painter.fillRect(rect(), palette().color(QPalette::Window));
            painter.drawImage(0, 0, shown_);
            return;
        }
        painter.drawImage(0, 0, canvas);
    }
    // The inner block has ended the painter by now. The member is emptied before the call, so the
    // callback runs once and may itself set a new one.
    if (afterNextPaint)
        std::exchange(afterNextPaint, nullptr)();
}

void TImage::mouseReleaseEvent(QMouseEvent* event)
{
    // A click counts when the left button is released inside the control; dragging off before the
    // release cancels it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick)
        onClick();
}

// ---------------------------------------------------------------------------
// Creation

QSize TPlayForm::ScreenSize()
{
    // A default-constructed QSize is invalid, so the override takes effect only once it has been
    // set.
    if (screenSizeOverride.isValid())
        return screenSizeOverride;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        return screen->geometry().size();
    return QSize(1024, 768);
}

TPlayForm::TPlayForm(const QString& recordingPath, QWidget* parent) : QWidget(parent), exePath(recordingPath)
{
    // Design-time look; the recording's settings replace it.
    setWindowTitle(QStringLiteral("Play"));
    resize(550, 269);
    move(214, 282);
    setWindowFlag(Qt::FramelessWindowHint, true);
    setWindowState(Qt::WindowMaximized);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);
    setFocusPolicy(Qt::StrongFocus);
    setWindowIcon(ProgramIcon());

    Image1 = new TImage(this);
    Image1->setGeometry(0, 0, 545, 265);
    Image1->fitCanvas();
    Image1->onClick = [this] { N6Click(); };
    buildMenu();
    // Must follow buildMenu and the creation of Image1: loading the settings sets check marks on
    // the menu items, which would still be null pointers before that.
    FormCreate();
}

TPlayForm::~TPlayForm()
{
    // Timers must not outlive the window they post to.
    playing.store(false);
    busyTicks.store(-1);
    const auto pump = [this] { pumpMessages(); };
    // The pump lets messages the timer thread is waiting on be delivered while the timer is being
    // stopped. An id is cleared only when kill reports success.
    if (MediaTimer::kill(frameTimerId, pump))
        frameTimerId = 0;
    if (MediaTimer::kill(cursorTimerId, pump))
        cursorTimerId = 0;
    if (PlayForm == this)
        PlayForm = nullptr;
}

QAction* TPlayForm::addMenuItem(const QString& caption, bool checked, void (TPlayForm::*handler)())
{
    QAction* item = PopupMenu1->addAction(caption);
    // Restart and exit are plain commands; the other items made here carry a check mark.
    const bool checkable = handler != &TPlayForm::N4Click && handler != &TPlayForm::N8Click;
    item->setCheckable(checkable);
    item->setChecked(checked);
    connect(item, &QAction::triggered, this, [this, item, handler, checkable] {
        // A menu item's check mark is the handler's business: undo Qt's own
        // toggle so that the handler sees the state before the click.
        if (checkable)
            item->setChecked(!item->isChecked());
        (this->*handler)();
    });
    return item;
}

// Items are appended, so the order of these calls is the order in the menu. buildSectionMenus
// later adds its entries after N13, the last separator.
void TPlayForm::buildMenu()
{
    PopupMenu1 = new QMenu(this);
    N1 = addMenuItem(QStringLiteral("全屏幕"), true, &TPlayForm::N1Click);
    N10 = addMenuItem(QStringLiteral("显示时间"), false, &TPlayForm::N10Click);
    N2 = addMenuItem(QStringLiteral("自动缩放"), false, &TPlayForm::N2Click);
    N3 = addMenuItem(QStringLiteral("循环播放"), false, &TPlayForm::N3Click);
    N9 = PopupMenu1->addSeparator();
    N4 = addMenuItem(QStringLiteral("重新开始"), false, &TPlayForm::N4Click);
    N6 = addMenuItem(QStringLiteral("暂停"), false, &TPlayForm::N6Click);
    N12 = addMenuItem(QStringLiteral("快速播放"), false, &TPlayForm::N12Click);
    speedMenu = PopupMenu1->addMenu(QStringLiteral("播放速度"));
    auto* speeds = new QActionGroup(speedMenu);
    // The exclusive group moves the check mark between speeds by itself, so these items do not
    // need the toggle undone as addMenuItem does.
    speeds->setExclusive(true);
    for (const int percent : kPlaybackSpeeds) {
        // 50 → "0.5×", 100 → "1×", 125 → "1.25×"
        QAction* item = speedMenu->addAction(QString::number(percent / 100.0) + QStringLiteral("×"));
        item->setCheckable(true);
        item->setChecked(percent == playbackSpeed);
        item->setData(percent);
        speeds->addAction(item);
        connect(item, &QAction::triggered, this, [this, percent] { setPlaybackSpeed(percent); });
    }
    N5 = PopupMenu1->addSeparator();
    N11 = addMenuItem(QStringLiteral("控制窗体"), false, &TPlayForm::N11Click);
    N14 = PopupMenu1->addSeparator();
    N7 = addMenuItem(QStringLiteral("结束自动退出"), true, &TPlayForm::N7Click);
    N8 = addMenuItem(QStringLiteral("退出"), false, &TPlayForm::N8Click);
    N13 = PopupMenu1->addSeparator();
}

void TPlayForm::FormCreate()
{
    recordingFile = FileStream::open(exePath.toStdString());
    if (!recordingFile) {
        messages.showMessage(QStringLiteral("failed1"));
        return;
    }
    ContainerLayout layout;
    const bool read = ReadContainer(*recordingFile, layout, messages);
    // Called whether or not the layout could be read, so a recording that was cut off is reported
    // as such even when nothing in it can be played.
    ReportTruncatedFile(*recordingFile, layout, messages);
    if (!read) {
        // Nothing in the file can be played: the window stays empty and closes.
        messages.showMessage(QStringLiteral("这个文件里没有可以播放的录像"));
        recordingFile.reset();
        return;
    }
    multiSection = layout.multiSection ? 1 : 0;
    containerTrailer = layout.containerTrailer;
    sectionTable = layout.sections;
    if (!multiSection)
        sectionTrailer = layout.singleTrailer;
    glideBusy.store(0);
    fullScreenSwitching = false;
    firstShow = true;
    timeLabelBackground = Picture(kTimeLabelWidth, kTimeLabelHeight);
    repareplay1(exePath, sectionTable[0].start, sectionTable[0].end);
}

// Reads the two records at the end of a section backwards from end: the trailer occupies the last
// kSectionTrailerSize bytes and the settings the kPlaySettingsSize bytes just before it. Both are
// read before either is parsed, so a failed seek or read leaves the old settings and trailer in
// place.
void TPlayForm::repareplay1(const QString& path, int32_t start, int32_t end)
{
    (void)path;
    (void)start;
    // With a smaller end the settings offset computed below would be negative; at exactly this sum
    // it is 0.
    if (!recordingFile || end < kPlaySettingsSize + kSectionTrailerSize) {
        messages.showMessage(QStringLiteral("failed1"));
        return;
    }
    uint8_t trailerBytes[kSectionTrailerSize];
    uint8_t settingsBytes[kPlaySettingsSize];
    recordingFile->clearWindow();
    if (!recordingFile->seek(end - kSectionTrailerSize) ||
        !recordingFile->readExact(trailerBytes, sizeof trailerBytes) ||
        !recordingFile->seek(end - kSectionTrailerSize - kPlaySettingsSize) ||
        !recordingFile->readExact(settingsBytes, sizeof settingsBytes)) {
        messages.showMessage(QStringLiteral("failed1"));
        return;
    }
    sectionTrailer = SectionTrailer::parse(trailerBytes);
    settings = PlaySettings::parse(settingsBytes);
    // A borderless maximised window already covers the screen, so it is treated as full screen.
    // This comes before the check marks are set so that N1 shows it too.
    if (settings.fullScreen == 0 && settings.border == 0 && settings.maximized == 1)
        settings.fullScreen = 1;
    N1->setChecked(settings.fullScreen != 0);
    N10->setChecked(settings.showTime != 0);
    N2->setChecked(settings.autoZoom != 0);
    N3->setChecked(settings.loop != 0);
    N7->setChecked(settings.autoExit != 0);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ColorFromWindows(settings.backColor));
    setPalette(palette);
    const QString title = ToQString(gbkToUnicode(settings.title));
    setWindowTitle(title);
    SetApplicationTitle(title);
    applyBorder(settings.border == 1);
    // The place is the normal-state place; Qt forgets a maximised state
    // when the window is moved afterwards, so the state comes last.
    setWindowState(Qt::WindowNoState);
    // Any position mode other than 1 centres the window. The choice is remembered because the
    // first section may change the window's size, and FormShow then centres again.
    centred_ = settings.positionMode != 1;
    if (centred_)
        centreOnScreen();
    else
        move(settings.left, settings.top);
    applyWindowState(settings.maximized != 0);
}

// A maximised window is left alone, since it has no place of its own to choose. Otherwise half of
// the free space goes on each side: a 550 by 269 frame on a 1024 by 768 screen moves to (237,
// 249), the odd pixel of the height being dropped by the integer division.
void TPlayForm::centreOnScreen()
{
    if (windowState() & Qt::WindowMaximized)
        return;
    const QSize screen = ScreenSize();
    move((screen.width() - frameGeometry().width()) / 2, (screen.height() - frameGeometry().height()) / 2);
}

void TPlayForm::applyBorder(bool sizeable)
{
    // Has to be read before the flag changes, because the change hides the window and isVisible
    // would then be false.
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::FramelessWindowHint, !sizeable);
    if (wasVisible)
        show(); // changing the flags of a shown window hides it
}

void TPlayForm::applyWindowState(bool maximized)
{
    if (maximized) {
        // Without a window manager (a bare X server) nobody honours the
        // state: the window takes the screen itself.
        const QScreen* screen = QGuiApplication::primaryScreen();
        // A frameless window takes the full screen geometry, panels included; one with a border
        // takes only the area the desktop leaves free. An overridden screen size takes precedence
        // over both.
        if (screenSizeOverride.isValid() || !screen)
            setGeometry(QRect(QPoint(0, 0), ScreenSize()));
        else
            setGeometry(windowFlags().testFlag(Qt::FramelessWindowHint) ? screen->geometry()
                                                                        : screen->availableGeometry());
    }
    setWindowState(maximized ? Qt::WindowMaximized : Qt::WindowNoState);
}

// Appends to the menus without clearing them, so a second call would list each section twice;
// FormShow's firstShow guard prevents that. The entries of both menus carry the section number
// counted from 1 and go through the control window's N1Click, and do nothing when there is no
// control window.
void TPlayForm::buildSectionMenus()
{
    for (std::size_t i = 0; i < sectionTable.size(); ++i) {
        const QString number = QString::number(i + 1);
        const QString caption = number + QStringLiteral(". ") + ToQString(gbkToUnicode(sectionTable[i].name));
        for (QMenu* menu : {ControlForm ? ControlForm->PopupMenu1 : nullptr, PopupMenu1}) {
            if (!menu)
                continue;
            QAction* entry = menu->addAction(caption);
            entry->setData(number);
            entry->setStatusTip(number);
            connect(entry, &QAction::triggered, this, [entry] {
                if (ControlForm)
                    ControlForm->N1Click(entry);
            });
        }
    }
}

void TPlayForm::setSectionsCaption()
{
    // currentSection counts from 0 and the caption from 1: section 0 of 3 reads "1/3节".
    if (ControlForm)
        ControlForm->SpeedButton2->setText(QString::number(currentSection + 1) + QStringLiteral("/") +
                                           QString::number(sectionTable.size()) + QStringLiteral("节"));
}

void TPlayForm::FormShow()
{
    // Show events come more than once, for example when applyBorder shows the window again, but
    // the menus and the first section must be set up a single time.
    if (!firstShow)
        return;
    if (!multiSection) {
        if (ControlForm)
            ControlForm->SpeedButton2->setEnabled(false);
    } else {
        buildSectionMenus();
        currentSection = 0;
        setSectionsCaption();
    }
    applySpeedForBench();
    // Loads and starts the first section that can be played, counting from section 0. The bench
    // speed is applied before it so that it holds from the first frame, and the bench pause is
    // scheduled after it so that loading time does not count.
    const bool playable = playFirstPlayableFrom(0);
    schedulePauseForBench();
    // The window is centred with the size the first section gave it.
    if (centred_)
        centreOnScreen();
    // Cleared only after the load, because requestClose takes a set flag to mean that the window
    // is not yet ready to close.
    firstShow = false;
    // Queued so that the window closes after the show event has returned, not in the middle of it.
    if (!playable)
        QMetaObject::invokeMethod(
            this, [this] { close(); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Dispatch

bool TPlayForm::event(QEvent* event)
{
    // Switched on as an integer because 1040 and 1041 are private values with no enumerator in
    // QEvent::Type.
    switch (static_cast<int>(event->type())) {
    case WM_PLAYFRAME:
        WMPlayFrame();
        return true;
    case WM_MOVECURSOR:
        WMMoveCursor();
        return true;
    // Key presses end here and do not reach QWidget; keys other than Escape are swallowed.
    case QEvent::KeyPress:
        WMKeyDown(static_cast<QKeyEvent*>(event)->key());
        return true;
    default:
        return QWidget::event(event);
    }
}

void TPlayForm::WMKeyDown(int key)
{
    if (key == Qt::Key_Escape)
        close();
}

void TPlayForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    FormShow();
}

void TPlayForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    FormResize();
}

void TPlayForm::closeEvent(QCloseEvent* event)
{
    FormClose();
    event->accept();
}

void TPlayForm::contextMenuEvent(QContextMenuEvent* event)
{
    // No menu while a section loads: its commands would run in the middle of the reads from the
    // recording stream.
    if (popupMenuEnabled && !loadingSection_)
        PopupMenu1->popup(event->globalPos());
}

void TPlayForm::sendPlayFrame()
{
    // sendEvent does not take ownership, so the event can live on the stack; the tick has run
    // completely when this returns.
    QEvent message(WM_PLAYFRAME);
    QCoreApplication::sendEvent(this, &message);
}

// Handed to MediaTimer::kill as the work to do while it waits. Input events are not lost, only
// left queued for the normal event loop.
void TPlayForm::pumpMessages()
{
    // User input waits: a click must not start another command inside this one.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Inside the handling of a posted message (a frame tick that closes or
    // switches sections) the event loop does not hand out messages that were
    // already queued behind it, among them a glide step the timer thread
    // waits for: deliver those directly, or waiting for the timer would hang.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void TPlayForm::requestClose()
{
    // Ends the chain of retries below once the close handler has run.
    if (closed_)
        return;
    if (QWidget* modal = QApplication::activeModalWidget())
        modal->close();
    // Each retry starts from the top, so a message box opened by the load in the meantime is
    // dismissed as well. The timer is tied to this window and dies with it.
    if (firstShow || loadingSection_) {
        // A section is still loading: close when it is done.
        QTimer::singleShot(20, this, &TPlayForm::requestClose);
        return;
    }
    close();
}

// With SELFPLAY_BENCH_FIRST_PICTURE=1 the player reports when the first
// picture has been painted on the window, on CLOCK_MONOTONIC in milliseconds,
// and closes: the benchmark's measure of start-up time.
void TPlayForm::announceFirstPictureWhenPainted()
{
    static const bool wanted = qEnvironmentVariable("SELFPLAY_BENCH_FIRST_PICTURE") == QLatin1String("1");
    static bool announced = false;
    if (!wanted || announced)
        return;
    // Static, so the report is made once per process, whichever section or window asks for it
    // later.
    announced = true;
    // The callback does not run while the picture is held for the sound, so the time printed is
    // that of the canvas itself appearing.
    Image1->afterNextPaint = [this] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::fprintf(stderr, "selfplay: first picture at %.3f\n",
                     static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6);
        std::fflush(stderr);
        // Deferred to the event loop because this callback runs inside the control's paint event,
        // where the window should not be closed.
        QTimer::singleShot(0, this, &TPlayForm::requestClose);
    };
}

namespace {

double MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds are both brought to milliseconds: 12 s and 345678901 ns give
    // 12345.678901, printed as 12345.679.
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

bool BenchAvWanted()
{
    static const bool wanted = qEnvironmentVariable("SELFPLAY_BENCH_AV") == QLatin1String("1");
    return wanted;
}

} // namespace

// With SELFPLAY_BENCH_AV=1 the player writes the time of every frame tick
// (CLOCK_MONOTONIC, milliseconds) on stderr, and SELFPLAY_BENCH_AV_PAUSE=A,B
// pauses it A seconds after the first section started, for B seconds: the
// sound-and-picture benchmark (bench/av) pairs these times with what the
// sound server played.
void TPlayForm::logFrameTickForBench()
{
    if (!BenchAvWanted())
        return;
    std::fprintf(stderr, "selfplay: section %d frame %d at %.3f\n", currentSection, currentFrame, MonotonicMs());
    std::fflush(stderr);
}

void TPlayForm::logFirstPictureForBench()
{
    // A callback already waiting, such as the start-up report, is kept and this one is skipped,
    // since there is room for one only.
    if (!BenchAvWanted() || Image1->afterNextPaint)
        return;
    // Section and frame are copied now, because playback may have moved on by the time the paint
    // happens.
    Image1->afterNextPaint = [section = currentSection, frame = currentFrame - 1] {
        std::fprintf(stderr, "selfplay: section %d frame %d at %.3f\n", section, frame, MonotonicMs());
        std::fflush(stderr);
    };
}

void TPlayForm::logSoundOffsetForBench(double offsetMs, const AvSync::Step& step)
{
    if (!BenchAvWanted())
        return;
    std::fprintf(stderr, "selfplay: sound offset %+.1f rate %.5f%s at %.3f\n", offsetMs, step.rate,
                 step.playAgain ? " play again" : "", MonotonicMs());
    std::fflush(stderr);
}

// SELFPLAY_BENCH_AV_SPEED=P (with SELFPLAY_BENCH_AV=1) plays at P % from the
// first section on, as if chosen in the menu.
void TPlayForm::applySpeedForBench()
{
    // An unset or non-numeric variable reads as 0; IsPlaybackSpeed decides whether the value is
    // one the player offers.
    const int percent = qEnvironmentVariableIntValue("SELFPLAY_BENCH_AV_SPEED");
    if (BenchAvWanted() && IsPlaybackSpeed(percent))
        setPlaybackSpeed(percent);
}

void TPlayForm::schedulePauseForBench()
{
    static bool scheduled = false;
    const QStringList pause = qEnvironmentVariable("SELFPLAY_BENCH_AV_PAUSE").split(QLatin1Char(','));
    // An unset variable splits into a single empty string, so the size test fails and nothing is
    // scheduled. That includes the section switch below, which therefore needs the pause variable
    // too.
    if (!BenchAvWanted() || scheduled || pause.size() != 2)
        return;
    scheduled = true;
    // N6Click toggles, so the same call pauses the first time and resumes the second. The time is
    // printed after the command has finished.
    const auto toggle = [this](const char* what) {
        N6Click();
        std::fprintf(stderr, "selfplay: %s at %.3f\n", what, MonotonicMs());
        std::fflush(stderr);
    };
    // Both timers count from now, so the second adds the two values: "2,3" pauses after 2000 ms
    // and resumes after 5000 ms.
    QTimer::singleShot(static_cast<int>(pause[0].toDouble() * 1000), this, [toggle] { toggle("pause"); });
    QTimer::singleShot(static_cast<int>((pause[0].toDouble() + pause[1].toDouble()) * 1000), this,
                       [toggle] { toggle("resume"); });
    // SELFPLAY_BENCH_AV_SWITCH=C: C seconds after the start the next section
    // is chosen, as from the menu.
    bool switchWanted = false;
    // The flag turns false for an unset or non-numeric variable, which tells it apart from a
    // genuine 0.
    const double switchAt = qEnvironmentVariable("SELFPLAY_BENCH_AV_SWITCH").toDouble(&switchWanted);
    if (switchWanted)
        QTimer::singleShot(static_cast<int>(switchAt * 1000), this, [this] {
            std::fprintf(stderr, "selfplay: switch at %.3f\n", MonotonicMs());
            std::fflush(stderr);
            // currentSection is read when the timer fires, so the switch goes to the section after
            // the one playing then.
            playdjexei(currentSection + 1);
        });
}
