// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "media/SoundExtract.h"

#include <string>

// The player's form of the sound extraction: writes the track to
// soundFilePath (created without following symbolic links; "failed2" when it
// cannot be created). Messages are passed on once the file is closed. The
// track is bounded by `bound`, and refused when the folder has no room for
// the most it can be.
int32_t ExtractSound(Stream& file, const std::string& soundFilePath, int32_t soundMode, MessageSink& messages,
                     SoundProgress* progress = nullptr, TrackBound bound = {});
