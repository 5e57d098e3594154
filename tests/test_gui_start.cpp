// SPDX-License-Identifier: GPL-3.0-or-later
// A player with nothing to play: it says why when a named file is no
// recording and offers the file dialog, which the tests answer as a user
// would (a recording, a file that is none, or cancel).
#include "app/ChooseRecording.h"
#include "platform/GuiMessageBox.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace {

// Answers the file dialog of one ChooseRecording call: picks `file`, or
// cancels when it is empty. The answer is given again until the call has
// returned (when this object goes away), in case the dialog was not shown yet.
class DialogAnswer {
public:
    explicit DialogAnswer(const QString& file) { answerSoon(file, done_); }
    ~DialogAnswer() { *done_ = true; }
    DialogAnswer(const DialogAnswer&) = delete;
    DialogAnswer& operator=(const DialogAnswer&) = delete;

private:
    static void answerSoon(const QString& file, const std::shared_ptr<bool>& done)
    {
        QTimer::singleShot(20, [file, done] {
            if (*done)
                return;
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                if (file.isEmpty()) {
                    dialog->reject();
                } else {
                    // Typed into the name box, then Open, as a user does.
                    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                        name->setText(file);
                    QMetaObject::invokeMethod(dialog, "accept");
                }
            }
            answerSoon(file, done);
        });
    }

    std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
};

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
        const DialogAnswer answer(c.answer);
        const QString chosen = ChooseRecording(c.rejected);
        GuiMessageBox::installRecorder(nullptr);
        EXPECT_EQ(chosen, c.chosen) << c.name;
        EXPECT_EQ(shown, c.messages) << c.name;
    }
    EXPECT_TRUE(IsRecording(recording));
    EXPECT_FALSE(IsRecording(notes));
    EXPECT_FALSE(IsRecording(dir.filePath(QStringLiteral("missing.rec"))));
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
