// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QMargins>
#include <QRect>

class QWidget;

// The border and title bar the window manager puts around a window. Before a
// bordered window has been shown the window system has not said yet; the
// style's title bar height and frame width stand in for them then.
QMargins WindowFrameMargins(const QWidget& window);

// The part of the screen windows may use (without panels and docks), or the
// given screen size from the top-left corner when one is set.
QRect AvailableScreenArea(const QSize& screenOverride);
