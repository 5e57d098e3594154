// Replays every input kept in fuzz/regressions/ through the calls its fuzz
// target makes (fuzz/Entries.h, and the tool's verify command for the verify
// inputs). Each once crashed, hung or allocated without bound; now each must
// end normally with its fault reported. Whole-recording inputs are replayed
// through every reader of recordings, which must at least not crash.
#include "../fuzz/Entries.h"
#include "support/Fixtures.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Entry = std::function<void(const uint8_t*, std::size_t, MessageSink&)>;

struct Kept {
    std::string target; // the folder: which entry the input was found with
    std::string path;
};

void PrintTo(const Kept& k, std::ostream* os) { *os << k.target << "/" << QFileInfo(QString::fromStdString(k.path)).fileName().toStdString(); }

const QString kRegressions = QStringLiteral(SELFPLAY_SOURCE_DIR "/fuzz/regressions");

std::vector<Kept> KeptInputs()
{
    std::vector<Kept> kept;
    const QDir root(kRegressions);
    for (const QString& target : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir dir(root.filePath(target));
        for (const QFileInfo& file : dir.entryInfoList(QDir::Files, QDir::Name))
            kept.push_back({target.toStdString(), file.absoluteFilePath().toStdString()});
    }
    return kept;
}

bool IsRecording(const std::string& target)
{
    return target == "container" || target == "frames" || target == "verify";
}

const std::map<std::string, Entry>& Entries()
{
    static const std::map<std::string, Entry> entries = {
        {"container", fuzzentry::Container}, {"frames", fuzzentry::Frames}, {"picture", fuzzentry::Picture},
        {"sound", fuzzentry::Sound},         {"icon", fuzzentry::Icon}, {"inflate", fuzzentry::Inflate},
    };
    return entries;
}

// The tool's verify on a file: its exit code, or −1 when it did not exit normally.
int RunVerify(const std::string& path, QString& output)
{
#ifdef SELFPLAY_TOOL
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(SELFPLAY_TOOL), {QStringLiteral("verify"), QString::fromStdString(path)});
    if (!tool.waitForFinished(300000))
        tool.kill();
    output = QString::fromUtf8(tool.readAll());
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
#else
    (void)path;
    (void)output;
    return -2;
#endif
}

class Regression : public ::testing::TestWithParam<Kept> {
};

TEST_P(Regression, EndsNormallyWithItsFaultReported)
{
    const Kept& k = GetParam();
    const std::vector<uint8_t> bytes = fixture::ReadBytes(k.path);
    ASSERT_FALSE(bytes.empty()) << k.path;

    if (k.target == "verify" || IsRecording(k.target)) {
        QString output;
        const int code = RunVerify(k.path, output);
        if (code != -2) {
            EXPECT_EQ(code, 1) << "verify must list the fault and exit 1:\n" << output.toStdString();
        }
    }
    if (IsRecording(k.target)) {
        for (const char* reader : {"container", "frames"}) {
            RecordingMessageSink messages;
            Entries().at(reader)(bytes.data(), bytes.size(), messages);
            if (k.target == reader) {
                EXPECT_FALSE(messages.messages.isEmpty()) << reader << " reported nothing";
            }
        }
        return;
    }
    const auto entry = Entries().find(k.target);
    ASSERT_NE(entry, Entries().end()) << "no entry for the folder " << k.target;
    RecordingMessageSink messages;
    entry->second(bytes.data(), bytes.size(), messages);
    EXPECT_FALSE(messages.messages.isEmpty()) << k.target << " reported nothing";
}

INSTANTIATE_TEST_SUITE_P(Kept, Regression, ::testing::ValuesIn(KeptInputs()),
                         [](const ::testing::TestParamInfo<Kept>& info) {
                             std::string name = info.param.target + "_" +
                                                QFileInfo(QString::fromStdString(info.param.path)).fileName().toStdString();
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
