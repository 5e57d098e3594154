// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/HtmlPage.h"

#include "export/OutputFiles.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cstdlib>
#include <vector>

namespace {

constexpr const char* kSiteFiles[] = {"index.html", "player.css", "player.js", "worker.js"};

// Bytes of the recording per slice: a multiple of 3, so that every slice is
// whole base64 and the player decodes each by itself.
constexpr qint64 kSliceBytes = 3 * 1024 * 1024;

// Opens the recording held by the page. The slices are HTML comments (base64
// holds no "-" or ">"), which the browser reads about twice as fast as the
// text of a script element; the player hands them to its worker as they
// stand, which decodes the ones it reads when it reads them (never the whole
// recording at once: no browser need hold it as one object).
constexpr char kOpener[] = R"JS(
(function () {
  'use strict';
  const slices = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_COMMENT);
  // (substringData: the test makes no script string of a slice's whole text.)
  while (walker.nextNode()) if (walker.currentNode.substringData(0, 15) === 'selfplay-slice ') slices.push(walker.currentNode);
  if (!slices.length) return;
  const holds = document.getElementById('holds');
  openPage(slices, (holds && holds.dataset.name) || 'recording', { start: exportedPart() });
})();
)JS";

bool IsSiteFolder(const QString& folder)
{
    for (const char* name : kSiteFiles)
        if (!QFileInfo(QDir(folder).filePath(QString::fromLatin1(name))).isFile())
            return false;
    return true;
}

// A script's text as it may stand inside <script>…</script>.
QByteArray Inline(QByteArray script)
{
    return script.replace("</script", "<\\/script").replace("</SCRIPT", "<\\/SCRIPT");
}

QByteArray Sha256Source(const QByteArray& text)
{
    return "'sha256-" + QCryptographicHash::hash(text, QCryptographicHash::Sha256).toBase64() + "'";
}

// The page around the recording: the player's page with its style and
// scripts put inline, the policy, and the title and first words saying what
// the page holds. `slices` marks where the recording goes.
bool BuildPage(const QString& folder, const QString& recordingName, const std::optional<PagePart>& part,
               QByteArray& before, QByteArray& after, QString& error)
{
    QByteArray files[4];
    for (int i = 0; i < 4; ++i) {
        QFile f(QDir(folder).filePath(QString::fromLatin1(kSiteFiles[i])));
        if (!f.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot read the browser player's %1: %2").arg(f.fileName(), f.errorString());
            return false;
        }
        files[i] = f.readAll();
    }
    QByteArray page = files[0];
    const QByteArray style = files[1];
    const QByteArray worker = Inline(files[3]);
    const QByteArray player = Inline(files[2]);
    const QByteArray opener = QByteArray(kOpener);
    const QByteArray name = recordingName.toHtmlEscaped().toUtf8();

    const QByteArray policy = "default-src 'none'; script-src " + Sha256Source(worker) + " " + Sha256Source(player) +
                              " " + Sha256Source(opener) + " 'wasm-unsafe-eval' blob:; worker-src blob:; style-src " +
                              Sha256Source(style) + "; img-src data: blob:; media-src blob:; connect-src blob: data:";
    const struct {
        QByteArray from;
        QByteArray to;
    } replacements[] = {
        {"<link rel=\"stylesheet\" href=\"player.css\">",
         "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">\n<style>" + style + "</style>"},
        {"<script src=\"worker.js\"></script>", "<script>" + worker + "</script>"},
        {"<script src=\"player.js\"></script>", "<script>" + player + "</script>"},
        // What installs the served site (manifest, icon, service worker) has
        // no place in a page of one file: none of it is carried.
        {"<link rel=\"manifest\" href=\"manifest.webmanifest\">\n", ""},
        {"<link rel=\"icon\" href=\"icon.svg\" type=\"image/svg+xml\">\n", ""},
        {"<script src=\"install.js\"></script>\n", ""},
    };
    for (const auto& r : replacements) {
        const qsizetype at = page.indexOf(r.from);
        if (at < 0) {
            error = QStringLiteral("the browser player's page in %1 is not the one this tool knows").arg(folder);
            return false;
        }
        page.replace(at, r.from.size(), r.to);
    }
    // What the page is, in its title and first words.
    const qsizetype titleStart = page.indexOf("<title>");
    const qsizetype titleEnd = page.indexOf("</title>");
    if (titleStart >= 0 && titleEnd > titleStart)
        page.replace(titleStart, titleEnd - titleStart, "<title>" + name + " — selfplay");
    const qsizetype headerEnd = page.indexOf("</header>");
    // The part it starts with, as numbers the page reads (and says in words).
    QByteArray partData;
    if (part) {
        partData = " data-section=\"" + QByteArray::number(part->section) + "\"";
        if (part->from && part->to)
            partData += " data-from=\"" + QByteArray::number(*part->from) + "\" data-to=\"" +
                        QByteArray::number(*part->to) + "\"";
    }
    if (headerEnd >= 0)
        page.insert(headerEnd, "  <p id=\"holds\" data-name=\"" + name + "\"" + partData +
                                   ">This page holds the recording <strong>" + name +
                                   "</strong> and its player: it plays here, in this browser, with nothing "
                                   "installed and nothing uploaded.</p>\n");
    const qsizetype bodyEnd = page.lastIndexOf("</body>");
    if (bodyEnd < 0) {
        error = QStringLiteral("the browser player's page in %1 has no end").arg(folder);
        return false;
    }
    before = page.left(bodyEnd);
    after = "<script>" + opener + "</script>\n" + page.mid(bodyEnd);
    return true;
}

} // namespace

