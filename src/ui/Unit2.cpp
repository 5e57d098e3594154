// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Unit2.h"

#include "app/Unit1.h"
#include "engine/Playback.h"
#include "ui/ProgramIcon.h"
#include "ui/ToolButtonImages.h"
#include "ui/WindowFrame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QShowEvent>
#include <QWindow>
#include <algorithm>

namespace {

QFont SongTypeface()
{
    QFont font(QStringLiteral("宋体"));
    font.setPixelSize(13);
    return font;
}

QToolButton* MakeToolButton(QWidget* toolBar, int x, const QIcon& image, const QString& hint)
{
    auto* button = new QToolButton(toolBar);
    button->setGeometry(x, 2, 23, 22);
    button->setIcon(image);
    button->setIconSize(QSize(kToolButtonImageSize, kToolButtonImageSize));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    // The hint names the button; tooltips are not switched on.
    button->setStatusTip(hint);
    button->setAccessibleName(hint);
    return button;
}

QPushButton* MakeSpeedButton(QWidget* parent, const QRect& place, const QString& caption)
{
    auto* button = new QPushButton(caption, parent);
    button->setGeometry(place);
    button->setFont(SongTypeface());
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QFrame* MakePanel(QWidget* parent, const QRect& place)
{
    auto* panel = new QFrame(parent);
    panel->setGeometry(place);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(1);
    return panel;
}

} // namespace

void TClickEdit::mousePressEvent(QMouseEvent* event)
{
    editing = true;
    QLineEdit::mousePressEvent(event);
}

void TClickEdit::keyPressEvent(QKeyEvent* event)
{
    editing = true;
    QLineEdit::keyPressEvent(event);
}

void TClickEdit::focusOutEvent(QFocusEvent* event)
{
    // A message box or a menu over the window leaves the focus where it was.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
        editing = false;
    QLineEdit::focusOutEvent(event);
}

void TClickEdit::mouseReleaseEvent(QMouseEvent* event)
{
    QLineEdit::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick)
        onClick();
}

// ---------------------------------------------------------------------------
// Creation

TControlForm::TControlForm(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint)
{
    setWindowTitle(QStringLiteral("控制"));
    setFixedSize(kClientWidth, kClosedHeight);
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowIcon(ProgramIcon());
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);

    ImageList1 = {QIcon(QPixmap::fromImage(DrawToolButtonImage(ToolButtonImage::Restart))),
                  QIcon(QPixmap::fromImage(DrawToolButtonImage(ToolButtonImage::Pause))),
                  QIcon(QPixmap::fromImage(DrawToolButtonImage(ToolButtonImage::Stop))),
                  QIcon(QPixmap::fromImage(DrawToolButtonImage(ToolButtonImage::FastPlay)))};
    buildToolBar();
    buildSlider();
    buildLocatingPanel();

    PopupMenu1 = new QMenu(this);
    N1 = PopupMenu1->addAction(QStringLiteral("缺省"));
    N1->setVisible(false);
    connect(N1, &QAction::triggered, this, [this] { N1Click(N1); });

    connectHandlers();
}

void TControlForm::buildToolBar()
{
    Panel1 = MakePanel(this, QRect(0, 0, 281, 28));
    ToolBar1 = new QWidget(Panel1);
    ToolBar1->setGeometry(1, 1, 279, 26);
    ToolButton1 = MakeToolButton(ToolBar1, 8, ImageList1[0], QStringLiteral("重新开始"));
    ToolButton2 = MakeToolButton(ToolBar1, 31, ImageList1[1], QStringLiteral("暂停"));
    ToolButton3 = MakeToolButton(ToolBar1, 54, ImageList1[2], QStringLiteral("停止"));
    ToolButton7 = MakeToolButton(ToolBar1, 85, ImageList1[3], QStringLiteral("快放"));
    ToolButton2->setCheckable(true);
    ToolButton7->setCheckable(true);
    SpeedButton1 = MakeSpeedButton(ToolBar1, QRect(116, 2, 45, 22), QStringLiteral("菜单"));
    SpeedButton2 = MakeSpeedButton(ToolBar1, QRect(169, 2, 45, 22), QStringLiteral("多节"));
    SpeedButton4 = MakeSpeedButton(ToolBar1, QRect(222, 2, 45, 22), QStringLiteral("定位"));
    SpeedButton4->setCheckable(true);
}

