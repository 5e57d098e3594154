// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The thumbnail of a recording: the first picture of its first section with
// the cursor of that picture drawn, fitted into a square and written as PNG.
// Nothing here needs a display or a windowing library.
namespace thumbnail {

// Pixels 0x00RRGGBB (the top byte ignored), row by row without gaps.
struct Rgb32Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

// Reads only what the first picture needs: the end records, the first
// section's trailer, settings and index texts, its stream header and frame 0.
// False, with a reason, when the file is no recording or its first picture
// does not decode.
bool ReadFirstPicture(const std::string& path, Rgb32Image& picture, std::string& error);

// The size of a width × height picture fitted into size × size, keeping its
// proportions; a picture that fits already keeps its size (never enlarged).
struct Size {
    int width = 0;
    int height = 0;
};
Size FitInto(int width, int height, int size);

// Scales by area averaging: every target pixel is the mean of the source area
// it covers, partly covered source pixels weighted by their share. Only
// shrinks; the target size comes from FitInto.
Rgb32Image ScaleDown(const Rgb32Image& source, Size target);

// An 8-bit RGB PNG file image.
std::vector<uint8_t> EncodePng(const Rgb32Image& image);

} // namespace thumbnail
