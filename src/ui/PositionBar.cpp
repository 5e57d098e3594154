// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/PositionBar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>
#include <algorithm>
#include <cmath>

namespace {

const QColor kBlack(0, 0, 0);
const QColor kBlue(0, 0, 255);

// The tag above the track, its point downwards at (x, m − 1); five pixels wide, not filled.
void DrawMarker(QPainter& painter, int x, int m, const QColor& pen)
{
    painter.setPen(QPen(pen, 1));
    painter.setBrush(Qt::NoBrush);
    const QPolygon outline({QPoint(x, m - 1), QPoint(x + 2, m - 6), QPoint(x + 2, m - 11), QPoint(x - 2, m - 11),
                            QPoint(x - 2, m - 6), QPoint(x, m - 1)});
    painter.drawPolyline(outline);
}

} // namespace

int BarMarkerX(int width, int32_t maxFrame, int32_t frame)
{
    if (maxFrame <= 0)
        return 0;
    const float r = static_cast<float>(static_cast<double>(frame) / static_cast<double>(maxFrame));
    // The product is exact in double (a 24-bit mantissa times a small width);
    // the limit only keeps a frame far beyond the section inside int.
    const double x =
        std::clamp(std::trunc(static_cast<double>(width) * static_cast<double>(r)), -2.0 * width, 2.0 * width);
    return static_cast<int>(x);
}

int32_t BarPointedFrame(int x, int width, int32_t frameCount)
{
    if (frameCount <= 0 || width <= 4)
        return 0;
    const long double f = static_cast<long double>(frameCount) * (x - 2) / (width - 4);
    const long double limited = std::clamp(std::trunc(f), 0.0L, static_cast<long double>(frameCount - 1));
    return static_cast<int32_t>(limited);
}

void DrawPositionBar(BarCanvas& canvas, int width, int height, int32_t maxFrame, int32_t current, int32_t pointed,
                     const QColor& background)
{
    if (canvas.bitmap.size() != QSize(width, height))
        canvas.bitmap = QImage(std::max(1, width), std::max(1, height), QImage::Format_RGB32);
    canvas.bitmap.fill(background);
    const int m = height / 2;
    QPainter painter(&canvas.bitmap);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The track: a 2-pixel pen along y = m + 1 covers rows m and m + 1, from
    // x = 2 up to the end point W − 2, which (as on every line) is not drawn.
    painter.fillRect(QRect(2, m, width - 4, 2), kBlack);
    DrawMarker(painter, BarMarkerX(width, maxFrame, current), m, kBlack);
    canvas.pen = kBlack;
    if (pointed != current) {
        DrawMarker(painter, BarMarkerX(width, maxFrame, pointed), m, kBlue);
        canvas.pen = kBlue;
    }
}

int ProgressStripEnd(int32_t frame, int32_t fromFrame, int32_t target)
{
    const int64_t span = int64_t(target) - fromFrame;
    if (span <= 0)
        return kProgressStripLength;
    return static_cast<int>((int64_t(frame) - fromFrame) * kProgressStripLength / span);
}

void DrawProgressStrip(BarCanvas& canvas, int end)
{
    // Like a rectangle on the platform's canvas: the outline lies inside
    // (2, 18) … (end, 22), the right and bottom edges exclusive.
    if (canvas.bitmap.isNull() || end <= 2)
        return;
    QPainter painter(&canvas.bitmap);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QRect strip(QPoint(2, 18), QPoint(end - 1, 21));
    painter.fillRect(strip, kBlue);
    painter.setPen(QPen(canvas.pen, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(strip.adjusted(0, 0, -1, -1));
}

TPositionBar::TPositionBar(QWidget* parent) : QWidget(parent)
{
    // Moves without a button arrive too; the form ignores them.
    setMouseTracking(true);
}

void TPositionBar::paintEvent(QPaintEvent*)
{
    if (canvas.bitmap.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(0, 0, canvas.bitmap);
}

void TPositionBar::mousePressEvent(QMouseEvent* event)
{
    if (onMouseDown)
        onMouseDown(event->button(), static_cast<int>(std::floor(event->position().x())));
}

void TPositionBar::mouseMoveEvent(QMouseEvent* event)
{
    if (onMouseMove)
        onMouseMove(event->buttons(), static_cast<int>(std::floor(event->position().x())));
}

void TPositionBar::mouseReleaseEvent(QMouseEvent* event)
{
    if (onMouseUp)
        onMouseUp(event->button(), static_cast<int>(std::floor(event->position().x())));
}
