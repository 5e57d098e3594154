// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A readable, seekable byte stream whose every read is checked against the
// bytes that are really there. The recording is read through one of these:
// a file on disk (FileStream) or bytes in memory (MemoryStream: tests, fuzzers).
class Stream {
public:
    virtual ~Stream() = default;

    int64_t size() const { return size_; }
    int64_t pos() const { return pos_; }
    int64_t remaining() const { return windowEnd_ - pos_; }

    // Restricts seeks and reads to begin … end (file offsets stay absolute),
    // so that a reader of one section can never wander into another's bytes.
    // Clamped to the file; the position moves into the window when outside.
    void setWindow(int64_t begin, int64_t end);
    void clearWindow() { setWindow(0, size_); }
    int64_t windowBegin() const { return windowBegin_; }
    int64_t windowEnd() const { return windowEnd_; }

    // False, and the position unchanged, when p lies outside the window.
    bool seek(int64_t p);
    bool skip(int64_t n) { return seek(pos_ + n); }

    // Reads up to n bytes; returns how many were read.
    std::size_t read(void* dst, std::size_t n);
    // All n bytes or nothing: on a short stream the position stays put.
    bool readExact(void* dst, std::size_t n);
    bool readInt32(int32_t& value);

protected:
    explicit Stream(int64_t size) : size_(size), windowEnd_(size) {}
    virtual std::size_t readAt(int64_t offset, void* dst, std::size_t n) = 0;

private:
    int64_t size_ = 0;
    int64_t pos_ = 0;
    int64_t windowBegin_ = 0;
    int64_t windowEnd_ = 0;
};

class MemoryStream final : public Stream {
public:
    explicit MemoryStream(std::vector<uint8_t> bytes);
    MemoryStream(const uint8_t* data, std::size_t size); // borrows: data must outlive the stream
    const uint8_t* data() const { return data_; }

protected:
    std::size_t readAt(int64_t offset, void* dst, std::size_t n) override;

private:
    std::vector<uint8_t> owned_;
    const uint8_t* data_ = nullptr;
};

// A file opened read-only; other processes may keep reading and writing it.
// Reads go through a small buffer so that the many 4-byte reads of the
// frame records cost no system call each.
class FileStream final : public Stream {
public:
    // nullptr when path cannot be opened or is no regular file; why then
    // holds the reason (the system's, or that path names a folder).
    static std::unique_ptr<FileStream> open(const std::string& path, std::string* why = nullptr);
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

protected:
    std::size_t readAt(int64_t offset, void* dst, std::size_t n) override;

private:
    FileStream(int fd, int64_t size);
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    int64_t bufferOffset_ = 0;
    std::size_t bufferLength_ = 0;
};

// Little-endian helpers for records held in byte arrays.
inline int32_t loadInt32(const uint8_t* p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t loadUInt16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void storeInt32(uint8_t* p, int32_t v)
{
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}