QString BrowserPlayerFolder()
{
    QStringList candidates;
    if (const char* named = std::getenv("SELFPLAY_WEB_SITE"); named && *named)
        candidates << QString::fromLocal8Bit(named);
#ifdef SELFPLAY_WEB_INSTALL_DIR
    candidates << QStringLiteral(SELFPLAY_WEB_INSTALL_DIR);
#endif
#ifdef SELFPLAY_WEB_BUILD_DIR
    candidates << QStringLiteral(SELFPLAY_WEB_BUILD_DIR);
#endif
    for (const QString& folder : candidates)
        if (IsSiteFolder(folder))
            return folder;
    return {};
}

ExportStatus WriteHtmlPage(const QString& input, const QString& output, bool overwrite, QString& error,
                           ExportProgress* progress, const std::atomic<bool>* cancel,
                           const std::optional<PagePart>& part)
{
    const QString folder = BrowserPlayerFolder();
    if (folder.isEmpty()) {
        error = QStringLiteral("the browser player is not here: build it with scripts/web.sh, install the "
                               "package, or name its folder in SELFPLAY_WEB_SITE");
        return ExportStatus::OutputFault;
    }
    if (const QString refused = CheckOutput(output, {input}, overwrite); !refused.isEmpty()) {
        error = refused;
        return ExportStatus::BadRequest;
    }
    QFile recording(input);
    if (!recording.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot open %1: %2").arg(input, recording.errorString());
        return ExportStatus::InputFault;
    }
    QByteArray before;
    QByteArray after;
    if (!BuildPage(folder, QFileInfo(input).fileName(), part, before, after, error))
        return ExportStatus::OutputFault;

    PendingFile out;
    if (!out.create(output, error))
        return ExportStatus::OutputFault;
    const int fd = out.openForWriting(error);
    if (fd < 0)
        return ExportStatus::OutputFault;
    const qint64 size = recording.size();
    if (progress)
        progress->setTotal(size);
    if (!WriteAll(fd, before.constData(), static_cast<std::size_t>(before.size()), error))
        return ExportStatus::OutputFault;
    qint64 done = 0;
    while (done < size) {
        if (cancel && cancel->load())
            return ExportStatus::Interrupted;
        const QByteArray slice = recording.read(kSliceBytes);
        if (slice.isEmpty()) {
            error = QStringLiteral("cannot read %1: %2").arg(input, recording.errorString());
            return ExportStatus::InputFault;
        }
        const QByteArray block = "<!--selfplay-slice " + slice.toBase64() + "-->\n";
        if (!WriteAll(fd, block.constData(), static_cast<std::size_t>(block.size()), error))
            return ExportStatus::OutputFault;
        done += slice.size();
        if (progress)
            progress->setDone(done);
    }
    if (!WriteAll(fd, after.constData(), static_cast<std::size_t>(after.size()), error))
        return ExportStatus::OutputFault;
    return out.commit(error) ? ExportStatus::Ok : ExportStatus::OutputFault;
}
