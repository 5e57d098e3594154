// SPDX-License-Identifier: GPL-3.0-or-later
// The private sound folder under two players at once: each extracts its own
// track while the other is extracting, and each finds its own track in its
// file afterwards.
#include "authoring/SoundEncoder.h"
#include "container/Messages.h"
#include "container/Stream.h"
#include "platform/SoundFile.h"
#include "platform/TempFolder.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// One player's part: extract `wav` (coded in soundMode) to its sound file.
bool ExtractTrack(const std::vector<uint8_t>& wav, int32_t soundMode)
{
    MemoryStream block(EncodeSoundBlock(wav, soundMode));
    NullMessageSink messages;
    return ExtractSound(block, SoundFilePath(), soundMode, messages) == 1;
}

bool HoldsTrack(const std::vector<uint8_t>& wav)
{
    return fixture::ReadBytes(SoundFilePath()) == wav;
}

// Blocks until the other process has written its byte.
bool Await(int fd)
{
    char c = 0;
    return read(fd, &c, 1) == 1;
}

bool Signal(int fd)
{
    const char c = 1;
    return write(fd, &c, 1) == 1;
}

TEST(PrivateSoundFolder, TwoPlayersAtOnceKeepTheirOwnTracks)
{
    const fixture::TempDir base;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedBase = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", base.dir().c_str(), 1);
    // Different lengths and contents, in different codings.
    const std::vector<uint8_t> parentTrack = fixture::MakeWav(8000, 1, 900);
    const std::vector<uint8_t> childTrack = fixture::MakeWav(11025, 2, 400);
    ASSERT_NE(parentTrack, childTrack);

    int toChild[2];
    int toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The second player: writes its track, lets the first write its own,
        // then checks that its file still holds its track.
        const bool ok =
            ExtractTrack(childTrack, 2) && Signal(toParent[1]) && Await(toChild[0]) && HoldsTrack(childTrack);
        _exit(ok ? 0 : 1);
    }
    close(toChild[0]);
    close(toParent[1]);
    ASSERT_TRUE(Await(toParent[0]));
    EXPECT_TRUE(ExtractTrack(parentTrack, 0));
    EXPECT_TRUE(Signal(toChild[1]));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second player's track was overwritten";
    EXPECT_TRUE(HoldsTrack(parentTrack));
    close(toChild[1]);
    close(toParent[0]);
    if (saved)
        setenv("XDG_RUNTIME_DIR", savedBase.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
