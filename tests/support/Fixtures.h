// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "authoring/Writer.h"
#include "container/Messages.h"
#include "container/Section.h"
#include "container/Stream.h"
#include "engine/Seek.h"
#include "media/PictureCodec.h"

#include "media/Picture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Small standard recordings made with our writer, shared by every test suite.
namespace fixture {

// A private folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& dir() const { return path_; }
    std::string path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One section of a standard recording: a white rectangle moving over a fixed
// background (standing still on every third frame, so that frames 3, 9, …
// change nothing), a small square blinking in the lower right corner, a
// cursor track with NO_CURSOR gaps and an arrow icon that turns into a text
// beam at iconChangeFrame. Every colour survives the lossless modes exactly.
struct Section {
    std::string name = "section"; // GBK
    int32_t width = 64;
    int32_t height = 48;
    int32_t frames = 12;
    int32_t pictureMode = 1;
    int indexSpacing = 5; // a key frame every indexSpacing frames
    int32_t frameInterval = 100;
    bool cursor = true;             // hasCursor
    int32_t iconChangeFrame = 4;    // −1: the arrow all along
    std::vector<uint8_t> laterIcon; // the icon from iconChangeFrame on; empty: the text beam
    std::vector<ClickMark> clicks;  // hasClickList = 1 when not empty
    std::vector<uint8_t> wav;       // the sound; coded by settings.soundMode
    PlaySettings settings;          // pictureMode (and hasClickList) come from the fields above
    HeaderExtras extras;
};

// The picture recorded for frame f.
::Picture FramePicture(const Section& s, int32_t frame);
// The cursor position recorded for frame f (top-left corner of the icon);
// nullopt is NO_CURSOR, on frames 4, 11, 18, …
std::optional<Point> CursorAt(const Section& s, int32_t frame);
// The icon in force at frame f, and the two icons themselves.
const std::vector<uint8_t>& IconAt(const Section& s, int32_t frame);
const std::vector<uint8_t>& ArrowIcon();
const std::vector<uint8_t>& BeamIcon();

// The header, extras and settings the section is written with.
SectionSpec SpecOf(const Section& s);
// Writes the whole section through a PictureRecorder.
void WriteSection(RecordingWriter& writer, const Section& s);

struct Written {
    bool ok = false;
    std::string error;
    std::vector<SectionOffsets> offsets; // one per section
    int64_t size = 0;                    // of the whole file
};
// A recording of the sections behind prefix; several sections (or
// forceContainer) get the section table and container trailer.
Written WriteRecording(const std::string& path, const std::vector<Section>& sections,
                       const std::vector<uint8_t>& prefix = {}, bool forceContainer = false);

// A section of a recording opened the way the player opens it.
struct Loaded {
    std::unique_ptr<FileStream> file;
    ContainerLayout layout;
    SectionData section;
    PictureDecoder decoder;
    RecordingMessageSink messages;
    bool ok = false; // container and section read

    FrameReader reader() { return {*file, section, decoder, messages}; }
};
std::unique_ptr<Loaded> Load(const std::string& path, int sectionIndex = 0);

// A tiny 16-bit PCM WAV file image (a rising tone).
std::vector<uint8_t> MakeWav(int32_t sampleRate = 8000, int16_t channels = 1, int32_t samplesPerChannel = 800);
// Program-image bytes of any content to put in front of a recording.
std::vector<uint8_t> ProgramImage(std::size_t size);

std::vector<uint8_t> ReadBytes(const std::string& path);
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
int32_t Int32At(const std::vector<uint8_t>& bytes, int64_t offset);
void PatchInt32(std::vector<uint8_t>& bytes, int64_t offset, int32_t value);

// Largest per-channel difference of two pictures (256 when their sizes
// differ) and the mean per-channel difference, for the JPEG mode.
int MaxChannelDifference(const ::Picture& a, const ::Picture& b);
double MeanChannelDifference(const ::Picture& a, const ::Picture& b);

} // namespace fixture

// How a picture shows in a failed expectation: its size, not its pixels.
inline void PrintTo(const Picture& p, std::ostream* out)
{
    *out << "Picture " << p.width() << " x " << p.height();
}

namespace fixture {
// Messages one to a line, for a failed expectation.
inline std::string Join(const std::vector<std::string>& texts, const char* separator = "\n")
{
    std::string all;
    for (std::size_t i = 0; i < texts.size(); ++i)
        all += (i ? separator : "") + texts[i];
    return all;
}
} // namespace fixture
