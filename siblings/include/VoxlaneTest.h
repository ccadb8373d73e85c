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
 * format gives, counters cleared. Live handles stay. */
VOXLANE_TEST_API void VoxlaneTest_Reset(void);
/* Number of sound cards reported (0 or more). */
VOXLANE_TEST_API void VoxlaneTest_SetSoundCards(int count);
/* The next `times` calls of the function (-1: every call; 0: clears) answer `answer` and leave
 * errorCode for VOXIO_GetLastError of the handle passed. */
VOXLANE_TEST_API void VoxlaneTest_FailCall(const char* name, int answer, int errorCode, int times);
/* Capture pacing: a frame every intervalMs (at least 1) of frameBytes bytes (0: from the
 * format, bit rate x interval, else 16-bit samples). Read when capture starts. */
VOXLANE_TEST_API void VoxlaneTest_SetCapture(int intervalMs, int frameBytes);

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