void TControlForm::buildSlider()
{
    TrackBar1 = new QSlider(Qt::Horizontal, this);
    TrackBar1->setGeometry(0, 32, 280, 25);
    TrackBar1->setRange(0, 0);
    TrackBar1->setTickPosition(QSlider::TicksBelow);
    TrackBar1->setTickInterval(1);
    TrackBar1->setSingleStep(1);
    TrackBar1->setPageStep(1);

    Label1 = new QLabel(QStringLiteral("帧: 10000:10000 时间: 00:00/30:00"), this);
    // The line grows with its text as far as the window's edge (its design
    // width, 228, holds only the design text).
    Label1->setGeometry(8, 60, kClientWidth - 8, 13);
    Label1->setFont(SongTypeface());
    QPalette palette = Label1->palette();
    palette.setColor(QPalette::WindowText, Qt::blue);
    Label1->setPalette(palette);
}

void TControlForm::buildLocatingPanel()
{
    // Below the visible client area until the window is made 146 high.
    Panel2 = MakePanel(this, QRect(1, 80, 280, 65));
    Image1 = new TPositionBar(Panel2);
    Image1->setGeometry(1, 1, kPositionBarWidth, kPositionBarHeight);
    SpeedButton5 = MakeSpeedButton(Panel2, QRect(9, 34, 45, 22), QStringLiteral("前一帧"));
    SpeedButton6 = MakeSpeedButton(Panel2, QRect(57, 34, 45, 22), QStringLiteral("后一帧"));
    Label2 = new QLabel(QStringLiteral("当前帧:"), Panel2);
    Label2->setGeometry(128, 40, 46, 13);
    Label2->setFont(SongTypeface());
    Edit1 = new TClickEdit(Panel2);
    Edit1->setGeometry(176, 36, 41, 21);
    Button10 = new QPushButton(QStringLiteral("定位"), Panel2);
    Button10->setGeometry(223, 36, 49, 21);
    Edit2 = new QLineEdit(Panel2);
    Edit2->setGeometry(-888, 44, 41, 21);
    Edit2->setFocusPolicy(Qt::ClickFocus); // not a tab stop
}

void TControlForm::connectHandlers()
{
    // The checkable buttons' own toggling is undone: the commands they run
    // set their pressed states, in step with the menu's check marks.
    connect(ToolButton1, &QToolButton::clicked, this, [this] { ToolButton1Click(); });
    connect(ToolButton2, &QToolButton::clicked, this, [this] {
        ToolButton2->setChecked(!ToolButton2->isChecked());
        ToolButton2Click();
    });
    connect(ToolButton3, &QToolButton::clicked, this, [this] { ToolButton3Click(); });
    connect(ToolButton7, &QToolButton::clicked, this, [this] {
        ToolButton7->setChecked(!ToolButton7->isChecked());
        ToolButton7Click();
    });
    connect(SpeedButton1, &QPushButton::clicked, this, [this] { SpeedButton1Click(); });
    connect(SpeedButton2, &QPushButton::clicked, this, [this] { SpeedButton2Click(); });
    connect(SpeedButton4, &QPushButton::clicked, this, [this] { SpeedButton4Click(); });
    connect(TrackBar1, &QSlider::valueChanged, this, [this] { TrackBar1Change(); });
    connect(SpeedButton5, &QPushButton::clicked, this, [this] { SpeedButton5Click(); });
    connect(SpeedButton6, &QPushButton::clicked, this, [this] { SpeedButton6Click(); });
    connect(Button10, &QPushButton::clicked, this, [this] { Button10Click(); });
    connect(Edit1, &QLineEdit::returnPressed, this, [this] { Button10Click(); });
    Edit1->onClick = [this] { Edit1Click(); };
    Image1->onMouseDown = [this](Qt::MouseButton button, int x) { Image1MouseDown(button, x); };
    Image1->onMouseMove = [this](Qt::MouseButtons buttons, int x) { Image1MouseMove(buttons, x); };
    Image1->onMouseUp = [this](Qt::MouseButton button, int x) { Image1MouseUp(button, x); };
}

void TControlForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    keepAbovePlayer();
    FormShow();
}

// Under Wayland a client cannot keep a window on top: the compositor keeps
// a transient child above its parent. (X11 window managers keep the tool
// window above by its type.) The parent must be on the compositor first; a
// control window shown while the player's window is still being shown is
// shown again once it is there.
void TControlForm::keepAbovePlayer()
{
    if (QGuiApplication::platformName() != QLatin1String("wayland") || !PlayForm || !PlayForm->windowHandle() ||
        !windowHandle())
        return;
    windowHandle()->setTransientParent(PlayForm->windowHandle());
    if (!PlayForm->windowHandle()->isVisible())
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (isVisible() && PlayForm && PlayForm->windowHandle()->isVisible()) {
                    hide();
                    show();
                }
            },
            Qt::QueuedConnection);
}

void TControlForm::placeNearScreenCorner(const QSize& screen)
{
    cornerScreen_ = screen;
    applyCornerPlace();
}

