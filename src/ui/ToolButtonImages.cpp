// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/ToolButtonImages.h"

#include <QPainter>
#include <QPolygon>

namespace {

// Paints each tool button picture in this one ink on a fresh transparent image, at pixel
// coordinates fixed for the 16 × 16 size.
const QColor kInk(0, 0, 0);

// A solid right-pointing triangle with its left edge at x, w wide and 2h + 1 high around row 7.
void FillRightTriangle(QPainter& painter, int x, int w, int h)
{
    const int mid = 7;
    // The pen's outline includes the corner points, so h = 6 covers rows 1 to 13.
    painter.drawPolygon(QPolygon({QPoint(x, mid - h), QPoint(x + w, mid), QPoint(x, mid + h)}));
}

} // namespace

QImage DrawToolButtonImage(ToolButtonImage which)
{
    QImage image(kToolButtonImageSize, kToolButtonImageSize, QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels, so they are cleared before painting.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setPen(kInk);
    painter.setBrush(kInk);
    switch (which) {
    case ToolButtonImage::Restart:
        FillRightTriangle(painter, 4, 8, 6);
        break;
    case ToolButtonImage::Pause:
        painter.fillRect(4, 2, 3, 12, kInk);
        painter.fillRect(9, 2, 3, 12, kInk);
        break;
    case ToolButtonImage::Stop:
        painter.fillRect(3, 3, 10, 10, kInk);
        break;
    case ToolButtonImage::FastPlay:
        // The triangles span columns 1 to 7 and 8 to 14, adjacent without overlapping.
        FillRightTriangle(painter, 1, 6, 5);
        FillRightTriangle(painter, 8, 6, 5);
        break;
    }
    return image;
}
