// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "media/Picture.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A cursor icon as the platform draws it: the AND mask and the colour image
// kept apart. Drawing is screen AND mask, then XOR colour, so a pixel whose
// mask bit is set and whose colour is not black inverts what lies under it.
// A 32-bit icon with alpha is blended by its alpha instead.
struct CursorIcon {
    Picture color; // 0xAARRGGBB (alpha meaningful only when hasAlpha)
    Picture mask;  // kMaskKeep where the screen is kept, 0 elsewhere
    bool hasAlpha = false;

    bool isNull() const { return color.isNull(); }
    int width() const { return color.width(); }
    int height() const { return color.height(); }
};

inline constexpr uint32_t kMaskKeep = 0xFFFFFFFFu;

// Loads the first image of an ICO (or CUR) file image: 1, 4, 8, 24 and 32 bits
// per pixel with their AND mask (PNG-in-ICO too). nullopt and a reason when
// the bytes are no icon; every size and offset is checked against the bytes.
std::optional<CursorIcon> LoadIcon(const uint8_t* data, std::size_t size, std::string* error = nullptr);

// Draws the icon with its top-left corner at (x, y) onto an RGB32 canvas, clipped.
void DrawIcon(Picture& canvas, int x, int y, const CursorIcon& icon);

// An ICO file image of a cursor: colour pixels (alpha 0 = transparent) and,
// where invertMask (same size) is light (grey 128 or more), pixels that
// invert the screen. 32-bit when the image has partial alpha and nothing
// inverts, else 24-bit with an AND mask (alpha below 128 is transparent).
std::vector<uint8_t> MakeIcon(const Picture& color, const Picture& invertMask = Picture());

// The standard arrow and text-beam cursors, for demos, tests and pack.
std::vector<uint8_t> MakeArrowCursorIcon();
std::vector<uint8_t> MakeBeamCursorIcon();
