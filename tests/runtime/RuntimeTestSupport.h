// Helpers shared by the runtime tests: elapsed time on the monotonic clock and a sink that
// collects the runtime's debug output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace runtime_test {

using Clock = std::chrono::steady_clock;

inline int64_t ElapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The lines handed to OSA_OutputDebug while CaptureDebug is installed as the sink.
inline std::vector<std::string> g_debug;
inline void CaptureDebug(const char* text) { g_debug.emplace_back(text); }

} // namespace runtime_test
