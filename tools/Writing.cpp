// SPDX-License-Identifier: GPL-3.0-or-later
#include "Writing.h"

#include "export/OutputFiles.h"
#include <csignal>
#include <pthread.h>

namespace cli {

namespace {

// Guards the writing of one output: decides whether it may be replaced, catches stop signals while
// it is written, and turns the outcome into an exit code. The handler leaves a stop flag and a
// signal number in two process-wide atomics. WriteOutput does not call MayWrite, so that check has
// to come before it.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Nothing here clears this, so once a stop was requested, later writes in the same process end as
// interrupted too.
std::atomic<bool> gStop{false};
std::atomic<int> gSignal{0};

// The first signal is the one the command dies of once it has cleaned up.
void OnStopSignal(int signal)
{
    int none = 0;
    // Succeeds only while gSignal is 0: SIGINT followed by SIGTERM leaves SIGINT. Storing the
    // number before the flag means whoever sees the flag finds the signal.
    gSignal.compare_exchange_strong(none, signal);
    gStop.store(true);
}

} // namespace

bool OverwriteOption(const ParsedArgs& args)
{
    return args.has("-y") || args.has("--overwrite");
}

bool MayWrite(const char* command, const QString& output, const QStringList& inputs, const ParsedArgs& args,
              int& exitCode)
{
    const QString refused = CheckOutput(output, inputs, OverwriteOption(args));
    if (refused.isEmpty())
        return true;
    exitCode = UsageError(command, refused);
    return false;
}

SignalStop::SignalStop()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        // A background job of a shell script ignores SIGINT: it must go on doing so.
        if (sigaction(kStopSignals[i], nullptr, &old_[i]) != 0 || old_[i].sa_handler == SIG_IGN)
            continue;
        installed_[i] = sigaction(kStopSignals[i], &action, nullptr) == 0;
        // A signal a caller left blocked would wait unseen while the work
        // goes on: the ones handled here are let through.
        if (installed_[i]) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, kStopSignals[i]);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        }
    }
}

SignalStop::~SignalStop()
{
    // Slots skipped by the constructor were never replaced and stay untouched.
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        if (installed_[i])
            sigaction(kStopSignals[i], &old_[i], nullptr);
}

bool StopRequested()
{
    return gStop.load();
}

const std::atomic<bool>* StopFlag()
{
    return &gStop;
}

int EndInterrupted(const char* command, const QString& output)
{
    PrintLine(
        stderr,
        QStringLiteral("selfplay-tool %1: interrupted; nothing written under %2").arg(QLatin1String(command), output));
    // With OnStopSignal still installed, this would merely set the flag again and return.
    if (const int signal = gSignal.load(); signal != 0)
        std::raise(signal);
    return kFaulty;
}

int WriteOutput(const char* command, const QString& output, const std::function<Written(const QString&)>& write,
                bool executable)
{
    Written written = Written::Failed;
    {
        // Declared before pending, so destroyed after it: signals are still caught while the
        // hidden file is cleaned up.
        const SignalStop stopOnSignal;
        PendingFile pending;
        QString error;
        if (!pending.create(output, error)) {
            PrintLine(stderr, error);
            return kFaulty;
        }
        written = write(pending.tempPath());
        // A stop that came too late for write to notice still prevents the commit; one arriving
        // after this check does not.
        if (written == Written::Ok && StopRequested())
            written = Written::Interrupted;
        if (written == Written::Ok && !pending.commit(error, executable)) {
            PrintLine(stderr, error);
            return kFaulty;
        }
    }
    if (written == Written::Interrupted)
        return EndInterrupted(command, output);
    return written == Written::Ok ? kOk : kFaulty;
}

} // namespace cli
