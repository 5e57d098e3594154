// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

class QMessageBox;

// The player's message box: modal, with the fixed text, titled with the
// application title. While a recorder is installed (tests), messages are
// appended to it instead, so that no modal loop blocks the caller.
//
// One fault, one box: a text already shown since the last beginSection is
// not shown again, so that a section with two hundred broken index points,
// or a broken payload in every frame, gives one box, not one per point or
// frame (the tool and verify list every one, with its offset).
class GuiMessageBox : public MessageSink {
public:
    void showMessage(const QString& text);
    // A section is being loaded: every message may show once more.
    void beginSection() { shown_.clear(); }
    // The core's messages (UTF-8).
    void showMessage(const std::string& text) override { showMessage(QString::fromStdString(text)); }

    // nullptr shows message boxes again. User-interface thread only.
    static void installRecorder(QStringList* recorder);
    static QStringList* recorder();

private:
    QSet<QString> shown_;
};

// The box showMessage shows for text: the application title, one OK button,
// and wide enough for its title.
std::unique_ptr<QMessageBox> MakeMessageBox(const QString& text);

// Qt's own texts (standard buttons, the file dialog) in Chinese, like the
// program's; false when the translation is not installed.
bool InstallQtTranslations();

// ShowMessage as the forms call it.
void ShowMessage(const QString& text);

// The application title (the text the task bar shows), used as the message box title.
void SetApplicationTitle(const QString& title);
QString ApplicationTitle();
