// SPDX-License-Identifier: GPL-3.0-or-later
// Replays every input kept in fuzz/regressions/ through the calls its fuzz
// target makes (fuzz/Entries.h, and the tool's verify command for the verify
// inputs). Each once crashed, hung or allocated without bound; now each must
// end normally with its fault reported. Whole-recording inputs are replayed
// through every reader of recordings, which must at least not crash.
#include "../fuzz/Entries.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using Entry = std::function<void(const uint8_t*, std::size_t, MessageSink&)>;

struct Kept {
    std::string target; // the folder: which entry the input was found with
    std::string path;
};

std::string FileName(const std::string& path)
{
    return std::filesystem::path(path).filename().string();
}

void PrintTo(const Kept& k, std::ostream* os)
{
    *os << k.target << "/" << FileName(k.path);
}

const std::filesystem::path kRegressions = SELFPLAY_SOURCE_DIR "/fuzz/regressions";

// Sorted by name, as a listing of the folders shows them.
std::vector<std::filesystem::path> SortedEntries(const std::filesystem::path& dir, bool folders)
{
    std::vector<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (folders ? e.is_directory() : e.is_regular_file())
            entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<Kept> KeptInputs()
{
    std::vector<Kept> kept;
    for (const auto& target : SortedEntries(kRegressions, true))
        for (const auto& file : SortedEntries(target, false))
            kept.push_back({target.filename().string(), std::filesystem::absolute(file).string()});
    return kept;
}

bool IsRecording(const std::string& target)
{
    return target == "container" || target == "frames" || target == "verify";
}

const std::map<std::string, Entry>& Entries()
{
    static const std::map<std::string, Entry> entries = {
        {"container", fuzzentry::Container},   {"frames", fuzzentry::Frames}, {"picture", fuzzentry::Picture},
        {"sound", fuzzentry::Sound},           {"icon", fuzzentry::Icon},     {"inflate", fuzzentry::Inflate},
        {"structured", fuzzentry::Structured},
    };
    return entries;
}

// The tool's verify on a file: its exit code, or −1 when it did not exit normally.
int RunVerify(const std::string& path, std::string& output)
{
#ifdef SELFPLAY_TOOL
    const auto quoted = [](const std::string& s) {
        std::string q = "'";
        for (char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    const std::string command = quoted(SELFPLAY_TOOL) + " verify " + quoted(path) + " 2>&1";
    std::FILE* tool = ::popen(command.c_str(), "r");
    if (!tool)
        return -1;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, tool)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(tool);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
    (void)path;
    (void)output;
    return -2;
#endif
}

class Regression : public ::testing::TestWithParam<Kept> {};

TEST_P(Regression, EndsNormallyWithItsFaultReported)
{
    const Kept& k = GetParam();
    const std::vector<uint8_t> bytes = fixture::ReadBytes(k.path);
    ASSERT_FALSE(bytes.empty()) << k.path;

    if (k.target == "verify" || IsRecording(k.target)) {
        std::string output;
        const int code = RunVerify(k.path, output);
        if (code != -2) {
            EXPECT_EQ(code, 1) << "verify must list the fault and exit 1:\n" << output;
        }
    }
    if (IsRecording(k.target)) {
        for (const char* reader : {"container", "frames"}) {
            RecordingMessageSink messages;
            Entries().at(reader)(bytes.data(), bytes.size(), messages);
            if (k.target == reader) {
                EXPECT_FALSE(messages.messages.empty()) << reader << " reported nothing";
            }
        }
        return;
    }
    const auto entry = Entries().find(k.target);
    ASSERT_NE(entry, Entries().end()) << "no entry for the folder " << k.target;
    RecordingMessageSink messages;
    entry->second(bytes.data(), bytes.size(), messages);
    EXPECT_FALSE(messages.messages.empty()) << k.target << " reported nothing";
}

INSTANTIATE_TEST_SUITE_P(Kept, Regression, ::testing::ValuesIn(KeptInputs()),
                         [](const ::testing::TestParamInfo<Kept>& info) {
                             std::string name = info.param.target + "_" + FileName(info.param.path);
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
