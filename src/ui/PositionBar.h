// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QColor>
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <functional>

// The position bar of the control window's locating panel: a track over the
// whole section, a black tag at the playing frame, a blue tag at the frame
// under the pointer while dragging, and the blue progress strip of a seek.

inline constexpr int kPositionBarWidth = 276;
inline constexpr int kPositionBarHeight = 25;
inline constexpr int kProgressStripLength = 272; // the length of the track

// The bar's drawing surface with the pen its last drawing left behind: the
// progress strip is outlined with that pen (black, or blue after a blue tag).
struct BarCanvas {
    QImage bitmap;
    QColor pen = Qt::black;
};

// Drawing scale: the x of frame's tag, trunc(W × r) with r = frame / maxFrame
// rounded to single precision. A section of one frame (maxFrame 0) has its
// tag at 0.
int BarMarkerX(int width, int32_t maxFrame, int32_t frame);

// Pointing scale: the frame under x, trunc(frameCount × (x − 2) / (W − 4)),
// limited to 0 … frameCount − 1.
int32_t BarPointedFrame(int x, int width, int32_t frameCount);

// Repaints the whole bar (creating the bitmap at W × H when it has none yet).
// pointed gets the blue tag unless it equals current.
void DrawPositionBar(BarCanvas& canvas, int width, int height, int32_t maxFrame, int32_t current, int32_t pointed,
                     const QColor& background);

// The right end of the progress strip after frame was replayed on the way
// from the index point fromFrame to target.
int ProgressStripEnd(int32_t frame, int32_t fromFrame, int32_t target);

// The strip from (2, 18) to (end, 22): filled blue, outlined with the canvas's pen.
void DrawProgressStrip(BarCanvas& canvas, int end);

// The picture control that shows the bar's bitmap 1:1 and reports its mouse
// events with the pointer's x.
class TPositionBar : public QWidget {
    Q_OBJECT
public:
    explicit TPositionBar(QWidget* parent = nullptr);

    BarCanvas canvas;
    std::function<void(Qt::MouseButton button, int x)> onMouseDown;
    std::function<void(Qt::MouseButtons buttons, int x)> onMouseMove;
    std::function<void(Qt::MouseButton button, int x)> onMouseUp;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};
