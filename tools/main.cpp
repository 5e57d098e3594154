// selfplay-tool: looks into, checks and makes selfplay recordings.
#include "Cli.h"

#include <QCoreApplication>
#include <cstring>

namespace {

constexpr char kHelp[] =
    "Usage: selfplay-tool COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  info FILE [--json]                    what a recording holds\n"
    "  frame FILE [--section S] --frame N -o OUT.png\n"
    "                                        one composed picture as PNG\n"
    "  sound FILE [--section S] -o OUT.wav   a section's sound track\n"
    "  verify FILE                           walk and decode everything, list every fault\n"
    "  pack --section DIR [...] -o OUT       make a recording from PNG frames\n"
    "\n"
    "Run 'selfplay-tool COMMAND --help' for the options of a command.\n"
    "Exit codes: 0 ok, 1 fault in the input, 2 usage error.\n";

struct Command {
    const char* name;
    int (*run)(const QStringList&);
};

constexpr Command kCommands[] = {
    {"info", RunInfo}, {"frame", RunFrame}, {"sound", RunSound}, {"verify", RunVerify}, {"pack", RunPack},
};

} // namespace

int main(int argc, char** argv)
{
    // No windows and no text drawing here: images and painting on them work
    // with a core application, on machines without any display.
    QCoreApplication app(argc, argv);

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
    for (const Command& c : kCommands)
        if (name == QLatin1String(c.name))
            return c.run(args.mid(1));
    cli::PrintLine(stderr, QStringLiteral("selfplay-tool: unknown command \"%1\"").arg(name));
    std::fputs(kHelp, stderr);
    return cli::kUsage;
}
