// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <string>

// The player's private folder for its sound file: mode 0700, under
// $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp), one per user and process, so
// that two players never write over each other's track. Empty on failure.
std::string PrivateTempFolder();

// PrivateTempFolder() + "/kesp.wav".
std::string SoundFilePath();

// Removes the sound file and this process's folder (when nothing else is in
// it), for when the player is done with its track.
void RemoveSoundFile();

// Removes the folders that players of this user left behind when they were
// killed: only folders named for a process id that is gone, real folders
// (never a link) owned by this user, inside this user's private folder; of
// their contents only the track is removed, so a folder holding anything
// else stays. Links are never followed.
void RemoveFoldersOfEndedPlayers();

// Opens path for writing, creating or truncating it, without following a
// symbolic link at its place. −1 on failure.
int OpenForWritingNoFollow(const std::string& path);
