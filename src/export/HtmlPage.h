// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "export/Export.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <optional>

// The self-playing page: one HTML file that holds the browser player (its
// page, style, scripts and WebAssembly) and a recording, and plays it when
// opened from disk or from any web server. The recording travels as base64
// in slices, which the page's worker reads as the file: each decoded when a
// read needs it, a few kept; nothing of the recording runs as code and its
// texts reach the page as text only. A Content-Security-Policy lets the page run only its
// own inline scripts, the worker it starts and WebAssembly.

// Where the browser player's files are: $SELFPLAY_WEB_SITE, else where the
// package installs them, else where scripts/web.sh builds them. Empty when
// none of these holds them.
QString BrowserPlayerFolder();

// The part of its recording a page starts with: one section, or frames
// from … to (both shown) of it. The page holds the whole recording, plays
// the part by itself and stops where a video of the part ends.
struct PagePart {
    int section = 0;
    std::optional<int32_t> from; // both or neither
    std::optional<int32_t> to;
};

// Writes the page for the recording `input` to `output` (beside it under a
// hidden name first, so the page appears only whole), starting with `part`
// when there is one.
ExportStatus WriteHtmlPage(const QString& input, const QString& output, bool overwrite, QString& error,
                           ExportProgress* progress = nullptr, const std::atomic<bool>* cancel = nullptr,
                           const std::optional<PagePart>& part = std::nullopt);
