// SPDX-License-Identifier: GPL-3.0-or-later
#include "recordui/AreaPicker.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

// A press and release closer than this is a click, not a drag: nothing is picked.
constexpr int kLeastDrag = 4;

// The rectangle with corners a and b, both included, in any order (QRect's
// normalized() is a pixel off for a rectangle given from right to left).
QRect Spanned(QPoint a, QPoint b)
{
    // Corners (10,5) and (4,9) give (4,5) to (10,9), 7 wide and 5 high.
    return QRect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                 QPoint(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
}

} // namespace

AreaPicker::AreaPicker(const QRect& screen, const QImage& still) : screen_(screen), still_(still)
{
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    // close() therefore destroys the picker, so it has to be created with new and not used after
    // closing.
    setAttribute(Qt::WA_DeleteOnClose);
    setCursor(Qt::CrossCursor);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(screen);
}

QRect AreaPicker::AreaOf(QPoint from, QPoint to, const QRect& screen, qreal pixelRatio)
{
    const QRect local = Spanned(from, to);
    // The drag is in the widget's coordinates; moving it by the screen's corner puts it on the
    // desktop, where what was dragged beyond the screen is cut off.
    const QRect within = local.translated(screen.topLeft()).intersected(screen);
    const auto scaled = [&](int v) { return static_cast<int>(std::lround(v * pixelRatio)); };
    // Both corners included: the right and bottom edges are the pixels under the last place.
    const int x = scaled(within.left());
    const int y = scaled(within.top());
    return QRect(x, y, scaled(within.right() + 1) - x, scaled(within.bottom() + 1) - y);
}

QRect AreaPicker::dragged() const
{
    return Spanned(from_, to_);
}

void AreaPicker::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (still_.isNull())
        p.fillRect(rect(), QColor(40, 40, 40));
    else
        p.drawImage(rect(), still_);
    const QRect area = dragged();
    // Everything but the area darkened.
    QRegion dark(rect());
    // Left out of the clip, the area keeps the still's full brightness.
    if (dragging_)
        dark -= QRegion(area);
    p.setClipRegion(dark);
    p.fillRect(rect(), QColor(0, 0, 0, 120));
    p.setClipping(false);
    const QString hint = QStringLiteral("拖动鼠标框出要录制的区域，松开即选定；Esc 或右键取消");
    QFont font = p.font();
    font.setPointSize(14);
    p.setFont(font);
    const QRect hintBox = p.fontMetrics().boundingRect(hint).adjusted(-12, -8, 12, 8);
    const QRect hintPlace(QPoint((width() - hintBox.width()) / 2, 24), hintBox.size());
    p.fillRect(hintPlace, QColor(0, 0, 0, 180));
    p.setPen(Qt::white);
    p.drawText(hintPlace, Qt::AlignCenter, hint);
    if (!dragging_)
        return;
    p.setPen(QPen(QColor(0, 160, 255), 2));
    p.drawRect(area);
    // The size is worked out just as for the picked signal, so the label shows the pixels that
    // will be handed over.
    const QRect pixels = AreaOf(from_, to_, screen_, devicePixelRatioF());
    const QString size = QStringLiteral("%1 × %2").arg(pixels.width()).arg(pixels.height());
    const QRect sizeBox = p.fontMetrics().boundingRect(size).adjusted(-6, -3, 6, 3);
    QPoint at = area.bottomLeft() + QPoint(0, 6);
    // No room below the area: the label goes above it.
    if (at.y() + sizeBox.height() > height())
        at = area.topLeft() - QPoint(0, sizeBox.height() + 6);
    const QRect sizePlace(at, sizeBox.size());
    p.fillRect(sizePlace, QColor(0, 0, 0, 180));
    p.drawText(sizePlace, Qt::AlignCenter, size);
}

void AreaPicker::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        emit cancelled();
        close();
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    from_ = to_ = event->position().toPoint();
    dragging_ = true;
    update();
}

void AreaPicker::mouseMoveEvent(QMouseEvent* event)
{
    // Mouse tracking is on, so moves arrive without a button held too.
    if (!dragging_)
        return;
    to_ = event->position().toPoint();
    update();
}

void AreaPicker::mouseReleaseEvent(QMouseEvent* event)
{
    // Releasing another button during a drag does not end it.
    if (!dragging_ || event->button() != Qt::LeftButton)
        return;
    to_ = event->position().toPoint();
    dragging_ = false;
    // 2 across and 1 down makes 3, a click. A drag along a single row or column is refused as
    // well. The picker stays open for another try.
    if ((to_ - from_).manhattanLength() < kLeastDrag || from_.x() == to_.x() || from_.y() == to_.y()) {
        update();
        return;
    }
    // Emitted before close(), which sets off the deletion.
    emit picked(AreaOf(from_, to_, screen_, devicePixelRatioF()));
    close();
}

void AreaPicker::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        emit cancelled();
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}
