// SPDX-License-Identifier: GPL-3.0-or-later
#include "Measure.h"

#include <QFile>
#include <QStringList>
#include <QSysInfo>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace bench {

// Times jobs, reduces the samples to one figure, reads a process's memory peak from /proc and
// prints the results as an aligned table. MedianTime gathers its samples through TimeOnce and
// hands them to Median, and PeakRss is PeakRssOf for this process. Nothing here keeps state
// between calls; the memory peak itself lives in the kernel.
double TimeOnce(const std::function<void()>& f)
{
    const auto start = Clock::now();
    f();
    return SecondsSince(start);
}

double MedianTime(int runs, const std::function<void()>& f)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(TimeOnce(f));
    return Median(times);
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // An even count has no middle value, so the two around it are averaged: 1, 2, 3, 10 gives 2.5,
    // while 1, 2, 3 gives 2.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The rank counts from 1: with 10 values, p = 95 gives ceil(9.5) = 10, the largest. p = 0
    // gives rank 0, which the clamp lifts to 1 so that the index stays in range.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

int64_t PeakRss()
{
    return PeakRssOf("self");
}

int64_t PeakRssOf(const std::string& process)
{
    std::ifstream status("/proc/" + process + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            int64_t kib = 0;
            status >> kib;
            // The kernel reports this field in units of 1024 bytes.
            return kib * 1024;
        }
        // Skips the rest of the line, so the next read starts at a key and not at a value.
        status.ignore(1 << 20, '\n');
    }
    // Also reached when the status file cannot be opened, for instance because the process is
    // gone.
    return -1;
}

bool ResetPeakRss()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
}

QString MachineDescription()
{
    QString model;
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : cpuinfo.readAll().split('\n')) {
            if (line.startsWith("model name")) {
                model = QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
                break;
            }
        }
    }
    return QStringLiteral("%1 cores (nproc), CPU %2, %3 %4")
        .arg(QThread::idealThreadCount())
        .arg(model.isEmpty() ? QStringLiteral("unknown") : model)
        .arg(QSysInfo::kernelType(), QSysInfo::kernelVersion());
}

QString Fixed(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

void PrintTable(const std::vector<Row>& rows)
{
    const Row head{QStringLiteral("figure"), QStringLiteral("selfplay"), QStringLiteral("peer"),
                   QStringLiteral("ratio"),  QStringLiteral("target"),   QStringLiteral("verdict")};
    std::vector<Row> all{head};
    all.insert(all.end(), rows.begin(), rows.end());
    auto cells = [](const Row& r) { return QStringList{r.figure, r.ours, r.peer, r.ratio, r.target, r.verdict}; };
    std::vector<int> widths(6, 0);
    // The head takes part too, so a column is never narrower than its title.
    for (const Row& r : all) {
        const QStringList c = cells(r);
        for (int i = 0; i < 6; ++i)
            widths[static_cast<std::size_t>(i)] =
                std::max(widths[static_cast<std::size_t>(i)], static_cast<int>(c[i].size()));
    }
    auto print = [&](const QStringList& c) {
        QString line = QStringLiteral("|");
        for (int i = 0; i < 6; ++i)
            line += QLatin1Char(' ') + c[i].leftJustified(widths[static_cast<std::size_t>(i)]) + QStringLiteral(" |");
        std::printf("%s\n", line.toUtf8().constData());
    };
    print(cells(head));
    QStringList rule;
    for (int w : widths)
        rule << QString(w, QLatin1Char('-'));
    print(rule);
    for (const Row& r : rows)
        print(cells(r));
    // Pushes the table out now, even when stdout is a pipe or a file and therefore fully buffered.
    std::fflush(stdout);
}

} // namespace bench
