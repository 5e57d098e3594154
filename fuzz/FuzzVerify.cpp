// SPDX-License-Identifier: GPL-3.0-or-later
// The whole `selfplay-tool verify` path on an arbitrary file: the tool's own
// command, run on the bytes put into an in-memory file.
#include "FuzzInit.h"
#include "tools/Cli.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int recordingFd = -1;
QString recordingPath;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzentry::InitApplication();
    recordingFd = memfd_create("recording", MFD_CLOEXEC);
    if (recordingFd < 0) {
        std::perror("memfd_create");
        return 1;
    }
    recordingPath = QStringLiteral("/proc/self/fd/%1").arg(recordingFd);
    // verify prints a line per fault on stdout; libFuzzer reports on stderr.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        std::fflush(stdout);
        ::dup2(devNull, STDOUT_FILENO);
        ::close(devNull);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (recordingFd < 0 || ::ftruncate(recordingFd, 0) != 0)
        return 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(recordingFd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            return 0;
        done += static_cast<std::size_t>(n);
    }
    RunVerify(QStringList{recordingPath});
    return 0;
}
