/* Test-control interface of our libConduix.so stand-in. The adapter never binds these; tests
 * reach them with dlsym on the loaded stand-in to script the backend and read what was called.
 *
 * Sessions speak RTSP to the server of their URL unless the scripted backend is selected
 * (ConduixTest_Reset selects it; ConduixTest_SetScripted(0) returns to RTSP). The call
 * counters, scripted failures and the records of the last calls work with both backends.
 *
 * The scripted backend: every session runs a thread of its own from Conduix_StartEx on,
 * which delivers, in order, the describe message (unless turned off), the scripted SSRC
 * messages, messages posted with ConduixTest_PostMessage and, once Conduix_PlayEx has
 * succeeded and while the session is not paused, the queued data blocks followed by the
 * automatic stream (frames of siblings/include/StreamHead.h), then the end message when one
 * is scripted. Conduix_Stop, Conduix_DestroySession and Conduix_FiniLib join that thread.
 *
 * Settings are read when a session starts (Conduix_StartEx); names are given without the
 * "Conduix_" prefix. */
#ifndef CONDUIX_TEST_H
#define CONDUIX_TEST_H

#define CONDUIX_TEST_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Which backend sessions started from now on use: 1 scripted, 0 RTSP. */
CONDUIX_TEST_API void ConduixTest_SetScripted(int scripted);
/* Times of the RTSP backend (0 keeps the default): connect and each answer (5000 ms), no
 * media while playing before message 62 (10000 ms), keep-alive period (half the server's
 * session time-out). */
CONDUIX_TEST_API void ConduixTest_SetRtspTimes(int connectMs, int dataTimeoutMs, int keepAliveMs);
/* Selects the scripted backend and its defaults: every call succeeds, Conduix_InitLib answers its built-in value,
 * describe on with the default head (352 x 288, 25 frames/s), no SSRC messages, endless
 * automatic stream of 1024-byte frames every 40 ms, counters cleared. Stops live sessions. */
CONDUIX_TEST_API void ConduixTest_Reset(void);
/* What Conduix_InitLib answers from now on. */
CONDUIX_TEST_API void ConduixTest_SetInitResult(int result);
/* The next `times` calls of the function fail (-1 for every call, 0 to clear), leaving
 * errorCode for Conduix_GetLastError. */
CONDUIX_TEST_API void ConduixTest_FailCall(const char* name, int errorCode, int times);
/* The next Conduix_CreateSessionEx answers `answer` as it is and creates nothing (to test
 * callers against numbers outside 0..511); later calls number sessions as usual. */
CONDUIX_TEST_API void ConduixTest_SetCreateAnswer(int answer);
/* Whether sessions send the describe message (1) or not (0), and the head it carries: the
 * 40 bytes given (NULL keeps the current head) or, when headText is not NULL, that text as it
 * is (to test malformed texts). */
CONDUIX_TEST_API void ConduixTest_SetDescribe(int enabled, const unsigned char* head, const char* headText);
/* SSRC messages sent right after the describe message, each a hexadecimal text. */
CONDUIX_TEST_API void ConduixTest_SetSsrcs(const char* const* texts, int count);
/* The automatic stream after the queued data: frames (-1 endless, 0 none) of payloadBytes
 * each, one every intervalMs (divided by the rate of Conduix_ChangeRateEx), then the message
 * endCode (0: none; e.g. 100 end, 62 time-out). */
CONDUIX_TEST_API void ConduixTest_SetAutoStream(int frames, int payloadBytes, int intervalMs, int endCode);
/* Queues one data block for a live session, delivered as it is after Conduix_PlayEx. -1 when
 * the session is not in use. */
CONDUIX_TEST_API int ConduixTest_QueueData(int session, const unsigned char* data, int length);
/* Posts a message (text: parameter as a NUL-terminated text, or NULL) to a started session,
 * delivered on its thread in order. -1 when the session is not started. */
CONDUIX_TEST_API int ConduixTest_PostMessage(int session, int code, const char* text);

/* Calls of the function so far (successful or not). */
CONDUIX_TEST_API int ConduixTest_CallCount(const char* name);
/* Sessions created and not destroyed; session threads running. */
CONDUIX_TEST_API int ConduixTest_LiveSessions(void);
CONDUIX_TEST_API int ConduixTest_LiveThreads(void);
/* Data blocks delivered through data callbacks so far (all sessions). */
CONDUIX_TEST_API int ConduixTest_DataBlocks(void);
/* Arguments of the last Conduix_StartEx (texts copied and cut to the sizes; a NULL argument
 * reads as "(null)"); the session, or -1 when none was called. */
CONDUIX_TEST_API int ConduixTest_GetLastStart(char* url, int urlSize, char* userAgent, int agentSize, int* mode,
                                              char* auth, int authSize);
/* Arguments of the last Conduix_PlayEx (or Conduix_RandomPlayEx for the times); the session or -1. */
CONDUIX_TEST_API int ConduixTest_GetLastPlay(char* startTime, int startSize, char* endTime, int endSize, float* speed,
                                             int* flag);
/* The rate of the last Conduix_ChangeRateEx (0 when none). */
CONDUIX_TEST_API float ConduixTest_GetLastRate(void);
/* Copies the 128-byte block of the last Conduix_SetParams; its session or -1. */
CONDUIX_TEST_API int ConduixTest_GetLastParams(unsigned char* out128);
/* Monotonic time in microseconds of the last Conduix_FiniLib (0 when none). */
CONDUIX_TEST_API long long ConduixTest_GetFiniTimeUs(void);

#ifdef __cplusplus
}
#endif

#endif /* CONDUIX_TEST_H */
