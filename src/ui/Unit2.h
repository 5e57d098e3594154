// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "ui/PositionBar.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

// An edit field that reports a click (the mouse released over it) after its
// own caret handling, as the platform's edit fields do.
class TClickEdit : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;
    std::function<void()> onClick;
    // The user is at the number: clicked into it or typed, or was sent back
    // to it after a wrong number. Ends when the focus moves to another
    // control of the window.
    bool editing = false;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// The floating control window: tool buttons mirroring the popup menu, the
// menus, the index-point slider, the frame/time line and, behind "定位", the
// locating panel with the position bar, frame stepping and going to a frame.
class TControlForm : public QWidget {
    Q_OBJECT
public:
    explicit TControlForm(QWidget* parent = nullptr);

    static constexpr int kClientWidth = 282;
    static constexpr int kClosedHeight = 76; // without the locating panel
    static constexpr int kOpenHeight = 146;  // with it

    QFrame* Panel1 = nullptr;
    QWidget* ToolBar1 = nullptr;
    QToolButton* ToolButton1 = nullptr;  // 重新开始
    QToolButton* ToolButton2 = nullptr;  // 暂停
    QToolButton* ToolButton3 = nullptr;  // 停止
    QToolButton* ToolButton7 = nullptr;  // 快放
    QPushButton* SpeedButton1 = nullptr; // 菜单
    QPushButton* SpeedButton2 = nullptr; // 多节, or the section's N/M 节
    QPushButton* SpeedButton4 = nullptr; // 定位, the locating panel's toggle
    QSlider* TrackBar1 = nullptr;
    QLabel* Label1 = nullptr;            // the frame/time line
    QFrame* Panel2 = nullptr;            // the locating panel
    TPositionBar* Image1 = nullptr;      // the position bar
    QPushButton* SpeedButton5 = nullptr; // 前一帧
    QPushButton* SpeedButton6 = nullptr; // 后一帧
    QLabel* Label2 = nullptr;            // 当前帧:
    TClickEdit* Edit1 = nullptr;         // the frame number, 1-based
    QPushButton* Button10 = nullptr;     // 定位
    QLineEdit* Edit2 = nullptr;          // off-screen; takes the focus away from Edit1
    std::array<QIcon, 4> ImageList1;
    QMenu* PopupMenu1 = nullptr; // the sections menu
    QAction* N1 = nullptr;       // 缺省, never visible

    bool sliderSyncing = false;
    int32_t lastSliderPosition = 0;

    void FormShow();
    void FormClose();
    void ToolButton1Click();
    void ToolButton2Click();
    void ToolButton3Click();
    void ToolButton7Click();
    void SpeedButton1Click();
    void SpeedButton2Click();
    void N1Click(QAction* item);
    void SpeedButton4Click();
    void TrackBar1Change();
    void Edit1Click();
    void Button10Click();
    void SpeedButton5Click();
    void SpeedButton6Click();
    // Puts the window screen width − its outer width − 50 from the left and
    // screen height − its outer height − 100 from the top.
    void placeNearScreenCorner(const QSize& screen);
    // Shows frame f (0-based) and goes on from there.
    void JumpToFrame(int32_t f);

    // The position bar.
    void refreshdingwei(int n);
    void Image1MouseDown(Qt::MouseButton button, int x);
    void Image1MouseMove(Qt::MouseButtons buttons, int x);
    void Image1MouseUp(Qt::MouseButton button, int x);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void buildToolBar();
    void keepAbovePlayer();
    void buildSlider();
    void buildLocatingPanel();
    void connectHandlers();
    void pauseFirst();
    void drawBar(int32_t current, int32_t pointed);
    void drawProgress(int32_t frame, int32_t fromFrame, int32_t target);
    bool playerWindowActive() const;
    void applyCornerPlace();
    // The screen of a corner placement made before the window system had
    // told the window's frame; the place is corrected once it has.
    std::optional<QSize> cornerScreen_;
    QMargins cornerFrame_;
    QPoint cornerPlace_;
};
