// One line of bench/run-all's table, printed by each bench beside its own report:
//   ROW <tab> path <tab> peer <tab> ours <tab> peer's <tab> unit <tab> higher|lower
// "higher" when a larger figure is better (rates), "lower" when a smaller one is (time, CPU).
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

inline void PrintBenchRow(const char* path, const char* peer, double ours, double theirs, const char* unit,
                          bool higherIsBetter)
{
    std::printf("ROW\t%s\t%s\t%.6g\t%.6g\t%s\t%s\n", path, peer, ours, theirs, unit,
                higherIsBetter ? "higher" : "lower");
    std::fflush(stdout);
}

// The median of a run's figures (0 for none).
inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (lowest-highest)" of the round-by-round ratios num[i] / den[i]: pass our rates and
// the peer's, or the peer's times and ours. On a shared machine the spread of one run is as
// telling as its median.
inline std::string RoundRatios(const std::vector<double>& num, const std::vector<double>& den)
{
    std::vector<double> r;
    for (size_t i = 0; i < num.size() && i < den.size(); ++i)
        if (num[i] > 0 && den[i] > 0)
            r.push_back(num[i] / den[i]);
    if (r.empty())
        return "none";
    const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", Median(r), *lo, *hi);
    return text;
}
