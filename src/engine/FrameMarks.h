// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Records.h"
#include "container/Section.h"
#include "engine/Overlay.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the frame tick writes and marks for a frame, apart from any window:
// the player and the video export take them from here.

// "minutes:seconds" of frame f, no padding, minutes beyond 59.
std::string FormatPlayTime(int32_t f, int32_t frameInterval);

// The time label of frame f: FormatPlayTime(f + 1) "/" FormatPlayTime(frameCount).
std::string TimeLabelText(int32_t frame, int32_t frameCount, int32_t frameInterval);

// The click record the frame tick marks at a frame.
struct ClickAtFrame {
    int x = 0;
    int y = 0;
    std::string kind; // "2" yellow, "3" two rings, anything else one red ring
};

// The first click record whose frame line is the decimal text of frame; the
// record right after it instead when it names the same frame too. nullopt
// when the frame has no click.
std::optional<ClickAtFrame> FindClick(const std::vector<ClickRecord>& clicks, int32_t frame);

// The caption of a section as its stream header's extras give it.
CaptionStyle CaptionStyleOf(const HeaderExtras& extras);
