#pragma once
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QWidget>
#include <cstdint>

// The floating control window: tool buttons mirroring the popup menu, the
// menus, the index-point slider and the frame/time line.
class TControlForm : public QWidget {
    Q_OBJECT
public:
    explicit TControlForm(QWidget* parent = nullptr);

    QWidget* Panel1 = nullptr;
    QToolButton* ToolButton1 = nullptr; // 重新开始
    QToolButton* ToolButton2 = nullptr; // 暂停
    QToolButton* ToolButton3 = nullptr; // 停止
    QToolButton* ToolButton7 = nullptr; // 快放
    QPushButton* SpeedButton1 = nullptr; // 菜单
    QPushButton* SpeedButton2 = nullptr; // 多节
    QPushButton* SpeedButton4 = nullptr; // 定位
    QSlider* TrackBar1 = nullptr;
    QLabel* Label1 = nullptr;
    QMenu* PopupMenu1 = nullptr; // the sections menu
    QAction* N1 = nullptr;       // 缺省, never visible

    bool sliderSyncing = false;
    int32_t lastSliderPosition = 0;

    void FormShow();
    void ToolButton1Click();
    void ToolButton2Click();
    void ToolButton3Click();
    void ToolButton7Click();
    void SpeedButton1Click();
    void SpeedButton2Click();
    void N1Click(QAction* item);
    void TrackBar1Change();
    void refreshdingwei(int n);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};