void TControlForm::applyCornerPlace()
{
    cornerFrame_ = WindowFrameMargins(*this);
    const QSize outer = size().grownBy(cornerFrame_);
    cornerPlace_ = QPoint(cornerScreen_->width() - outer.width() - 50, cornerScreen_->height() - outer.height() - 100);
    move(cornerPlace_);
    if (frameGeometry() != geometry())
        cornerScreen_.reset(); // the frame was known
}

void TControlForm::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // The window manager frames the window once it is on screen (and moves it
    // into the frame): the place made with a guessed frame is corrected then.
    if (cornerScreen_ && isVisible() && frameGeometry() != geometry()) {
        // Moved elsewhere meanwhile (by the user or a command), it stays there.
        if (frameGeometry().topLeft() == cornerPlace_ && WindowFrameMargins(*this) != cornerFrame_)
            applyCornerPlace();
        cornerScreen_.reset();
    }
}

void TControlForm::closeEvent(QCloseEvent* event)
{
    FormClose();
    event->accept(); // the window is only hidden
}

// ---------------------------------------------------------------------------
// Showing and hiding

void TControlForm::FormShow()
{
    sliderSyncing = true;
    const std::vector<FrameIndexPoint> none;
    const std::vector<FrameIndexPoint>& points = PlayForm ? PlayForm->section.frameIndex : none;
    const int32_t current = PlayForm ? PlayForm->currentFrame : 0;
    const int count = static_cast<int>(points.size());
    TrackBar1->setMaximum(std::max(0, count - 1));
    // The last index point before the first one (from 1) at or after the current frame.
    std::size_t k = 1;
    while (k < points.size() && points[k].frame < current)
        ++k;
    if (k >= points.size())
        k = static_cast<std::size_t>(count);
    lastSliderPosition = std::max(0, static_cast<int>(k) - 1);
    TrackBar1->setValue(lastSliderPosition);
    sliderSyncing = false;
}

void TControlForm::FormClose()
{
    if (PlayForm)
        PlayForm->N11->setChecked(false);
}

// ---------------------------------------------------------------------------
// Tool bar

void TControlForm::ToolButton1Click()
{
    if (PlayForm)
        PlayForm->N4Click();
}

void TControlForm::ToolButton2Click()
{
    if (PlayForm)
        PlayForm->N6Click();
}

void TControlForm::ToolButton3Click()
{
    if (PlayForm)
        PlayForm->N8Click();
}

void TControlForm::ToolButton7Click()
{
    if (PlayForm)
        PlayForm->N12Click();
}

void TControlForm::SpeedButton1Click()
{
    if (PlayForm && PlayForm->popupMenuEnabled)
        PlayForm->PopupMenu1->popup(ToolBar1->mapToGlobal(SpeedButton1->geometry().bottomLeft() + QPoint(0, 1)));
}

void TControlForm::SpeedButton2Click()
{
    PopupMenu1->popup(ToolBar1->mapToGlobal(SpeedButton2->geometry().bottomLeft() + QPoint(0, 1)));
}

void TControlForm::N1Click(QAction* item)
{
    if (!item || !PlayForm)
        return;
    // The entry's hint holds the section's number from 1.
    bool ok = false;
    const QString hint = item->statusTip().isEmpty() ? item->data().toString() : item->statusTip();
    const int n = hint.toInt(&ok);
    if (ok && n >= 1)
        PlayForm->playdjexei(n - 1);
}

void TControlForm::SpeedButton4Click()
{
    if (SpeedButton4->isChecked()) {
        setFixedSize(kClientWidth, kOpenHeight);
        refreshdingwei(PlayForm ? PlayForm->currentFrame : 0);
    } else {
        setFixedSize(kClientWidth, kClosedHeight);
    }
}

// ---------------------------------------------------------------------------
// The slider over the index points

void TControlForm::TrackBar1Change()
{
    TPlayForm* player = PlayForm;
    if (!player || !player->recordingFile)
        return;
    const int p = TrackBar1->value();
    if (sliderSyncing || p == lastSliderPosition)
        return;
    // No frame tick is in work here; a locked player (closing) does not jump.
    int32_t idle = 0;
    if (!player->busyTicks.compare_exchange_strong(idle, -2))
        return;
    if (player->engine.prepareIndexPoint(p)) {
        player->sendPlayFrame();
        player->glideStep.store(player->glideSteps);
        lastSliderPosition = p;
        if (player->hasSound && player->soundDevice && !ToolButton7->isChecked() && !ToolButton2->isChecked()) {
            player->soundDevice->stop();
            player->playSoundFrom(player->currentFrame);
        }
    } else {
        player->messages.showMessage(QStringLiteral("索引点 %1 无法定位").arg(p));
    }
    player->busyTicks.store(0);
}

// ---------------------------------------------------------------------------
// Going to a frame

void TControlForm::pauseFirst()
{
    // During fast play the pause command does nothing: the command then runs unpaused.
    if (PlayForm && !PlayForm->N6->isChecked())
        PlayForm->N6Click();
}

