// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "media/Picture.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Picture payloads as the writer codes them; media/PictureCodec.h reads them.

// Encodes words so that ExpandWordRuns gives them back exactly (runs of four
// or more equal words become 0, 0, count, value; literal zero pairs that could
// be read as a run are escaped).
std::vector<uint16_t> CompressWordRuns(const uint16_t* words, std::size_t count);

// The 16-bit bit-field BMP file image of a picture (the form recordings carry).
std::vector<uint8_t> MakeBmp16(const Picture& picture);

// The same picture as a BMP file image through a palette of its 5-6-5
// colours (widened as a reader widens the 16-bit form, so that it shows
// exactly what MakeBmp16's image shows), at the fewest bits a pixel that
// number them: 1 (two colours), 4 (16) or 8 (256). Text in two colours packs
// in a third of the time at one bit a pixel as at four, a few per cent
// larger. Empty when the picture has more than 256 colours.
std::vector<uint8_t> MakeBmpIndexed(const Picture& picture);

// libjpeg(-turbo), 24 bits; empty on failure.
std::vector<uint8_t> EncodeJpeg(const Picture& picture, int quality = 85);

// Encodes a picture as a payload of the given mode (for the writer);
// zlibLevel for modes 2 and 3: 1 (zlib's fastest, as pack writes) or 2 ... 12
// (libdeflate's levels, 12 the smallest).
std::vector<uint8_t> EncodePicture(const Picture& picture, int32_t pictureMode, int zlibLevel = 1);
// As EncodePicture, but in the lossless modes a picture of at most 256
// colours is carried through a palette (MakeBmpIndexed, 1, 4 or 8 bits a pixel):
// it shows exactly the same and packs to a fraction (a recorder's screens are
// mostly text).
std::vector<uint8_t> EncodePictureIndexed(const Picture& picture, int32_t pictureMode, int zlibLevel = 1);
