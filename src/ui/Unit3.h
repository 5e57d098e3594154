// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "media/SoundExtract.h"

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

// The opening progress window: a small borderless window that shows how far
// the unpacking of a section's sound has come. The player makes one per
// extraction when the section asks for it and destroys it afterwards.
class TJdForm final : public QWidget, public SoundProgress {
    Q_OBJECT
public:
    explicit TJdForm(QWidget* owner = nullptr);
    ~TJdForm() override;

    // "正在打开" for a recording with one section, "正在打开第" N "节" with
    // several (N counted from 1).
    void setSection(bool multiSection, int32_t currentSection);

    void begin(int steps) override;
    void setPosition(int position) override;
    void end() override;

    QLabel* Label1 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;

private:
    void centreOnDesktop();
    void refreshNow();
};

// The progress window while it exists.
extern TJdForm* JdForm;
