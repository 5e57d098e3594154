// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Unit3.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QScreen>
#include <algorithm>
#include <climits>

TJdForm* JdForm = nullptr;

TJdForm::TJdForm(QWidget* owner) : QWidget(owner, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setWindowTitle(QStringLiteral("进度"));
    setFixedSize(386, 64);
    QPalette face = palette();
    face.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);

    Label1 = new QLabel(QStringLiteral("正在打开"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont font(QStringLiteral("宋体"));
    font.setPixelSize(13);
    font.setBold(true);
    Label1->setFont(font);
    QPalette blue = Label1->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    Label1->setPalette(blue);
    Label1->setGeometry(8, 8, 57, 13);
    Label1->adjustSize();
    Label1->move(8, 8);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setGeometry(8, 32, 377, 17);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setTextVisible(false);

    JdForm = this;
}

TJdForm::~TJdForm()
{
    if (JdForm == this)
        JdForm = nullptr;
}

void TJdForm::setSection(bool multiSection, int32_t currentSection)
{
    if (multiSection)
        Label1->setText(QStringLiteral("正在打开第") + QString::number(int64_t{currentSection} + 1) +
                        QStringLiteral("节"));
    else
        Label1->setText(QStringLiteral("正在打开"));
    Label1->adjustSize();
}

void TJdForm::begin(int steps)
{
    ProgressBar1->setRange(0, std::clamp(steps, 0, INT_MAX - 1) + 1);
    ProgressBar1->setValue(0);
    centreOnDesktop();
    show();
    refreshNow();
}

void TJdForm::setPosition(int position)
{
    ProgressBar1->setValue(std::clamp(position, ProgressBar1->minimum(), ProgressBar1->maximum()));
    refreshNow();
}

void TJdForm::end()
{
    close();
}

void TJdForm::centreOnDesktop()
{
    const QScreen* screen = QApplication::primaryScreen();
    if (!screen)
        return;
    const QRect desktop = screen->geometry();
    move(desktop.center() - QPoint(width() / 2, height() / 2));
}

// The unpacking holds the UI thread, so the window is painted by hand after
// every step. Nothing else may run meanwhile: no queued input, timer or posted
// message is handed out, since a frame tick or a command run here would move
// the recording's read position in the middle of the load. Qt paints a window
// only once the window system has reported it exposed, a report that waits in
// the event queue; the window counts as on screen from its showing instead,
// as the platform's own windows do.
void TJdForm::refreshNow()
{
    setAttribute(Qt::WA_Mapped);
    repaint();
}
