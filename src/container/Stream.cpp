// SPDX-License-Identifier: GPL-3.0-or-later
#include "container/Stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void Stream::setWindow(int64_t begin, int64_t end)
{
    // The order matters: begin is fitted to the file first, end is then held at or above it, and
    // the position goes last because it needs both. In a 100-byte file, 120 … 50 becomes the empty
    // window 100 … 100.
    windowBegin_ = std::clamp<int64_t>(begin, 0, size_);
    windowEnd_ = std::clamp<int64_t>(end, windowBegin_, size_);
    pos_ = std::clamp(pos_, windowBegin_, windowEnd_);
}

bool Stream::seek(int64_t p)
{
    // p equal to windowEnd_ is accepted: it is the position after the last byte, where remaining()
    // is 0.
    if (p < windowBegin_ || p > windowEnd_)
        return false;
    pos_ = p;
    return true;
}

std::size_t Stream::read(void* dst, std::size_t n)
{
    const auto want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), remaining()));
    if (want == 0)
        return 0;
    const std::size_t got = readAt(pos_, dst, want);
    // Advances by what arrived, not by what was wanted, so after a short read the position still
    // matches the bytes in dst.
    pos_ += static_cast<int64_t>(got);
    return got;
}

bool Stream::readExact(void* dst, std::size_t n)
{
    // Too large a request fails here before dst is touched.
    if (static_cast<int64_t>(n) > remaining())
        return false;
    const int64_t start = pos_;
    // readAt can still fall short, for instance on a read error; the position is put back, but dst
    // may already hold some of the bytes.
    if (read(dst, n) != n) {
        pos_ = start;
        return false;
    }
    return true;
}

bool Stream::readInt32(int32_t& value)
{
    uint8_t b[4];
    if (!readExact(b, 4))
        return false;
    value = loadInt32(b);
    return true;
}

// The size is taken before the move empties bytes, and owned_ is declared ahead of data_, so data_
// points into the vector already filled.
MemoryStream::MemoryStream(std::vector<uint8_t> bytes)
    : Stream(static_cast<int64_t>(bytes.size())), owned_(std::move(bytes)), data_(owned_.data())
{}

MemoryStream::MemoryStream(const uint8_t* data, std::size_t size) : Stream(static_cast<int64_t>(size)), data_(data)
{}

std::size_t MemoryStream::readAt(int64_t offset, void* dst, std::size_t n)
{
    // No bounds check here: read() has already cut n to the window, which lies within the data.
    std::memcpy(dst, data_ + offset, n);
    return n;
}

namespace {
constexpr std::size_t kFileBuffer = 64 * 1024;
}

std::unique_ptr<FileStream> FileStream::open(const std::string& path, std::string* why)
{
    const auto fail = [why](const char* reason) {
        if (why)
            *why = reason;
        return nullptr;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Kept before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail(std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(S_ISDIR(st.st_mode) ? "it is a folder" : "it is no regular file");
    }
    // From here the stream owns fd and closes it in its destructor.
    return std::unique_ptr<FileStream>(new FileStream(fd, static_cast<int64_t>(st.st_size)));
}

FileStream::FileStream(int fd, int64_t size) : Stream(size), fd_(fd), buffer_(kFileBuffer)
{}

FileStream::~FileStream()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::size_t FileStream::readAt(int64_t offset, void* dst, std::size_t n)
{
    auto* out = static_cast<uint8_t*>(dst);
    std::size_t done = 0;
    while (done < n) {
        const int64_t at = offset + static_cast<int64_t>(done);
        // A request may straddle the buffer's end: with 500 bytes buffered from offset 1000, 200
        // bytes at 1400 take 100 here, and the loop fetches the rest from 1500.
        if (at >= bufferOffset_ && at < bufferOffset_ + static_cast<int64_t>(bufferLength_)) {
            const auto inBuf = static_cast<std::size_t>(at - bufferOffset_);
            const std::size_t take = std::min(n - done, bufferLength_ - inBuf);
            std::memcpy(out + done, buffer_.data() + inBuf, take);
            done += take;
            continue;
        }
        if (n - done >= kFileBuffer) {
            // Large reads go straight to the caller.
            const ssize_t got = ::pread(fd_, out + done, n - done, at);
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
            continue;
        }
        const ssize_t got = ::pread(fd_, buffer_.data(), kFileBuffer, at);
        if (got <= 0) {
            // Marks the buffer empty, so that a later read cannot take its contents for file
            // bytes.
            bufferLength_ = 0;
            break;
        }
        bufferOffset_ = at;
        bufferLength_ = static_cast<std::size_t>(got);
    }
    return done;
}
