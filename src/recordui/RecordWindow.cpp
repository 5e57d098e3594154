// SPDX-License-Identifier: GPL-3.0-or-later
#include "recordui/RecordWindow.h"

#include "record/SoundCapture.h"
#include "record/WindowPick.h"
#include "recordui/AreaPicker.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

namespace {

// Builds the recorder's form and ties it to two worker threads, one that records and one that
// waits for a window to be clicked. Both post their results to the GUI thread as queued calls, so
// widgets are changed only there; atomics carry the stop, cancel and pause requests the other way.
// A joinable thread object marks a recording or a pick as under way, so it is joined before the
// controls are refreshed. The microphone meter is closed before a recording starts and opened
// again when it has ended.
constexpr int kMeterRate = 22050;
constexpr int kMeterEveryMs = 100;
// The meter shows -60 dB (and below) to 0 dB of the loudest sample.
constexpr double kMeterFloorDb = -60.0;

// Cuts to whole seconds and shows hours only from one hour up: 65999 ms gives 1:05, 3725000 ms
// gives 1:02:05.
QString DurationText(int64_t ms)
{
    const int64_t s = ms / 1000;
    return s >= 3600 ? QStringLiteral("%1:%2:%3")
                           .arg(s / 3600)
                           .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
                           .arg(s % 60, 2, 10, QLatin1Char('0'))
                     : QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Sizes in the units selfplay-record says them in: kB and MB of 1000.
QString SizeText(int64_t bytes)
{
    // Each limit is ten of the next unit, so a small size keeps its digits: 9999 stays in bytes,
    // 10000 becomes 10.0 kB, and 10000000 becomes 10.0 MB.
    if (bytes < 10000)
        return QStringLiteral("%1 字节").arg(bytes);
    if (bytes < 10'000'000)
        return QStringLiteral("%1 kB").arg(static_cast<double>(bytes) / 1e3, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(static_cast<double>(bytes) / 1e6, 0, 'f', 1);
}

QString AreaText(const QRect& r)
{
    return QStringLiteral("%1 × %2，位于 %3, %4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

// The meter's position (0 ... 100) for the loudest sample (0 ... 32768).
int MeterOf(int peak)
{
    // The logarithm has no finite value for zero, so silence is answered before it.
    if (peak <= 0)
        return 0;
    const double db = 20.0 * std::log10(peak / 32768.0);
    // Maps the range from the floor to 0 dB onto 0 to 100. A peak of 3277 is about -20 dB, so (-20
    // + 60) / 60 gives 67; anything below -60 dB is clamped to 0.
    return static_cast<int>(std::lround(std::clamp((db - kMeterFloorDb) / -kMeterFloorDb, 0.0, 1.0) * 100.0));
}

} // namespace

RecordWindow::RecordWindow(const char* display, QWidget* parent) : QWidget(parent)
{
    // The name is copied, so the caller's string need not outlive this call. The flag remembers
    // whether one was given, because without it a null pointer is passed on instead of a name.
    if (display) {
        display_ = display;
        hasDisplay_ = true;
    }
    setWindowTitle(QStringLiteral("录制屏幕"));
    auto* layout = new QVBoxLayout(this);

    auto* whatBox = new QGroupBox(QStringLiteral("录制什么"));
    auto* whatGrid = new QGridLayout(whatBox);
    wholeScreen_ = new QRadioButton(QStringLiteral("整个屏幕"));
    oneWindow_ = new QRadioButton(QStringLiteral("一个窗口"));
    oneArea_ = new QRadioButton(QStringLiteral("一块区域"));
    wholeScreen_->setObjectName(QStringLiteral("wholeScreen"));
    oneWindow_->setObjectName(QStringLiteral("oneWindow"));
    oneArea_->setObjectName(QStringLiteral("oneArea"));
    // The group gives one buttonToggled signal for the three radio buttons, which is connected
    // below to refresh the controls.
    what_ = new QButtonGroup(this);
    what_->addButton(wholeScreen_);
    what_->addButton(oneWindow_);
    what_->addButton(oneArea_);
    wholeScreen_->setChecked(true);
    pickWindow_ = new QPushButton(QStringLiteral("点选窗口…"));
    pickWindow_->setObjectName(QStringLiteral("pickWindow"));
    pickWindow_->setToolTip(QStringLiteral("点击后再点一下要录制的窗口（Esc 取消）"));
    pickArea_ = new QPushButton(QStringLiteral("框选区域…"));
    pickArea_->setObjectName(QStringLiteral("pickArea"));
    pickArea_->setToolTip(QStringLiteral("在屏幕上拖出要录制的区域"));
    windowText_ = new QLabel(QStringLiteral("尚未选择"));
    areaText_ = new QLabel(QStringLiteral("尚未选择"));
    windowText_->setObjectName(QStringLiteral("windowText"));
    areaText_->setObjectName(QStringLiteral("areaText"));
    whatGrid->addWidget(wholeScreen_, 0, 0);
    whatGrid->addWidget(oneWindow_, 1, 0);
    whatGrid->addWidget(pickWindow_, 1, 1);
    whatGrid->addWidget(windowText_, 1, 2);
    whatGrid->addWidget(oneArea_, 2, 0);
    whatGrid->addWidget(pickArea_, 2, 1);
    whatGrid->addWidget(areaText_, 2, 2);
    whatGrid->setColumnStretch(2, 1);
    layout->addWidget(whatBox);

    auto* soundBox = new QGroupBox(QStringLiteral("声音"));
    auto* soundGrid = new QGridLayout(soundBox);
    microphone_ = new QCheckBox(QStringLiteral("录制麦克风"));
    microphone_->setObjectName(QStringLiteral("microphone"));
    microphone_->setChecked(true);
    device_ = new QComboBox;
    device_->setObjectName(QStringLiteral("device"));
    // The item's data, not its text, is what openMeter and start hand on as the device name; the
    // default entry carries an empty string there.
    device_->addItem(QStringLiteral("默认设备"), QString());
    std::string why;
    for (const std::string& name : SoundCapture::devices(why))
        device_->addItem(QString::fromStdString(name), QString::fromStdString(name));
    level_ = new QProgressBar;
    level_->setObjectName(QStringLiteral("level"));
    level_->setRange(0, 100);
    level_->setValue(0);
    level_->setTextVisible(false);
    level_->setMaximumHeight(14);
    level_->setToolTip(QStringLiteral("麦克风音量"));
    soundGrid->addWidget(microphone_, 0, 0);
    soundGrid->addWidget(device_, 0, 1);
    soundGrid->addWidget(new QLabel(QStringLiteral("音量")), 1, 0);
    soundGrid->addWidget(level_, 1, 1);
    soundGrid->setColumnStretch(1, 1);
    layout->addWidget(soundBox);

    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(new QLabel(QStringLiteral("保存到")));
    output_ = new QLineEdit(defaultOutput());
    output_->setObjectName(QStringLiteral("output"));
    output_->setMinimumWidth(320);
    chooseOutput_ = new QPushButton(QStringLiteral("选择…"));
    fileRow->addWidget(output_, 1);
    fileRow->addWidget(chooseOutput_);
    layout->addLayout(fileRow);

    auto* buttons = new QHBoxLayout;
    start_ = new QPushButton(QStringLiteral("开始"));
    pause_ = new QPushButton(QStringLiteral("暂停"));
    stop_ = new QPushButton(QStringLiteral("停止"));
    start_->setObjectName(QStringLiteral("start"));
    pause_->setObjectName(QStringLiteral("pause"));
    stop_->setObjectName(QStringLiteral("stop"));
    start_->setDefault(true);
    pause_->setToolTip(QStringLiteral("暂停后再继续，录制从新的一节开始"));
    buttons->addWidget(start_);
    buttons->addWidget(pause_);
    buttons->addWidget(stop_);
    layout->addLayout(buttons);

    auto* statusRow = new QHBoxLayout;
    time_ = new QLabel;
    size_ = new QLabel;
    late_ = new QLabel;
    time_->setObjectName(QStringLiteral("time"));
    size_->setObjectName(QStringLiteral("size"));
    late_->setObjectName(QStringLiteral("late"));
    statusRow->addWidget(time_);
    statusRow->addWidget(size_);
    statusRow->addWidget(late_);
    statusRow->addStretch(1);
    layout->addLayout(statusRow);

    message_ = new QLabel;
    message_->setObjectName(QStringLiteral("message"));
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(message_);

    auto* savedRow = new QHBoxLayout;
    savedAs_ = new QLabel;
    savedAs_->setObjectName(QStringLiteral("savedAs"));
    savedAs_->setWordWrap(true);
    savedAs_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    play_ = new QPushButton(QStringLiteral("用 selfplay 播放"));
    play_->setObjectName(QStringLiteral("play"));
    savedRow->addWidget(savedAs_, 1);
    savedRow->addWidget(play_);
    layout->addLayout(savedRow);
    layout->addStretch(1);

    // The timer is only set up here; openMeter starts it once a device is open, and closeMeter
    // stops it.
    meterTimer_ = new QTimer(this);
    meterTimer_->setInterval(kMeterEveryMs);
    connect(meterTimer_, &QTimer::timeout, this, &RecordWindow::meterTick);
    connect(start_, &QPushButton::clicked, this, &RecordWindow::start);
    connect(pause_, &QPushButton::clicked, this, &RecordWindow::togglePause);
    connect(stop_, &QPushButton::clicked, this, &RecordWindow::stop);
    connect(pickWindow_, &QPushButton::clicked, this, &RecordWindow::pickWindow);
    connect(pickArea_, &QPushButton::clicked, this, &RecordWindow::pickArea);
    connect(chooseOutput_, &QPushButton::clicked, this, &RecordWindow::chooseOutput);
    connect(play_, &QPushButton::clicked, this, &RecordWindow::playOutput);
    // The old meter has to be closed first, since openMeter returns at once while one is open.
    // When the box was just unchecked, openMeter leaves it closed. These connections come after
    // the widgets got their first values, so filling them in does not open the meter early.
    connect(microphone_, &QCheckBox::toggled, this, [this] {
        closeMeter();
        openMeter();
        updateControls();
    });
    connect(device_, &QComboBox::currentIndexChanged, this, [this] {
        closeMeter();
        openMeter();
    });
    connect(what_, &QButtonGroup::buttonToggled, this, [this] { updateControls(); });
    openMeter();
    updateControls();
}

// Both threads use members of this object, and destroying a std::thread that is still joinable
// ends the program, so each is told to stop and joined here before the members go. Queued calls
// still waiting for this window are dropped with it.
RecordWindow::~RecordWindow()
{
    finishRecording();
    pickCancelled_.store(true);
    if (picker_.joinable())
        picker_.join();
    closeMeter();
}

// Blocks the calling thread until Record returns. Afterwards recording() is false although ended()
// may not have run yet; if the event loop goes on, the queued call still arrives, which is why
// ended() and showStatus() check the thread's state themselves.
void RecordWindow::finishRecording()
{
    stopAsked_.store(true);
    if (worker_.joinable())
        worker_.join();
}

QString RecordWindow::defaultOutput() const
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    // Falls back to the home folder when there is no videos folder, or when its path is known but
    // the folder does not exist.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    const QString stem =
        QStringLiteral("录屏 %1").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss")));
    QString path = QDir(folder).filePath(stem + QStringLiteral(".selfplay"));
    // Counts up from 2 until the name is free, so a second default name within the same second
    // ends in " (2).selfplay". The file is not created here, only its name is chosen.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = QDir(folder).filePath(QStringLiteral("%1 (%2).selfplay").arg(stem).arg(n));
    return path;
}

void RecordWindow::setArea(const QRect& area)
{
    area_ = area;
    areaText_->setText(AreaText(area));
    oneArea_->setChecked(true);
    // Needed even though checking the radio button refreshes the controls: if it was checked
    // already, no toggle is signalled, and Start would stay disabled after a first area was set.
    updateControls();
}

// Works out the controls afresh from the threads, the choices and the last result, so it can be
// called at any time on the GUI thread. Call it after changing any of these, and after a join,
// since a joinable thread counts as busy.
void RecordWindow::updateControls()
{
    const bool busy = recording();
    const bool picking = picker_.joinable();
    for (QWidget* w :
         {static_cast<QWidget*>(wholeScreen_), static_cast<QWidget*>(oneWindow_), static_cast<QWidget*>(oneArea_),
          static_cast<QWidget*>(microphone_), static_cast<QWidget*>(output_), static_cast<QWidget*>(chooseOutput_)})
        w->setEnabled(!busy && !picking);
    pickWindow_->setEnabled(!busy && !picking);
    pickArea_->setEnabled(!busy && !picking);
    device_->setEnabled(!busy && microphone_->isChecked());
    // A window or an area counts only once one has been picked; the whole screen needs no further
    // choice.
    const bool chosen =
        wholeScreen_->isChecked() || (oneWindow_->isChecked() && window_) || (oneArea_->isChecked() && area_);
    start_->setEnabled(!busy && !picking && chosen);
    pause_->setEnabled(busy);
    stop_->setEnabled(busy);
    pause_->setText(paused_ ? QStringLiteral("继续") : QStringLiteral("暂停"));
    // The play button is shown only when the last recording started and ended without an error,
    // and is hidden again while the next one runs.
    play_->setVisible(!busy && lastResult_ && lastResult_->started && lastResult_->error.empty());
    level_->setEnabled(microphone_->isChecked());
}

void RecordWindow::showError(const QString& text)
{
    message_->setStyleSheet(QStringLiteral("color: #b00020"));
    message_->setText(text);
}

void RecordWindow::openMeter()
{
    level_->setValue(0);
    // Makes repeated calls harmless, and keeps the meter shut while a recording runs or the
    // microphone is switched off.
    if (meter_ || recording() || !microphone_->isChecked())
        return;
    std::string why;
    meter_ = SoundCapture::open(device_->currentData().toString().toStdString(), kMeterRate, nullptr, why);
    if (!meter_) {
        // A microphone that cannot be opened is reported only in the tooltip, as the window works
        // without the meter. The next successful opening puts the usual text back.
        level_->setToolTip(QStringLiteral("无法打开麦克风：%1").arg(QString::fromStdString(why)));
        return;
    }
    level_->setToolTip(QStringLiteral("麦克风音量"));
    meter_->start();
    meterTimer_->start();
}

// Can be called when no meter is open: stopping an idle timer and resetting an empty pointer do
// nothing.
void RecordWindow::closeMeter()
{
    meterTimer_->stop();
    meter_.reset();
    level_->setValue(0);
}

void RecordWindow::meterTick()
{
    if (!meter_)
        return;
    std::string why;
    // The reason is not shown: a failed drain does not stop the meter, and the next tick tries
    // again.
    meter_->drain(why);
    showLevel(meter_->takePeak());
}

// Fed by meterTick between recordings and by showStatus during one, so the bar has the same scale
// in both.
void RecordWindow::showLevel(int peak)
{
    level_->setValue(MeterOf(peak));
}

void RecordWindow::start()
{
    if (recording())
        return;
    message_->clear();
    savedAs_->clear();
    RecordOptions options;
    QString path = output_->text().trimmed();
    if (path.isEmpty()) {
        showError(QStringLiteral("请先填写保存的位置。"));
        return;
    }
    // A name without an extension gets one, so "clip" becomes "clip.selfplay" while "clip.mkv"
    // stays. This comes before the folder check, which must test the final path.
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".selfplay");
    if (QFileInfo(path).isDir()) {
        showError(QStringLiteral("%1 是一个文件夹，请换一个文件名。").arg(path));
        return;
    }
    // Creates missing parent folders, so a path into a new folder can be typed.
    QDir().mkpath(QFileInfo(path).absolutePath());
    options.output = path.toStdString();
    // A window or area picked earlier is kept when another radio button is chosen, so it is passed
    // on only if its own button is checked.
    if (oneWindow_->isChecked())
        options.window = window_;
    if (oneArea_->isChecked() && area_)
        options.area = Rect{area_->x(), area_->y(), area_->width(), area_->height()};
    options.sound = microphone_->isChecked();
    options.audioDevice = device_->currentData().toString().toStdString();
    if (hasDisplay_)
        options.display = display_.c_str();
    // The meter's device is the recording's now: the recording reports the level.
    closeMeter();
    // Kept apart from the text field, which ended() fills with the next file's name; the saved
    // message and playOutput still need this one.
    recordingTo_ = path;
    // Must be cleared before the thread starts: the flag stays true after an earlier stop, and
    // Record is handed this same flag.
    stopAsked_.store(false);
    paused_ = false;
    time_->setText(QStringLiteral("时长 0:00"));
    size_->setText(QStringLiteral("大小 0 字节"));
    late_->clear();
    // The status callback must not touch widgets, so it copies the status into a queued call. The
    // result is posted after Record has returned, hence behind the statuses posted before it.
    // Neither can run until this method is back in the event loop.
    worker_ = std::thread([this, options = std::move(options)]() mutable {
        // The display's name lives in this window, which outlives the thread.
        RecordResult result = Record(
            options, stopAsked_,
            [this](const RecordStatus& status) {
                QMetaObject::invokeMethod(
                    this, [this, status] { showStatus(status); }, Qt::QueuedConnection);
            },
            &pauseRequests_);
        QMetaObject::invokeMethod(
            this, [this, result = std::move(result)] { ended(result); }, Qt::QueuedConnection);
    });
    // Comes after the assignment above, because only a joinable worker_ makes recording() true.
    updateControls();
}

void RecordWindow::togglePause()
{
    if (!recording())
        return;
    // Each press adds one to the counter, so two quick presses are not merged into one. The
    // button's text changes at once; showStatus later sets it right from what the recorder
    // reports.
    pauseRequests_.fetch_add(1);
    paused_ = !paused_;
    updateControls();
}

void RecordWindow::stop()
{
    stopAsked_.store(true);
    // Disabled directly, not through updateControls, which would enable both buttons again:
    // recording() stays true until ended() has joined the thread.
    stop_->setEnabled(false);
    pause_->setEnabled(false);
    message_->setStyleSheet(QString());
    message_->setText(QStringLiteral("正在完成录制文件…"));
}

void RecordWindow::showStatus(const RecordStatus& status)
{
    // A status still in the queue may arrive after finishRecording has joined the thread, and must
    // not overwrite the display then.
    if (!recording())
        return;
    time_->setText(QStringLiteral("时长 %1").arg(DurationText(status.elapsedMs)));
    size_->setText(QStringLiteral("大小 %1").arg(SizeText(status.bytes)));
    late_->setText(status.late > 0 ? QStringLiteral("迟到的帧 %1").arg(status.late) : QString());
    // Once a stop is asked, this refresh is skipped, or it would enable Pause and Stop again.
    if (status.paused != paused_ && !stopAsked_.load()) {
        paused_ = status.paused;
        updateControls();
    }
    // Leaves the message about finishing the file in place after a stop. The section number shown
    // is at least 1, even if the status still says 0.
    if (!stopAsked_.load())
        message_->setText(status.paused ? QStringLiteral("已暂停：按“继续”接着录（从新的一节开始）")
                                        : QStringLiteral("正在录制第 %1 节").arg(std::max(1, status.sections)));
    showLevel(status.soundPeak);
}

void RecordWindow::ended(const RecordResult& result)
{
    // The thread posts this call as its last step, so the join is short. It also makes recording()
    // false, which openMeter and updateControls below depend on. After finishRecording there is
    // nothing left to join.
    if (worker_.joinable())
        worker_.join();
    lastResult_ = result;
    paused_ = false;
    QStringList notes;
    for (const std::string& note : result.notes)
        notes << QString::fromStdString(note);
    // A recording that started but ended with an error counts as failed too; the output name then
    // stays, ready for another try.
    if (!result.started || !result.error.empty()) {
        showError(QStringLiteral("录制失败：%1").arg(QString::fromStdString(result.error)) +
                  (notes.isEmpty() ? QString() : QStringLiteral("\n") + notes.join(QLatin1Char('\n'))));
    } else {
        message_->setStyleSheet(QString());
        QString text = result.endedBy.empty() ? QStringLiteral("录制完成。")
                                              : QStringLiteral("录制提前结束：%1（已录下的内容都保存了）")
                                                    .arg(QString::fromStdString(result.endedBy));
        if (result.sound)
            text += QStringLiteral("\n声音按画面的时钟对齐：开头补静音 %1 毫秒，中途补静音 %2 毫秒，"
                                   "略去 %3 毫秒；为声卡时钟的快慢重复 %4 个、去掉 %5 个采样。")
                        .arg(result.soundFrontFilledMs)
                        .arg(result.soundGapsFilledMs)
                        .arg(result.soundLeftOutMs)
                        .arg(result.soundRepeated)
                        .arg(result.soundDropped);
        if (!notes.isEmpty())
            text += QStringLiteral("\n") + notes.join(QLatin1Char('\n'));
        message_->setText(text);
        // Recomputes the time from the frames instead of keeping the last status. Multiplying in
        // 64 bits keeps long recordings from overflowing: 90000 frames of 40 ms are 3600000 ms,
        // shown as 1:00:00.
        time_->setText(QStringLiteral("时长 %1").arg(DurationText(int64_t{result.frames} * result.frameInterval)));
        size_->setText(QStringLiteral("大小 %1").arg(SizeText(result.bytes)));
        late_->setText(result.late > 0 ? QStringLiteral("迟到的帧 %1").arg(result.late) : QString());
        savedAs_->setText(QStringLiteral("已保存到 %1（%2 帧，%3 节%4）")
                              .arg(QDir::toNativeSeparators(recordingTo_))
                              .arg(result.frames)
                              .arg(result.sections)
                              .arg(result.sound ? QStringLiteral("，有声音") : QString()));
        // The next recording goes to a new file.
        output_->setText(defaultOutput());
    }
    openMeter();
    updateControls();
    // Emitted last, when the window is idle again, since closeEvent may have connected it to
    // close().
    emit recordingEnded();
}

void RecordWindow::pickWindow()
{
    // Assigning to a std::thread that is still joinable would end the program, so a second pick
    // has to wait for the first.
    if (picker_.joinable() || recording())
        return;
    pickCancelled_.store(false);
    message_->setStyleSheet(QString());
    message_->setText(QStringLiteral("请点击要录制的窗口（Esc 取消）"));
    // The thread gets its own copy of the name, and takes the C string from that copy.
    const std::string display = display_;
    const bool hasDisplay = hasDisplay_;
    picker_ = std::thread([this, display, hasDisplay] {
        WindowPickResult picked = PickWindow(hasDisplay ? display.c_str() : nullptr, pickCancelled_);
        QMetaObject::invokeMethod(
            this,
            [this, picked] {
                // Runs on the GUI thread, where joining is allowed; the picking thread has nothing
                // left to do after posting this. Until the join, updateControls would still see a
                // pick under way.
                picker_.join();
                message_->clear();
                if (picked.window) {
                    window_ = picked.window;
                    const QString title = QString::fromStdString(picked.title);
                    // Shows the title in quotes, or the id in hexadecimal when the title is empty:
                    // 41943047 is shown as 0x2800007.
                    windowText_->setText(QStringLiteral("%1（%2 × %3）")
                                             .arg(title.isEmpty()
                                                      ? QStringLiteral("窗口 0x%1").arg(*picked.window, 0, 16)
                                                      : QStringLiteral("“%1”").arg(title))
                                             .arg(picked.width)
                                             .arg(picked.height));
                    windowText_->setToolTip(QStringLiteral("窗口 0x%1").arg(*picked.window, 0, 16));
                    oneWindow_->setChecked(true);
                } else if (!picked.error.empty()) {
                    showError(QStringLiteral("没有选到窗口：%1").arg(QString::fromStdString(picked.error)));
                }
                // Covers the cases in which no radio button was toggled: no window was picked, or
                // the window choice was checked already. Without a picked window, the earlier
                // choice stays as it was.
                updateControls();
            },
            Qt::QueuedConnection);
    });
    updateControls();
}

void RecordWindow::pickArea()
{
    QScreen* screen = this->screen() ? this->screen() : QApplication::primaryScreen();
    if (!screen)
        return;
    // Taken before the picker is shown, otherwise the picker would be in its own picture. Window
    // id 0 stands for the whole screen.
    const QImage still = screen->grabWindow(0).toImage();
    auto* picker = new AreaPicker(screen->geometry(), still);
    picker->setObjectName(QStringLiteral("areaPicker"));
    connect(picker, &AreaPicker::picked, this, [this](const QRect& area) {
        setArea(area);
        show();
    });
    connect(picker, &AreaPicker::cancelled, this, [this] { show(); });
    picker->show();
    picker->activateWindow();
    // The picker needs the keyboard focus for Escape to reach it.
    picker->setFocus();
}

void RecordWindow::chooseOutput()
{
    const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("保存录制的文件"), output_->text(),
                                                        QStringLiteral("selfplay 录制 (*.selfplay)"));
    // An empty name means the dialog was cancelled, so the old path stays.
    if (!chosen.isEmpty())
        output_->setText(chosen);
}

void RecordWindow::playOutput()
{
    // The player beside this program first (an installed package, a build folder), then the one on PATH.
    QString player = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("selfplay"));
    if (!QFileInfo(player).isExecutable())
        player = QStandardPaths::findExecutable(QStringLiteral("selfplay"));
    // The search gives an empty string when nothing is found, and then no start is tried. The
    // player is started detached, so it goes on after this window closes; the path is one
    // argument, so spaces in it need no quoting.
    if (player.isEmpty() || !QProcess::startDetached(player, {recordingTo_}))
        showError(QStringLiteral("找不到播放器 selfplay；文件在 %1").arg(recordingTo_));
}

void RecordWindow::closeEvent(QCloseEvent* event)
{
    if (recording()) {
        // Closing ends the recording as Stop does; the window goes once the file is whole.
        stop();
        // The unique connection keeps repeated attempts to close from adding more connections.
        // When the signal comes, recording() is false, so the second close event is accepted.
        connect(this, &RecordWindow::recordingEnded, this, &QWidget::close, Qt::UniqueConnection);
        event->ignore();
        return;
    }
    // Only asks a pick under way to end; the destructor waits for its thread.
    pickCancelled_.store(true);
    event->accept();
}
