// SPDX-License-Identifier: GPL-3.0-or-later
// One libFuzzer target per entry of Entries.h: the build names the entry in
// SELFPLAY_FUZZ_ENTRY (fuzzentry::Container, fuzzentry::Frames, …).
#include "Entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    NullMessageSink messages;
    SELFPLAY_FUZZ_ENTRY(data, size, messages);
    return 0;
}
