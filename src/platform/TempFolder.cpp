// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/TempFolder.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder we may keep the track in: a real directory (not a link), ours,
// and closed to group and others. Created with mode 0700 when missing.
bool EnsurePrivateFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::string BaseFolder()
{
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (value && value[0] == '/')
            return value;
    }
    return "/tmp";
}

// The folder of all this user's players, and this process's own inside it.
std::string UserFolder()
{
    return BaseFolder() + "/selfplay-" + std::to_string(::getuid());
}

std::string OwnFolder()
{
    return UserFolder() + "/" + std::to_string(::getpid());
}

constexpr const char* kSoundFileName = "/kesp.wav";

// The process id a player's folder is named for; 0 for any other name.
pid_t FolderProcess(const char* name)
{
    pid_t pid = 0;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9' || pid > 100000000)
            return 0;
        pid = pid * 10 + (*c - '0');
    }
    return pid;
}

bool ProcessIsGone(pid_t pid)
{
    // EPERM: a process of another user holds the id now; it is not ours to judge.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

// One folder per process, so that two players never share a track; it is
// found again from the process id, so every section of one run uses the
// same file. Computed on each call: after fork() the child gets its own.
std::string PrivateTempFolder()
{
    if (!EnsurePrivateFolder(UserFolder()) || !EnsurePrivateFolder(OwnFolder()))
        return {};
    return OwnFolder();
}

std::string SoundFilePath()
{
    const std::string folder = PrivateTempFolder();
    return folder.empty() ? std::string() : folder + kSoundFileName;
}

void RemoveSoundFile()
{
    // Neither call follows a link put in the file's or the folder's place.
    ::unlink((OwnFolder() + kSoundFileName).c_str());
    ::rmdir(OwnFolder().c_str());
}

void RemoveFoldersOfEndedPlayers()
{
    const int userFolder = ::open(UserFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (userFolder < 0)
        return;
    struct stat st {};
    if (::fstat(userFolder, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        ::close(userFolder);
        return;
    }
    // The listing owns userFolder from here on.
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(userFolder));
    if (!listing) {
        ::close(userFolder);
        return;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const pid_t pid = FolderProcess(entry->d_name);
        if (pid <= 0 || pid == ::getpid() || !ProcessIsGone(pid))
            continue;
        const int folder = ::openat(userFolder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue; // a link, or no folder
        if (::fstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            ::unlinkat(folder, kSoundFileName + 1, 0); // a link in its place goes, not what it names
            ::unlinkat(userFolder, entry->d_name, AT_REMOVEDIR);
        }
        ::close(folder);
    }
}

int OpenForWritingNoFollow(const std::string& path)
{
    if (path.empty())
        return -1;
    int fd;
    do
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}
