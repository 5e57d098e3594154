// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "engine/Overlay.h"
#include "engine/Playback.h"

#include <QColor>
#include <QFont>
#include <string>

// The overlays that need the toolkit's text drawing (caption and time
// label), and the click rings, drawn with QPainter at the places the core
// gives. The player and the export share them, so both draw the same pixels.

// A colour value of the recording (0x00BBGGRR).
QColor ColorFromWindows(int32_t value);

// "宋体", "SimSun" and "MS Sans Serif" name faces that Linux machines lack;
// they are mapped onto an installed face that covers Chinese. Run once at start-up.
void InstallFontSubstitutions();

QFont CaptionFont(const CaptionStyle& style);
// Writes the caption with its top-left corner at (x, y), no background.
void DrawCaption(Picture& canvas, const CaptionStyle& style);

QFont TimeLabelFont();
void DrawTimeLabel(Picture& canvas, const std::string& text);

// The caption and the time label written with Qt's fonts: the text drawing
// the player and the export give the playback engine.
class QtOverlayText final : public OverlayText {
public:
    Rect drawCaption(Picture& canvas, const CaptionStyle& style) override;
    void drawTimeLabel(Picture& canvas, const std::string& text) override;
};
