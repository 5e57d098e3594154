// SPDX-License-Identifier: GPL-3.0-or-later
// selfplay-thumbnailer: the picture a file manager shows for a recording.
#include "Thumbnail.h"
#include "Version.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Turns two file arguments and an optional size into one PNG. main parses the options, has the
// first picture decoded, shrinks it if it exceeds the size, encodes it and passes the bytes to
// WriteFile, which gets its descriptor from CreateTemporary. The output path is not touched before
// encoding has succeeded, so an earlier failure leaves an existing thumbnail as it was. Failures
// are explained on stderr and end in a nonzero exit code.
constexpr char kHelp[] = "Usage: selfplay-thumbnailer [-s SIZE] INPUT OUTPUT.png\n"
                         "\n"
                         "Writes the first picture of a recording's first section, with the mouse\n"
                         "cursor drawn, fitted into SIZE x SIZE pixels (default 256; never enlarged)\n"
                         "as a PNG file. Only the end records, the stream header and the first frame\n"
                         "are read, so large recordings take no longer than small ones.\n"
                         "\n"
                         "  -s SIZE      the largest width and height, 1 to 4096\n"
                         "  --version    print the version\n"
                         "  --help       this text\n"
                         "\n"
                         "Exit codes: 0 ok, 1 the file is no recording or its first picture does not\n"
                         "decode (no output is written), 2 usage.\n";

constexpr int kOk = 0;
constexpr int kFaulty = 1;
constexpr int kUsage = 2;

// Returns the exit code so that a caller can explain and leave in one statement.
int Usage(const char* why)
{
    std::fprintf(stderr, "selfplay-thumbnailer: %s\n%s", why, kHelp);
    return kUsage;
}

// Written beside the target and renamed, so that no half-written thumbnail
// is ever seen under the target's name. The temporary file is made new
// (never through a symbolic link or into a file that is there: a shared
// folder may hold either under that name); one left by a run that was
// killed is removed first.
int CreateTemporary(const std::string& temp)
{
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.c_str(), kFlags, 0666);
    // Tried only once more: if the name is taken again between unlink and the second open, O_EXCL
    // makes that open fail and the caller gets -1.
    if (fd < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0)
        fd = ::open(temp.c_str(), kFlags, 0666);
    return fd;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The suffix keeps the temporary file in the target's directory, as rename cannot move a file
    // across file systems.
    const std::string temp = path + ".part";
    const int fd = CreateTemporary(temp);
    if (fd < 0)
        return false;
    bool written = true;
    // write may take fewer bytes than offered: if 4096 of 10000 are taken, the next call starts at
    // 4096 and offers 5904.
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        done += written ? static_cast<std::size_t>(n) : 0;
    }
    // The order matters: close runs first, so the descriptor is released even after a failed
    // write, and rename is reached only when writing and closing both succeeded.
    if (::close(fd) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int size = 256;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return kOk;
        }
        if (arg == "--version") {
            std::printf("selfplay-thumbnailer %s\n", SELFPLAY_VERSION);
            return kOk;
        }
        if (arg == "-s" || arg == "--size") {
            if (i + 1 >= argc)
                return Usage("-s wants a size");
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            // "12px" fails because parsing stops at the p; a number too large for long comes back
            // as LONG_MAX or LONG_MIN and fails the range test.
            if (*argv[i] == '\0' || *end != '\0' || value < 1 || value > 4096)
                return Usage("-s wants a size from 1 to 4096");
            size = static_cast<int>(value);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage(("unknown option " + arg).c_str());
        } else {
            // A lone "-" also lands here, as a file name.
            files.push_back(arg);
        }
    }
    if (files.size() != 2)
        return Usage("give INPUT and OUTPUT.png");

    thumbnail::Rgb32Image picture;
    std::string error;
    if (!thumbnail::ReadFirstPicture(files[0], picture, error)) {
        std::fprintf(stderr, "selfplay-thumbnailer: %s: %s\n", files[0].c_str(), error.c_str());
        return kFaulty;
    }
    const thumbnail::Size fitted = thumbnail::FitInto(picture.width, picture.height, size);
    if (fitted.width != picture.width || fitted.height != picture.height)
        picture = thumbnail::ScaleDown(picture, fitted);
    const std::vector<uint8_t> png = thumbnail::EncodePng(picture);
    // An empty encoding counts as a failure before WriteFile is called.
    if (png.empty() || !WriteFile(files[1], png)) {
        std::fprintf(stderr, "selfplay-thumbnailer: cannot write %s\n", files[1].c_str());
        return kFaulty;
    }
    return kOk;
}
