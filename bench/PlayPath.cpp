// SPDX-License-Identifier: GPL-3.0-or-later
// selfplay-play-path FILE raw|engine [SECTION [FRAMES]]: plays the frames of a
// section (all, or the first FRAMES) once, for an instruction count under valgrind's callgrind (the benchmark
// binary itself cannot run there). "raw" is the bare play path of the core
// (cursor blocks, the first picture, the updates onto one composed picture);
// "engine" plays the same frames through the playback engine as the front
// ends do (first picture, then one tick per frame, no text). The two counts
// show what the engine adds to the play path. "damage" prints how much of
// the picture the frames change: what the browser page is sent.
#include "container/Section.h"
#include "container/Stream.h"
#include "engine/Playback.h"
#include "engine/Seek.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

class QuietSink final : public MessageSink {
public:
    void showMessage(const std::string&) override { ++count; }
    int count = 0;
};

int PlayRaw(Stream& file, const SectionData& section, QuietSink& messages, int32_t frames)
{
    PictureDecoder decoder;
    FrameReader r{file, section, decoder, messages};
    Picture composed(section.header.width, section.header.height);
    CursorState cursor;
    file.setWindow(section.streamStart, section.recordsEnd);
    file.seek(section.streamStart + kFirstRecordOffset);
    const bool hasCursor = section.header.hasCursor == 1;
    if ((hasCursor && !ReadCursorBlock(r, cursor)) || !ReadFirstPicture(r, composed))
        return 1;
    for (int32_t f = 1; f < frames; ++f)
        if ((hasCursor && !ReadCursorBlock(r, cursor)) || !ComposeUpdates(r, composed))
            return 1;
    return 0;
}

int PlayEngine(Stream& file, const SectionData& section, QuietSink& messages, int32_t frames)
{
    PlaybackEngine engine(messages, nullptr);
    if (!engine.open(file, section))
        return 1;
    engine.showFirstPicture();
    while (!engine.atEnd() && engine.currentFrame < frames)
        engine.tick();
    return engine.brokenRecord ? 1 : 0;
}

// What the browser page receives per frame: the changed part of the picture
// against the whole, summed over the frames.
int PrintDamage(Stream& file, const SectionData& section, QuietSink& messages, int32_t frames)
{
    PlaybackEngine engine(messages, nullptr);
    if (!engine.open(file, section))
        return 1;
    engine.showFirstPicture();
    const double whole = double(section.header.width) * section.header.height;
    double changed = 0;
    int32_t shown = 0;
    while (!engine.atEnd() && engine.currentFrame < frames) {
        const Rect damage = engine.tick().damage;
        changed += double(damage.w) * damage.h;
        ++shown;
    }
    std::printf("%d frames: %.1f %% of the picture changed on average (%.2f MB of %.2f MB RGBA a frame)\n", shown,
                shown ? 100.0 * changed / (whole * shown) : 0.0, shown ? 4 * changed / shown / 1e6 : 0.0,
                4 * whole / 1e6);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || (std::strcmp(argv[2], "raw") != 0 && std::strcmp(argv[2], "engine") != 0 &&
                     std::strcmp(argv[2], "damage") != 0)) {
        std::fprintf(stderr, "usage: selfplay-play-path FILE raw|engine|damage [SECTION [FRAMES]]\n");
        return 2;
    }
    auto file = FileStream::open(argv[1]);
    QuietSink messages;
    ContainerLayout layout;
    if (!file || !ReadContainer(*file, layout, messages)) {
        std::fprintf(stderr, "selfplay-play-path: %s holds no recording\n", argv[1]);
        return 1;
    }
    const std::size_t index = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
    SectionData section;
    if (index >= layout.sections.size() ||
        !ReadSection(*file, layout.sections[index].start, layout.sections[index].end, section, messages))
        return 1;
    const int32_t count = section.header.frameCount;
    const int32_t frames = argc > 4 ? std::clamp<int32_t>(std::atoi(argv[4]), 1, count) : count;
    const int result = std::strcmp(argv[2], "raw") == 0      ? PlayRaw(*file, section, messages, frames)
                       : std::strcmp(argv[2], "damage") == 0 ? PrintDamage(*file, section, messages, frames)
                                                             : PlayEngine(*file, section, messages, frames);
    if (result != 0 || messages.count != 0)
        std::fprintf(stderr, "selfplay-play-path: the section did not play cleanly (%d messages)\n", messages.count);
    return result;
}
