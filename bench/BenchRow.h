// One line of bench/run-all's table, printed by each bench beside its own report:
//   ROW <tab> path <tab> peer <tab> ours <tab> peer's <tab> unit <tab> higher|lower
// "higher" when a larger figure is better (rates), "lower" when a smaller one is (time, CPU).
#pragma once

#include <cstdio>

inline void PrintBenchRow(const char* path, const char* peer, double ours, double theirs, const char* unit,
                          bool higherIsBetter)
{
    std::printf("ROW\t%s\t%s\t%.6g\t%.6g\t%s\t%s\n", path, peer, ours, theirs, unit, higherIsBetter ? "higher" : "lower");
    std::fflush(stdout);
}
