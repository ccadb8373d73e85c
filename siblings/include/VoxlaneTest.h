/* Test-control interface of our libVoxlane.so stand-in. The adapter never binds these; tests
 * reach them with dlsym on the loaded stand-in. Names are given without the "VOXIO_" prefix. */
#ifndef VOXLANE_TEST_H
#define VOXLANE_TEST_H

#include "siblings/include/VoxlaneAbi.h"

#define VOXLANE_TEST_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Defaults again: one sound card, every call succeeds, a frame every 20 ms of the size the
 * format gives, a 1 kHz tone, no play sink, counters cleared. Live handles stay. */
VOXLANE_TEST_API void VoxlaneTest_Reset(void);
/* Number of sound cards reported (0 or more). */
VOXLANE_TEST_API void VoxlaneTest_SetSoundCards(int count);
/* The next `times` calls of the function (-1: every call; 0: clears) answer `answer` and leave
 * errorCode for VOXIO_GetLastError of the handle passed. */
VOXLANE_TEST_API void VoxlaneTest_FailCall(const char* name, int answer, int errorCode, int times);
/* Capture pacing: a frame every intervalMs (at least 1) of frameBytes bytes (0: from the
 * format, bit rate x interval, else 16-bit samples). Read when capture starts. */
VOXLANE_TEST_API void VoxlaneTest_SetCapture(int intervalMs, int frameBytes);

/* What capture encodes. VOXLANE_SOURCE_TONE (the default): a sine of toneHz (1000 when 0) at
 * half scale. VOXLANE_SOURCE_WAV: the 16-bit PCM WAV file at path, looped; its rate must be the
 * format's (else StartCapture fails with 601). VOXLANE_SOURCE_PATTERN: no encoding, frames of
 * counting bytes of the size SetCapture gives. VOXLANE_SOURCE_STAMP: like the pattern, with the
 * first 8 bytes of each frame the CLOCK_MONOTONIC time of its delivery in nanoseconds
 * (little-endian). Read when capture starts; the tone and the WAV file are paced on the
 * monotonic clock, intervalMs of samples per step. */
enum { VOXLANE_SOURCE_TONE = 0, VOXLANE_SOURCE_WAV = 1, VOXLANE_SOURCE_PATTERN = 2, VOXLANE_SOURCE_STAMP = 3 };
VOXLANE_TEST_API void VoxlaneTest_SetSource(int kind, const char* path, int toneHz);
/* Playback writes what it decodes as a 16-bit PCM WAV file at path ("%d" is replaced by the play
 * handle), opened by StartPlay and completed by StopPlay or the release; NULL: decode only. */
VOXLANE_TEST_API void VoxlaneTest_SetPlaySink(const char* path);
/* Sample frames decoded by playback so far (all handles). */
VOXLANE_TEST_API long long VoxlaneTest_DecodedFrames(void);

/* Calls of the function so far (successful or not). */
VOXLANE_TEST_API int VoxlaneTest_CallCount(const char* name);
/* Handles created and not released; capture threads running. */
VOXLANE_TEST_API int VoxlaneTest_LiveHandles(void);
VOXLANE_TEST_API int VoxlaneTest_CaptureThreads(void);
/* Frames handed to capture callbacks so far. */
VOXLANE_TEST_API int VoxlaneTest_FramesDelivered(void);
/* Bytes and pieces accepted by VOXIO_InputStreamData so far, and a running checksum of the
 * bytes (sum of byte values). */
VOXLANE_TEST_API long long VoxlaneTest_PlayedBytes(void);
VOXLANE_TEST_API int VoxlaneTest_PlayedPieces(void);
VOXLANE_TEST_API unsigned long long VoxlaneTest_PlayedSum(void);
/* The last format registered for capture (capture 1) or opened for playback (capture 0);
 * -1 when none. */
VOXLANE_TEST_API int VoxlaneTest_GetLastParam(int capture, AUDIO_PARAM* out);

#ifdef __cplusplus
}
#endif

#endif /* VOXLANE_TEST_H */
