// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <vector>

// The sound block of a WAV file in each coding (for the writer); media's
// ExtractSoundTo unpacks it.
std::vector<uint8_t> EncodeSoundBlock(const std::vector<uint8_t>& wav, int32_t soundMode);