void TControlForm::JumpToFrame(int32_t f)
{
    TPlayForm* player = PlayForm;
    if (!player || !player->recordingFile)
        return;
    const int32_t target = f - 1;
    player->engine.prepareFrame(
        f, [this, target](int32_t frame, int32_t fromFrame) { drawProgress(frame, fromFrame, target); });
    // The slider goes to the index point at or after the frame; this move does not seek.
    const int k = player->engine.indexPointAtOrAfter(f);
    lastSliderPosition = k;
    TrackBar1->setValue(k);
    player->sendPlayFrame();
}

void TControlForm::Button10Click()
{
    pauseFirst();
    TPlayForm* player = PlayForm;
    if (!player)
        return;
    bool ok = false;
    const int n = Edit1->text().trimmed().toInt(&ok, 10);
    if (!ok || n < 1 || n > player->frameCount) {
        // An answer to what was typed: shown every time, not once a section.
        ShowMessage(QStringLiteral("输入的数据有误"));
        // Back to the number, so that the next key goes there.
        Edit1->editing = true;
        if (isVisible())
            activateWindow();
        Edit1->setFocus();
        return;
    }
    Edit1->editing = false;
    const int32_t f = n - 1;
    // The frame on show already.
    if (f == player->engine.frameShown())
        return;
    JumpToFrame(f);
}

void TControlForm::SpeedButton5Click()
{
    pauseFirst();
    if (!PlayForm)
        return;
    const int32_t f = PlayForm->currentFrame - 2; // the frame before the one shown
    if (f < 0)
        return;
    JumpToFrame(f);
}

void TControlForm::SpeedButton6Click()
{
    pauseFirst();
    if (PlayForm && PlayForm->currentFrame < PlayForm->frameCount)
        PlayForm->sendPlayFrame();
}

void TControlForm::Edit1Click()
{
    if (!PlayForm || PlayForm->N6->isChecked())
        return; // paused: the edit field's own caret placement only
    PlayForm->N6Click();
    Edit1->setFocus();
    Edit1->selectAll();
    Edit1->editing = true;
}

// ---------------------------------------------------------------------------
// The position bar

void TControlForm::drawBar(int32_t current, int32_t pointed)
{
    const int32_t maxFrame = PlayForm ? PlayForm->frameCount - 1 : 0;
    DrawPositionBar(Image1->canvas, Image1->width(), Image1->height(), maxFrame, current, pointed,
                    Panel1->palette().color(QPalette::Window));
    Image1->update();
}

void TControlForm::drawProgress(int32_t frame, int32_t fromFrame, int32_t target)
{
    BarCanvas& canvas = Image1->canvas;
    if (canvas.bitmap.isNull()) {
        canvas.bitmap = QImage(Image1->size(), QImage::Format_RGB32);
        canvas.bitmap.fill(Panel1->palette().color(QPalette::Window));
    }
    DrawProgressStrip(canvas, ProgressStripEnd(frame, fromFrame, target));
    // At once: the seek holds the user-interface thread until it is done.
    Image1->repaint();
}

bool TControlForm::playerWindowActive() const
{
    const QWidget* active = QApplication::activeWindow();
    return active && (active == this || active == PlayForm);
}

void TControlForm::refreshdingwei(int n)
{
    if (!SpeedButton4->isChecked() || !PlayForm)
        return;
    // A number being typed is neither overwritten nor left by the focus.
    const bool typing = Edit1->editing && focusWidget() == Edit1;
    // The focus leaves Edit1 for the off-screen Edit2 only while the player
    // is the program in use, and no window is activated from here: the frame
    // tick must not take the keyboard from another program, nor Esc from the
    // main window (a focus set in an inactive window waits there).
    if (!typing && isVisible() && playerWindowActive())
        Edit2->setFocus();
    if (!typing)
        Edit1->setText(QString::number(n));
    drawBar(PlayForm->currentFrame, PlayForm->currentFrame);
}

void TControlForm::Image1MouseDown(Qt::MouseButton, int)
{
    pauseFirst();
}

void TControlForm::Image1MouseMove(Qt::MouseButtons buttons, int x)
{
    if (!(buttons & Qt::LeftButton) || !PlayForm)
        return;
    const int32_t f = BarPointedFrame(x, Image1->width(), PlayForm->frameCount);
    Edit1->setText(QString::number(f + 1));
    drawBar(PlayForm->currentFrame, f);
}

void TControlForm::Image1MouseUp(Qt::MouseButton, int x)
{
    if (!PlayForm)
        return;
    const int32_t f = BarPointedFrame(x, Image1->width(), PlayForm->frameCount);
    if (f == PlayForm->currentFrame) {
        drawBar(f, f);
        return;
    }
    JumpToFrame(f);
}
