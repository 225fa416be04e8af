#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vexora::bench {

// Median wall time of `runs` calls of `fn`, in microseconds.
inline double medianMicros(int runs, const std::function<void()>& fn) {
    std::vector<double> t;
    t.reserve(static_cast<size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const auto a = std::chrono::steady_clock::now();
        fn();
        const auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// One row of the table that scripts/bench prints: what was measured, its median,
// the reference measured in the same run, and their ratio.
inline void printRow(const std::string& name, double value, const std::string& unit,
                     const std::string& refName, double ref) {
    std::printf("| %-44s | %12.3f %-3s | %-28s | %12.3f | %7.2fx |\n", name.c_str(), value,
                unit.c_str(), refName.c_str(), ref, ref > 0 ? value / ref : 0.0);
    std::fflush(stdout);
}

// A row that could not be measured: why, in place of figures. scripts/bench
// lists every such row and fails.
inline void printNotRun(const std::string& name, const std::string& why) {
    std::printf("| %-44s | not run: %s |\n", name.c_str(), why.c_str());
    std::fflush(stdout);
}

// "k of n <what> failed" when any of `runs` could not measure (a figure of 0 or
// less, the benchmark having said why on stderr); empty when all measured.
inline std::string failedRuns(const std::vector<double>& runs, const std::string& what) {
    const auto failed = std::count_if(runs.begin(), runs.end(), [](double v) { return !(v > 0); });
    if (runs.empty())
        return "no " + what;
    return failed == 0 ? std::string()
                       : std::to_string(failed) + " of " + std::to_string(runs.size()) + " " +
                             what + " failed";
}

// The medians of `runs` and of the reference's `refRuns` as one row, or a "not
// run" row when any run of either could not measure: a median over a failed run
// would read as a figure.
inline void printMedianRow(const std::string& name, std::vector<double> runs,
                           const std::string& unit, const std::string& refName,
                           std::vector<double> refRuns) {
    std::string why = failedRuns(runs, "runs");
    const std::string refWhy = failedRuns(refRuns, "reference runs");
    if (!refWhy.empty())
        why += (why.empty() ? "" : ", ") + refWhy;
    if (!why.empty()) {
        printNotRun(name, why);
        return;
    }
    std::sort(runs.begin(), runs.end());
    std::sort(refRuns.begin(), refRuns.end());
    printRow(name, runs[runs.size() / 2], unit, refName, refRuns[refRuns.size() / 2]);
}

}  // namespace vexora::bench
