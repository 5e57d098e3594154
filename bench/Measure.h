// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Timing, statistics and the printed table.
#include <QString>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of one call of f.
double TimeOnce(const std::function<void()>& f);
// The median of `runs` timings of f (each run is the whole job).
double MedianTime(int runs, const std::function<void()>& f);

double Median(std::vector<double> values);
// The p-th percentile (0…100), nearest rank.
double Percentile(std::vector<double> values, double p);

// Peak resident set of this process so far, in bytes (VmHWM).
int64_t PeakRss();
// The same for any process ("self" or a process id), from /proc/PROCESS/status.
int64_t PeakRssOf(const std::string& process);
// Sets the peak back to the current resident set, where the kernel allows it.
bool ResetPeakRss();

// nproc, CPU model, kernel: the machine line of the report.
QString MachineDescription();

// One row of the table: the figure, ours, the peer's, the ratio and the
// target with its verdict.
struct Row {
    QString figure;
    QString ours;
    QString peer;
    QString ratio;
    QString target;
    QString verdict; // "met", "MISSED", or a note
};

void PrintTable(const std::vector<Row>& rows);

QString Fixed(double v, int decimals);

} // namespace bench
