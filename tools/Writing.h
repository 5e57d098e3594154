// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "Cli.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <csignal>
#include <functional>

// What every command that writes a file shares: which outputs it may write,
// and stopping cleanly on a signal. The outputs themselves are written under
// hidden names and renamed when complete (export/OutputFiles.h), so that a
// stopped or failed command leaves nothing behind.

namespace cli {

// -y and --overwrite, for the option table of every writing command.
inline constexpr OptionSpec kOverwriteOption{"-y", false};
inline constexpr OptionSpec kOverwriteLongOption{"--overwrite", false};
bool OverwriteOption(const ParsedArgs& args);

// False, with a usage error printed and exitCode set, when output is one of
// the inputs (the same file, by device and inode) or exists and neither -y
// nor --overwrite was given.
bool MayWrite(const char* command, const QString& output, const QStringList& inputs, const ParsedArgs& args,
              int& exitCode);

// While it lives, SIGINT, SIGTERM and SIGHUP ask the running command to stop
// (a signal the caller ignores stays ignored): the command polls
// StopRequested(), unwinds, and its unfinished output is removed.
class SignalStop {
public:
    SignalStop();
    ~SignalStop();
    SignalStop(const SignalStop&) = delete;
    SignalStop& operator=(const SignalStop&) = delete;

private:
    struct sigaction old_[3]{};
    bool installed_[3] = {};
};

bool StopRequested();
// The flag itself, for work that polls it (the export).
const std::atomic<bool>* StopFlag();

// After an interrupted command has cleaned up (its SignalStop gone): says so
// and dies of the signal, as the caller expects; kFaulty when there was none.
int EndInterrupted(const char* command, const QString& output);

enum class Written { Ok, Failed, Interrupted };

// The whole write of one output: write fills the hidden file whose path it
// is given (printing why when it fails), under a SignalStop; the file then
// takes the output's name, with a program's permissions when executable.
// Returns the exit code; an interrupted write ends by its signal.
int WriteOutput(const char* command, const QString& output, const std::function<Written(const QString&)>& write,
                bool executable = false);

} // namespace cli
