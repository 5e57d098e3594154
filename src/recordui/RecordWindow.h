// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "record/Recorder.h"

#include <QRect>
#include <QString>
#include <QWidget>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTimer;
class SoundCapture;

// The recorder's window: what to record (the whole screen, a window picked
// by a click, an area dragged out with the mouse), the microphone with its
// level, where the file goes, Start, Pause and Stop, the time and size while
// it records, and the file made, to play in the player. The recording is
// the command's (Record), run on a thread of its own.
class RecordWindow : public QWidget {
    Q_OBJECT
public:
    // display: the X display to record (nullptr: $DISPLAY).
    explicit RecordWindow(const char* display = nullptr, QWidget* parent = nullptr);
    ~RecordWindow() override;

    bool recording() const { return worker_.joinable(); }
    // Ends a recording under way and waits until its file is whole, with its
    // sound (for a program that ends without its event loop: a lost X server).
    void finishRecording();
    // The recording ended last (nullopt before the first).
    const std::optional<RecordResult>& lastResult() const { return lastResult_; }
    // The area chosen for "一块区域", in the screen's pixels (nullopt: none yet).
    void setArea(const QRect& area);

signals:
    // The recording has ended (its file is whole, or it could not be made).
    void recordingEnded();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void start();
    void togglePause();
    void stop();
    void pickWindow();
    void pickArea();
    void chooseOutput();
    void playOutput();
    void showStatus(const RecordStatus& status);
    void ended(const RecordResult& result);
    void updateControls();
    void openMeter();
    void closeMeter();
    void meterTick();
    void showLevel(int peak);
    void showError(const QString& text);
    QString defaultOutput() const;

    std::string display_;
    bool hasDisplay_ = false;

    QRadioButton* wholeScreen_;
    QRadioButton* oneWindow_;
    QRadioButton* oneArea_;
    QButtonGroup* what_;
    QPushButton* pickWindow_;
    QPushButton* pickArea_;
    QLabel* windowText_;
    QLabel* areaText_;
    QCheckBox* microphone_;
    QComboBox* device_;
    QProgressBar* level_;
    QLineEdit* output_;
    QPushButton* chooseOutput_;
    QPushButton* start_;
    QPushButton* pause_;
    QPushButton* stop_;
    QLabel* time_;
    QLabel* size_;
    QLabel* late_;
    QLabel* message_;
    QLabel* savedAs_;
    QPushButton* play_;
    QTimer* meterTimer_;

    std::optional<uint32_t> window_;
    std::optional<QRect> area_;
    std::unique_ptr<SoundCapture> meter_;
    std::thread worker_;
    std::thread picker_;
    std::atomic<bool> stopAsked_{false};
    std::atomic<bool> pickCancelled_{false};
    std::atomic<int> pauseRequests_{0};
    bool paused_ = false;
    QString recordingTo_;
    std::optional<RecordResult> lastResult_;
};
