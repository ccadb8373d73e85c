// The RTSP stand-in's client driven by a scripted server on 127.0.0.1 (the fuzz target
// fuzz_rtsp_stream, and the test that replays its seeds). The input is one option byte, then
// the server's replies separated by kRtspReplySeparator:
//   option bit 0   transfer mode 1 (a byte stream of frames) instead of 0 (RTP packets)
//   option bit 1   the client has credentials, so a 401 is answered once
// Reply n goes out once the client's n-th request has arrived (or, when no request comes within
// requestWaitMs, at once); the server closes after the last one. The client runs its real path:
// Open (OPTIONS, DESCRIBE, SETUP), Run, Play, its session thread reading what follows, Close.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char kRtspReplySeparator[] = "\n@@\n";

// What the client made of the last input.
struct RtspHarnessRun {
    int open = -1;           // Open's result (0, or a CONDUIX_ERR_* code)
    int play = -1;           // Play's result; -1 when not called
    bool described = false;  // the describe message came
    bool ended = false;      // the end message came (the server closed)
    int dataBlocks = 0;      // calls of the data callback
    long long dataBytes = 0; // bytes delivered through it
};

// Runs one input; false when it was too large or the server could not be set up. The fuzzer
// keeps requestWaitMs short for speed; a replay that must not race a busy machine waits longer.
bool RunRtspHarness(const uint8_t* data, size_t size, RtspHarnessRun* run, int requestWaitMs = 5);
