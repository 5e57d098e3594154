// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QImage>

// The 16 × 16 images of the control window's tool buttons (its ImageList1),
// drawn by our own code on a transparent background.
enum class ToolButtonImage {
    Restart = 0,  // a right-pointing triangle
    Pause = 1,    // two vertical bars
    Stop = 2,     // a filled square
    FastPlay = 3, // two right-pointing triangles
};

inline constexpr int kToolButtonImageSize = 16;

QImage DrawToolButtonImage(ToolButtonImage which);
