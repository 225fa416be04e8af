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

}  // namespace vexora::bench
