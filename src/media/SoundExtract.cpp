#include "media/SoundExtract.h"

int32_t ExtractSoundTo(Stream&, int32_t, const std::function<bool(const uint8_t*, std::size_t)>&, MessageSink&,
                       SoundProgress*)
{
    return -1;
}

int32_t ExtractSound(Stream&, const std::string&, int32_t, MessageSink&, SoundProgress*)
{
    return -1;
}

std::vector<uint8_t> EncodeSoundBlock(const std::vector<uint8_t>&, int32_t)
{
    return {};
}
