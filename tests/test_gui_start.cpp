// SPDX-License-Identifier: GPL-3.0-or-later
// A player with nothing to play: it says why a named file cannot be played
// (missing, unreadable, no recording) and offers the file dialog until a
// recording is chosen or it is cancelled; the tests answer it as a user
// would.
#include "app/ChooseRecording.h"
#include "platform/GuiMessageBox.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Answers the file dialogs of one ChooseRecording call in turn: picks each
// file of `files`, and cancels every dialog after them (an empty name
// cancels too). Answers are given until the call has returned (when this
// object goes away), in case a dialog was not shown yet.
class DialogAnswers {
public:
    explicit DialogAnswers(QStringList files) : state_(std::make_shared<State>(State{std::move(files), false}))
    {
        answerSoon(state_);
    }
    ~DialogAnswers() { state_->done = true; }
    DialogAnswers(const DialogAnswers&) = delete;
    DialogAnswers& operator=(const DialogAnswers&) = delete;

private:
    struct State {
        QStringList files;
        bool done;
    };

    static void answerSoon(const std::shared_ptr<State>& state)
    {
        QTimer::singleShot(20, [state] {
            if (state->done)
                return;
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                const QString file = state->files.isEmpty() ? QString() : state->files.takeFirst();
                if (file.isEmpty()) {
                    dialog->reject();
                } else {
                    // Typed into the name box, then Open, as a user does.
                    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                        name->setText(file);
                    QMetaObject::invokeMethod(dialog, "accept");
                }
            }
            answerSoon(state);
        });
    }

    std::shared_ptr<State> state_;
};

// A file the test cannot open, though it can see it: no permissions, and as
// root (who may open anything) looked at as the user "nobody" meanwhile.
class Unreadable {
public:
    explicit Unreadable(const QString& path) : path_(path)
    {
        ::chmod(QFile::encodeName(QFileInfo(path).path()).constData(), 0755);
        ::chmod(QFile::encodeName(path).constData(), 0);
        if (::geteuid() == 0)
            asNobody_ = ::seteuid(65534) == 0;
    }
    ~Unreadable()
    {
        if (asNobody_) [[maybe_unused]]
            const int back = ::seteuid(0);
        ::chmod(QFile::encodeName(path_).constData(), 0600);
    }
    Unreadable(const Unreadable&) = delete;
    Unreadable& operator=(const Unreadable&) = delete;

private:
    QString path_;
    bool asNobody_ = false;
};

struct Files {
    QTemporaryDir dir;
    QString recording = dir.filePath(QStringLiteral("talk.selfplay"));
    QString notes = dir.filePath(QStringLiteral("notes.txt"));
    QString missing = dir.filePath(QStringLiteral("missing.rec"));
    QString locked = dir.filePath(QStringLiteral("locked.rec"));
    QString cut = dir.filePath(QStringLiteral("cut.rec"));
    Files()
    {
        EXPECT_TRUE(fixture::WriteRecording(recording.toStdString(), {fixture::Section{}}).ok);
        std::vector<uint8_t> bytes = fixture::ReadBytes(recording.toStdString());
        bytes.resize(bytes.size() - 100); // its end records lost
        EXPECT_TRUE(fixture::WriteBytes(cut.toStdString(), bytes));
        EXPECT_TRUE(fixture::WriteBytes(notes.toStdString(), {'n', 'o', 't', 'e', 's'}));
        EXPECT_TRUE(fixture::WriteRecording(locked.toStdString(), {fixture::Section{}}).ok);
    }
};

QString NoRecording(const QString& path)
{
    return QStringLiteral("“%1”不是录像文件。").arg(path);
}

QString Missing(const QString& path)
{
    return QStringLiteral("“%1”不存在。").arg(path);
}

TEST(ChooseRecording, SaysWhyAFileCannotBePlayed)
{
    Files f;
    EXPECT_EQ(WhyNoRecording(f.recording), QString());
    EXPECT_EQ(WhyNoRecording(f.notes), NoRecording(f.notes));
    EXPECT_EQ(WhyNoRecording(f.missing), Missing(f.missing));
    EXPECT_EQ(WhyNoRecording(f.dir.path()), NoRecording(f.dir.path()));
    EXPECT_TRUE(WhyNoRecording(f.cut).startsWith(QStringLiteral("“%1”不完整：它被截断了").arg(f.cut)))
        << WhyNoRecording(f.cut).toStdString();
    const Unreadable lock(f.locked);
    // A recording the user may not read is not called "no recording": the
    // system's reason is given.
    const QString why = WhyNoRecording(f.locked);
    EXPECT_TRUE(why.startsWith(QStringLiteral("无法读取“%1”：").arg(f.locked))) << why.toStdString();
    EXPECT_TRUE(why.contains(QString::fromLocal8Bit(std::strerror(EACCES)))) << why.toStdString();
}

