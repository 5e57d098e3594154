// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QWidget>

// An area of the screen picked with the mouse: a still picture of the
// screen covers it, darkened, and a rectangle dragged over it is shown
// bright with its size. Releasing the button picks it; Escape or the right
// button gives up.
class AreaPicker : public QWidget {
    Q_OBJECT
public:
    // Covers `screen` (in the toolkit's coordinates) showing `still`, the
    // screen's picture (a null image: a dark cover).
    AreaPicker(const QRect& screen, const QImage& still);

    // The rectangle dragged from `from` to `to` (corners in the picker, any
    // order, both included), in the screen's pixels: scaled by the screen's
    // device pixel ratio and moved by the picker's place on the screen.
    static QRect AreaOf(QPoint from, QPoint to, const QRect& screen, qreal pixelRatio);

signals:
    void picked(const QRect& area);
    void cancelled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QRect dragged() const;
    QRect screen_;
    QImage still_;
    QPoint from_;
    QPoint to_;
    bool dragging_ = false;
};
