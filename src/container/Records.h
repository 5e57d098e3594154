// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <array>
#include <cstdint>
#include <string>

// The fixed records of a recording. Every integer is a little-endian int32;
// text fields are GBK. Each record is read from, and written to, its exact
// byte image with parse()/serialize(); structs are never cast over bytes.

inline constexpr int kContainerTrailerSize = 68;
inline constexpr int kSectionEntrySize = 80;
inline constexpr int kSectionTrailerSize = 44;
inline constexpr int kPlaySettingsSize = 180;
inline constexpr int kStreamHeaderSize = 40;
inline constexpr int kHeaderExtrasSize = 120;
inline constexpr int kFirstRecordOffset = kStreamHeaderSize + kHeaderExtrasSize; // 160
inline constexpr int kMaxSections = 50;
inline constexpr char kContainerTag[] = "qorvanedj";
inline constexpr char kSectionTag[] = "qorvanhuk";
inline constexpr int32_t kNoCursor = -1000;
// HeaderExtras::text1 of a section whose end records selfplay-tool repair
// rebuilt from its frame records (the field plays no part in playback).
inline constexpr char kRebuiltMark[] = "end rebuilt";
// The largest picture a section may have, in pixels (16 777 216): a 4K or 5K
// screen, three 2560 x 1440 screens side by side, 4096 x 4096. A zlib payload
// of a few dozen bytes can describe a uniform picture of any size, so the
// bytes of a file cannot bound the canvas, the run-length words and the
// decoded picture of a frame: this does, to about 64 MB a picture.
inline constexpr int64_t kMaxPicturePixels = int64_t{1} << 24;

struct ContainerTrailer {
    int32_t word0 = 5;
    int32_t word1 = 5;
    int32_t firstSectionStart = 0;
    int32_t sectionCount = 0;
    std::array<uint8_t, 12> tag{};

    bool hasTag() const; // "qorvanedj" as a NUL-terminated string
    static ContainerTrailer parse(const uint8_t* p);
    void serialize(uint8_t* p) const;
};

struct SectionEntry {
    std::string name; // GBK, at most 51 bytes
    int32_t start = 0;
    int32_t end = 0;

    static SectionEntry parse(const uint8_t* p);
    void serialize(uint8_t* p) const;
};

struct SectionTrailer {
    int32_t word20 = 5;
    int32_t word24 = 5;
    int32_t dataStart = 0;
    std::array<uint8_t, 12> tag{};

    bool hasTag() const; // "qorvanhuk"
    static SectionTrailer parse(const uint8_t* p);
    void serialize(uint8_t* p) const;
};

// Picture modes 0 (JPEG) to 3 (lossless family); a section of another mode
// plays without pictures.
inline bool KnownPictureMode(int32_t mode)
{
    return mode >= 0 && mode <= 3;
}

struct PlaySettings {
    int32_t backColor = 0xFFFFFF;
    int32_t maximized = 1;
    int32_t positionMode = 0;
    int32_t left = 0;
    int32_t top = 0;
    int32_t border = 0;
    int32_t loop = 0;
    int32_t autoZoom = 1;
    int32_t autoExit = 1;
    int32_t showTime = 0;
    int32_t fullScreen = 1;
    int32_t menuEnabled = 1;
    int32_t controlWindowEnabled = 1;
    int32_t controlWindowAtStart = 0;
    std::string title; // GBK, at most 23 bytes
    int32_t pictureMode = 1;
    int32_t soundMode = 0;
    int32_t showOpenProgress = 0;
    int32_t hasClickList = 0;
    int32_t showClickMarks = 0;

    static PlaySettings parse(const uint8_t* p);
    void serialize(uint8_t* p) const;
};

struct StreamHeader {
    int32_t word0 = 1;
    int32_t width = 0;
    int32_t height = 0;
    int32_t frameCount = 0;
    int32_t word16 = 0;
    int32_t frameInterval = 0;
    int32_t word24 = 0;
    int32_t word28 = 0;
    int32_t word32 = 0;
    int32_t hasCursor = 0;

    static StreamHeader parse(const uint8_t* p);
    void serialize(uint8_t* p) const;
};

struct HeaderExtras {
    std::string text0;       // 20 bytes, not used for playback
    std::string text1;       // 20 bytes, not used for playback
    std::string captionText; // up to 40 bytes, all may be text
    int32_t captionX = 0;
    int32_t captionY = 0;
    int32_t captionFontSize = 9;
    std::string captionFontName; // up to 20 bytes, all may be text
    int32_t captionFontColor = 0;
    uint8_t captionBold = 0;
    uint8_t captionItalic = 0;
    uint8_t captionUnderline = 0;
    uint8_t captionStrikeOut = 0;

    static HeaderExtras parse(const uint8_t* p);
    void serialize(uint8_t* p) const;
};
