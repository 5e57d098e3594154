// SPDX-License-Identifier: GPL-3.0-or-later
// selfplay-tool: looks into, checks and makes selfplay recordings.
#include "Cli.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstring>
#include <memory>

namespace {

constexpr char kHelp[] = "Usage: selfplay-tool COMMAND [ARGS]\n"
                         "\n"
                         "Commands:\n"
                         "  info FILE [--json]                    what a recording holds\n"
                         "  frame FILE [--section S] --frame N -o OUT.png|OUT.jpg\n"
                         "                                        one composed picture as PNG or JPEG\n"
                         "  sound FILE [--section S] -o OUT.wav   a section's sound track\n"
                         "  verify FILE                           walk and decode everything, list every fault\n"
                         "  pack --section DIR [...] -o OUT       make a recording from PNG frames\n"
                         "  repair FILE -o FIXED                  make a recording cut off by a crash whole\n"
                         "  export FILE -o OUT.mp4|.mkv|.mov      the recording as a video\n"
                         "  export FILE -o 'DIR/%06d.png'         ... or as a PNG sequence\n"
                         "\n"
                         "Examples:\n"
                         "  selfplay-tool info lesson.exe\n"
                         "  selfplay-tool verify lesson.exe\n"
                         "  selfplay-tool export lesson.exe -o lesson.mp4\n"
                         "\n"
                         "Run 'selfplay-tool COMMAND --help' for the options of a command;\n"
                         "'selfplay-tool --version' (or -V) prints the version.\n"
                         "Commands that write refuse to replace an existing file unless given -y\n"
                         "(--overwrite), and never write over one of their inputs.\n"
                         "Exit codes: 0 ok, 1 fault in the input, 2 usage error.\n";

struct Command {
    const char* name;
    int (*run)(const QStringList&);
};

constexpr Command kCommands[] = {
    {"info", RunInfo}, {"frame", RunFrame},   {"sound", RunSound},   {"verify", RunVerify},
    {"pack", RunPack}, {"export", RunExport}, {"repair", RunRepair},
};

// Qt's platform start-up looks for a session's runtime folder, which the
// tool never uses; without a login session (ssh, cron, CI) it would warn
// about it on every export. Everything else passes on unchanged.
QtMessageHandler qtHandler = nullptr;

void QuietAboutRuntimeFolder(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    if (qtHandler)
        qtHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv)
{
    qtHandler = qInstallMessageHandler(QuietAboutRuntimeFolder);
    // No windows here: images and painting on them work with a core
    // application, on machines without any display. Export also draws text
    // (caption, time label), which takes the GUI application, off screen.
    const bool drawsText = argc > 1 && std::strcmp(argv[1], "export") == 0;
    if (drawsText)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::unique_ptr<QCoreApplication> app =
        drawsText ? std::make_unique<QGuiApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);

    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        std::fputs(kHelp, stderr);
        return cli::kUsage;
    }
    const QString& name = args.first();
    if (name == QLatin1String("--help") || name == QLatin1String("-h") || name == QLatin1String("help")) {
        cli::PrintHelp(kHelp);
        return cli::kOk;
    }
    if (name == QLatin1String("--version") || name == QLatin1String("-V")) {
        cli::PrintLine(stdout, cli::VersionText());
        return cli::kOk;
    }
    for (const Command& c : kCommands)
        if (name == QLatin1String(c.name))
            return c.run(args.mid(1));
    cli::PrintLine(stderr, QStringLiteral("selfplay-tool: unknown command \"%1\"").arg(name));
    std::fputs(kHelp, stderr);
    return cli::kUsage;
}