TEST(ChooseRecording, AnswersOfTheFileDialog)
{
    Files f;
    struct Case {
        const char* name;
        QString rejected;    // the file named on the command line, if any
        QStringList answers; // what the user picks in each dialog; then cancel
        QString chosen;
        QStringList messages;
    };
    const Case cases[] = {
        {"bare player, a recording picked", {}, {f.recording}, f.recording, {}},
        {"bare player, cancelled", {}, {}, {}, {}},
        {"bare player, no recording picked, then cancelled", {}, {f.notes}, {}, {NoRecording(f.notes)}},
        {"bare player, no recording picked, then a recording",
         {},
         {f.notes, f.recording},
         f.recording,
         {NoRecording(f.notes)}},
        {"named file is none, a recording picked", f.notes, {f.recording}, f.recording, {NoRecording(f.notes)}},
        {"named file is none, cancelled", f.notes, {}, {}, {NoRecording(f.notes)}},
        {"named file is missing, a recording picked", f.missing, {f.recording}, f.recording, {Missing(f.missing)}},
    };
    for (const Case& c : cases) {
        QStringList shown;
        GuiMessageBox::installRecorder(&shown);
        const DialogAnswers answers(c.answers);
        const QString chosen = ChooseRecording(c.rejected);
        GuiMessageBox::installRecorder(nullptr);
        EXPECT_EQ(chosen, c.chosen) << c.name;
        EXPECT_EQ(shown, c.messages) << c.name;
    }
}

// What the command line asks for: a named recording, a named file that
// cannot be played, or the program's own recording (this test program has
// none, so it is a bare player).
TEST(ChooseRecording, RecordingOfTheCommandLine)
{
    Files f;
    const QString program = QCoreApplication::applicationFilePath();
    struct Case {
        const char* name;
        QStringList arguments; // after the program's name
        QStringList answers;
        QString chosen;
        int rangeFrom;
        QStringList messages;
    };
    const Case cases[] = {
        {"a recording", {f.recording, QStringLiteral("playfromto(1,3)")}, {}, f.recording, 2, {}},
        {"a missing file", {f.missing}, {f.recording}, f.recording, 1, {Missing(f.missing)}},
        {"a missing file, cancelled", {f.missing}, {}, {}, 1, {Missing(f.missing)}},
        {"no recording", {f.notes}, {}, {}, 2, {NoRecording(f.notes)}},
        {"only a range", {QStringLiteral(" PlayFromTo(1,3)")}, {f.recording}, f.recording, 1, {}},
        {"nothing", {}, {}, {}, 1, {}},
    };
    for (const Case& c : cases) {
        QStringList shown;
        GuiMessageBox::installRecorder(&shown);
        const DialogAnswers answers(c.answers);
        int rangeFrom = 0;
        const QString chosen = StartingRecording(program, QStringList{program} + c.arguments, &rangeFrom);
        GuiMessageBox::installRecorder(nullptr);
        EXPECT_EQ(chosen, c.chosen) << c.name;
        EXPECT_EQ(rangeFrom, c.rangeFrom) << c.name;
        EXPECT_EQ(shown, c.messages) << c.name;
    }
}

// Qt's own texts match the program's: the message box's button and the file
// dialog in Chinese, and a box wide enough for its title.
TEST(QtTexts, MessageBoxAndFileDialogSpeakChinese)
{
    ASSERT_TRUE(InstallQtTranslations());
    const QString title = QStringLiteral("一个标题很长的自动播放录像：第一课 安装与设置");
    SetApplicationTitle(title);
    const auto box = MakeMessageBox(QStringLiteral("输入的数据有误"));
    SetApplicationTitle(QString());
    EXPECT_EQ(box->windowTitle(), title);
    ASSERT_NE(box->button(QMessageBox::Ok), nullptr);
    EXPECT_EQ(box->button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    box->show();
    QCoreApplication::processEvents();
    EXPECT_GT(box->width(), box->fontMetrics().horizontalAdvance(title) + 100);
    box->close();

    QFileDialog dialog(nullptr, QStringLiteral("打开录像"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    EXPECT_TRUE(dialog.labelText(QFileDialog::Accept).startsWith(QStringLiteral("打开")))
        << dialog.labelText(QFileDialog::Accept).toStdString();
    EXPECT_TRUE(dialog.labelText(QFileDialog::LookIn).contains(QStringLiteral("查找")))
        << dialog.labelText(QFileDialog::LookIn).toStdString();
}

} // namespace
