// SPDX-License-Identifier: GPL-3.0-or-later
// selfplay-play-path FILE raw|engine [SECTION]: plays every frame of a section
// once, for an instruction count under valgrind's callgrind (the benchmark
// binary itself cannot run there). "raw" is the bare play path of the core
// (cursor blocks, the first picture, the updates onto one composed picture);
// "engine" plays the same frames through the playback engine as the front
// ends do (first picture, then one tick per frame, no text). The two counts
// show what the engine adds to the play path.
#include "container/Section.h"
#include "container/Stream.h"
#include "engine/Playback.h"
#include "engine/Seek.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

class QuietSink final : public MessageSink {
public:
    void showMessage(const std::string&) override { ++count; }
    int count = 0;
};

int PlayRaw(Stream& file, const SectionData& section, QuietSink& messages)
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
    for (int32_t f = 1; f < section.header.frameCount; ++f)
        if ((hasCursor && !ReadCursorBlock(r, cursor)) || !ComposeUpdates(r, composed))
            return 1;
    return 0;
}

int PlayEngine(Stream& file, const SectionData& section, QuietSink& messages)
{
    PlaybackEngine engine(messages, nullptr);
    if (!engine.open(file, section))
        return 1;
    engine.showFirstPicture();
    while (!engine.atEnd())
        engine.tick();
    return engine.brokenRecord ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || (std::strcmp(argv[2], "raw") != 0 && std::strcmp(argv[2], "engine") != 0)) {
        std::fprintf(stderr, "usage: selfplay-play-path FILE raw|engine [SECTION]\n");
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
    const int result =
        std::strcmp(argv[2], "raw") == 0 ? PlayRaw(*file, section, messages) : PlayEngine(*file, section, messages);
    if (result != 0 || messages.count != 0)
        std::fprintf(stderr, "selfplay-play-path: the section did not play cleanly (%d messages)\n", messages.count);
    return result;
}
