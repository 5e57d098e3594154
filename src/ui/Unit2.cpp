#include "ui/Unit2.h"

#include "app/Unit1.h"

#include <QCloseEvent>
#include <QShowEvent>
#include <QSignalBlocker>

namespace {

QToolButton* MakeToolButton(QWidget* parent, int x, const QString& hint, Qt::ArrowType arrow, const QString& text)
{
    auto* button = new QToolButton(parent);
    button->setGeometry(x, 2, 23, 22);
    button->setToolTip(hint);
    button->setAccessibleName(hint);
    if (arrow != Qt::NoArrow)
        button->setArrowType(arrow);
    else
        button->setText(text);
    return button;
}

QPushButton* MakeSpeedButton(QWidget* parent, int x, const QString& caption)
{
    auto* button = new QPushButton(caption, parent);
    button->setGeometry(x, 2, 45, 22);
    return button;
}

} // namespace

TControlForm::TControlForm(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint)
{
    setWindowTitle(QStringLiteral("控制"));
    setFixedSize(282, 76);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);

    Panel1 = new QWidget(this);
    Panel1->setGeometry(0, 0, 281, 28);
    ToolButton1 = MakeToolButton(Panel1, 9, QStringLiteral("重新开始"), Qt::RightArrow, {});
    ToolButton2 = MakeToolButton(Panel1, 32, QStringLiteral("暂停"), Qt::NoArrow, QStringLiteral("||"));
    ToolButton3 = MakeToolButton(Panel1, 55, QStringLiteral("停止"), Qt::NoArrow, QStringLiteral("■"));
    ToolButton7 = MakeToolButton(Panel1, 86, QStringLiteral("快放"), Qt::NoArrow, QStringLiteral("»"));
    ToolButton2->setCheckable(true);
    ToolButton7->setCheckable(true);
    SpeedButton1 = MakeSpeedButton(Panel1, 117, QStringLiteral("菜单"));
    SpeedButton2 = MakeSpeedButton(Panel1, 170, QStringLiteral("多节"));
    SpeedButton4 = MakeSpeedButton(Panel1, 223, QStringLiteral("定位"));
    SpeedButton4->setCheckable(true);

    TrackBar1 = new QSlider(Qt::Horizontal, this);
    TrackBar1->setGeometry(0, 32, 280, 25);
    TrackBar1->setMinimum(0);
    TrackBar1->setMaximum(0);
    TrackBar1->setTickPosition(QSlider::TicksBelow);
    TrackBar1->setTickInterval(1);
    TrackBar1->setPageStep(1);

    Label1 = new QLabel(QStringLiteral("帧: 10000:10000 时间: 00:00/30:00"), this);
    Label1->setGeometry(8, 60, 270, 13);
    QFont labelFont(QStringLiteral("宋体"));
    labelFont.setPixelSize(13);
    Label1->setFont(labelFont);
    QPalette palette = Label1->palette();
    palette.setColor(QPalette::WindowText, Qt::blue);
    Label1->setPalette(palette);

    PopupMenu1 = new QMenu(this);
    N1 = PopupMenu1->addAction(QStringLiteral("缺省"));
    N1->setVisible(false);

    // Clicks: the buttons' own toggling is undone, the handlers keep the
    // pressed states in step with the menu.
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
    connect(TrackBar1, &QSlider::valueChanged, this, [this] { TrackBar1Change(); });
}

void TControlForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TControlForm::closeEvent(QCloseEvent* event)
{
    if (PlayForm)
        PlayForm->N11->setChecked(false);
    event->accept(); // a tool window is only hidden
}

void TControlForm::FormShow()
{
    if (!PlayForm)
        return;
    sliderSyncing = true;
    const auto& points = PlayForm->section.frameIndex;
    const int count = PlayForm->section.indexPointCount();
    TrackBar1->setMaximum(std::max(0, count - 1));
    int k = 1;
    while (k < count && k < static_cast<int>(points.size()) && points[k].frame < PlayForm->currentFrame)
        ++k;
    if (k >= count || k >= static_cast<int>(points.size()))
        k = count;
    lastSliderPosition = std::max(0, k - 1);
    TrackBar1->setValue(lastSliderPosition);
    sliderSyncing = false;
}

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
        PlayForm->PopupMenu1->popup(SpeedButton1->mapToGlobal(QPoint(0, SpeedButton1->height())));
}

void TControlForm::SpeedButton2Click()
{
    PopupMenu1->popup(SpeedButton2->mapToGlobal(QPoint(0, SpeedButton2->height())));
}

void TControlForm::N1Click(QAction* item)
{
    bool ok = false;
    const int n = item ? item->data().toString().toInt(&ok) : 0;
    if (ok && PlayForm)
        PlayForm->playdjexei(n - 1);
}

void TControlForm::TrackBar1Change()
{
    TPlayForm* player = PlayForm;
    if (!player || !player->recordingFile)
        return;
    const int p = TrackBar1->value();
    if (sliderSyncing || p == lastSliderPosition)
        return;
    const int32_t idle = 0;
    int32_t expected = idle;
    // A jump only runs between frame ticks; a locked player (closing) does not jump.
    if (!player->busyTicks.compare_exchange_strong(expected, -2))
        return;
    const auto& lines = player->frameIndex;
    const std::size_t offsetLine = static_cast<std::size_t>(2 * p + 1);
    std::optional<int32_t> offset = offsetLine < lines.size() ? ParseInt32(lines[offsetLine]) : std::nullopt;
    std::optional<int32_t> frame = offsetLine < lines.size() ? ParseInt32(lines[offsetLine - 1]) : std::nullopt;
    if (offset && frame && *frame >= 0 &&
        player->recordingFile->seek(player->streamStart + *offset + (player->streamHeader.hasCursor == 1 ? 8 : 0))) {
        player->currentFrame = *frame;
        player->sendPlayFrame();
        player->glideStep.store(player->glideSteps);
        lastSliderPosition = p;
        if (player->hasSound && player->soundDevice && !ToolButton7->isChecked() && !ToolButton2->isChecked()) {
            player->soundDevice->stop();
            player->soundDevice->playFrom(player->streamHeader.frameInterval * player->currentFrame);
        }
    } else {
        player->messages.showMessage(QStringLiteral("索引点 %1 无法定位").arg(p));
    }
    player->busyTicks.store(0);
}

void TControlForm::refreshdingwei(int n)
{
    (void)n; // the position bar comes with the locating panel
}
