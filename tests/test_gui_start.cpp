// A player with nothing to play: it says why when a named file is no
// recording and offers the file dialog, which the tests answer as a user
// would (a recording, a file that is none, or cancel).
#include "app/ChooseRecording.h"
#include "platform/GuiMessageBox.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// Answers the next file dialog: picks `file`, or cancels when it is empty.
void AnswerFileDialog(const QString& file)
{
    QTimer::singleShot(10, [file] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            AnswerFileDialog(file); // not shown yet
            return;
        }
        if (file.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->selectFile(file);
        QMetaObject::invokeMethod(dialog, "accept"); // as the Open button does
    });
}

TEST(ChooseRecording, AnswersOfTheFileDialog)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString recording = dir.filePath(QStringLiteral("talk.rec"));
    ASSERT_TRUE(fixture::WriteRecording(recording.toStdString(), {fixture::Section{}}).ok);
    const QString notes = dir.filePath(QStringLiteral("notes.txt"));
    ASSERT_TRUE(fixture::WriteBytes(notes.toStdString(), {'n', 'o', 't', 'e', 's'}));
    const QString noRecording = QStringLiteral("“%1”不是录像文件。");

    struct Case {
        const char* name;
        QString rejected; // the file named on the command line, if any
        QString answer;   // what the user picks; empty: cancel
        QString chosen;
        QStringList messages;
    };
    const Case cases[] = {
        {"bare player, a recording picked", {}, recording, recording, {}},
        {"bare player, cancelled", {}, {}, {}, {}},
        {"bare player, no recording picked", {}, notes, {}, {noRecording.arg(notes)}},
        {"named file is none, a recording picked", notes, recording, recording, {noRecording.arg(notes)}},
        {"named file is none, cancelled", notes, {}, {}, {noRecording.arg(notes)}},
    };
    for (const Case& c : cases) {
        QStringList shown;
        GuiMessageBox::installRecorder(&shown);
        AnswerFileDialog(c.answer);
        const QString chosen = ChooseRecording(c.rejected);
        GuiMessageBox::installRecorder(nullptr);
        EXPECT_EQ(chosen, c.chosen) << c.name;
        EXPECT_EQ(shown, c.messages) << c.name;
    }
    EXPECT_TRUE(IsRecording(recording));
    EXPECT_FALSE(IsRecording(notes));
    EXPECT_FALSE(IsRecording(dir.filePath(QStringLiteral("missing.rec"))));
}

} // namespace
