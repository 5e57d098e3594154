// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Recordings made on purpose to claim or expand to far more than they hold,
// each of a few bytes to a few megabytes, written with our writer and then
// patched: the table every front end is run over (the tool, the thumbnailer,
// the desktop player, the page).
namespace crafted {

// The picture size of every crafted file and of the valid file beside them.
inline constexpr int32_t kWidth = 64;
inline constexpr int32_t kHeight = 48;

struct File {
    std::string name;
    std::string path;
    int64_t size = 0;
    // The bytes of sound the pictures' length justifies (0 without sound).
    int64_t picturesSoundBytes = 0;
    // A text the tool's output must hold (English, lower case compared) and
    // one the player's messages must hold (its own Chinese text); empty
    // where the front end is right to find nothing wrong.
    std::string toolSays;
    std::string playerSays;
    // Whether the fault lies in what the thumbnailer reads (the end
    // records, the stream header, frame 0).
    bool thumbnailerSees = false;
};

// A valid recording of the same picture size with sound: what each front
// end takes on a file it has no reason to refuse.
File WriteValid(const std::string& dir);

// Every crafted file, written into dir:
// - update rectangles 1 x 0x7fffffff and from x = −0x7fffffff, whose zlib
//   payloads of about a kilobyte expand to gigabytes of run-length data;
// - index and click texts padded with 16 MiB of empty lines;
// - a sound block of tiny zlib chunks that inflate to 125 000 bytes each
//   behind 0.2 s of pictures;
// - an 8192 x 8192 1-bit cursor icon;
// - a frame interval of 0x7fffffff ms;
// - an index of 200 points pointing nowhere.
std::vector<File> WriteAll(const std::string& dir);

} // namespace crafted
