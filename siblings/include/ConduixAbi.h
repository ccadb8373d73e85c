/* The binary interface of the stream-transport library libConduix.so (functions Conduix_*),
 * shared by the library's adapter and by our stand-in so that the two cannot drift.
 *
 * Every function answers 0 for success; a failure answers non-zero (-1) and leaves an error
 * code that Conduix_GetLastError(session) reads (Conduix_CreateSessionEx answers the session
 * number 0..511, or -1; its code is read with session -1). User values of callbacks are
 * pointer-sized; speeds and rates are floats.
 *
 * The library calls back on threads of its own:
 *  - the message callback with (session, code, parameter, two further values, user value);
 *    code CONDUIX_MSG_DESCRIBE passes a CONDUIX_DESCRIBE_INFO, code CONDUIX_MSG_SSRC a
 *    NUL-terminated hexadecimal text, the others no parameter;
 *  - the data callback with (session, data type, user value, data, length), only after
 *    Conduix_PlayEx; the data is valid during the call.
 * No callback of a session runs once Conduix_Stop or Conduix_DestroySession has returned.
 *
 * CONDUIX_FUNCTIONS lists every function once as X(result, name without prefix, arguments), in
 * the order in which the adapter looks them up. */
#ifndef CONDUIX_ABI_H
#define CONDUIX_ABI_H

#include <stddef.h>

#define CONDUIX_CALL

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes read by Conduix_GetLastError (the adapter maps 5..12 and 13 to SDK codes). */
enum {
    CONDUIX_NOERROR = 0,
    CONDUIX_ERR_NOT_INIT = 1,   /* Conduix_InitLib has not been called */
    CONDUIX_ERR_SESSION = 5,    /* the session number is not in use */
    CONDUIX_ERR_PARAMETER = 6,  /* an argument is absent or out of range */
    CONDUIX_ERR_ORDER = 7,      /* the call does not fit the session's state */
    CONDUIX_ERR_NO_SESSION = 8, /* all 512 session numbers are in use */
    CONDUIX_ERR_CONNECT = 9,    /* the server could not be reached or did not answer */
    CONDUIX_ERR_AUTH = 10,      /* the server refused the credentials */
    CONDUIX_ERR_PROTOCOL = 11,  /* the server's answer was a failure or could not be used */
    CONDUIX_ERR_ALLOC = 13,     /* memory or a thread could not be obtained */
    CONDUIX_ERR_SCRIPTED = 30   /* default code of a failure scripted through the test API */
};

enum { CONDUIX_MAX_SESSIONS = 512 };

/* Message codes of the message callback. */
enum {
    CONDUIX_MSG_DESCRIBE = 1, /* parameter: CONDUIX_DESCRIBE_INFO */
    CONDUIX_MSG_SSRC = 11,    /* parameter: the SSRC as hexadecimal text */
    CONDUIX_MSG_TIMEOUT = 62, /* no data for too long */
    CONDUIX_MSG_END = 100,    /* the session has ended (end of a recording) */
    /* Notices of the session's progress without a parameter; a user acknowledges them (0). */
    CONDUIX_MSG_NOTICE_21 = 21,
    CONDUIX_MSG_NOTICE_22 = 22,
    CONDUIX_MSG_NOTICE_23 = 23,
    CONDUIX_MSG_NOTICE_31 = 31,
    CONDUIX_MSG_NOTICE_41 = 41,
    CONDUIX_MSG_NOTICE_51 = 51,
    CONDUIX_MSG_NOTICE_61 = 61,
    CONDUIX_MSG_NOTICE_71 = 71,
    CONDUIX_MSG_NOTICE_91 = 91
};

/* Size of the parameter block of Conduix_SetParams. */
enum { CONDUIX_PARAMS_SIZE = 128 };

/* Parameter of the describe message: the 40-byte stream head as 80 hexadecimal digits (high
 * digit first), NUL-terminated, at byte offset 8. */
typedef struct CONDUIX_DESCRIBE_INFO {
    int infoType;   /* 1 */
    int headLength; /* bytes of the head, 40 */
    char headText[248];
} CONDUIX_DESCRIBE_INFO;

typedef int(CONDUIX_CALL* CONDUIX_MSG_CB)(int session, int code, void* param, void* param2, void* param3, void* user);
typedef int(CONDUIX_CALL* CONDUIX_DATA_CB)(int session, int dataType, void* user, unsigned char* data, int length);
typedef void(CONDUIX_CALL* CONDUIX_LOG_CB)(int level, const char* text);

#define CONDUIX_FUNCTIONS(X)                                                                           \
    X(int, InitLib, (void))                                                                            \
    X(int, FiniLib, (void))                                                                            \
    X(int, CreateSession, (CONDUIX_MSG_CB msgCb, CONDUIX_DATA_CB dataCb))                              \
    X(int, CreateSessionEx, (CONDUIX_MSG_CB msgCb, CONDUIX_DATA_CB dataCb, void* user))                \
    X(int, DestroySession, (int session))                                                              \
    X(int, SetUDPRetrans, (int session, int enable))                                                   \
    X(int, Start, (int session, const char* url, const char* userAgent, int mode))                     \
    X(int, Stop, (int session))                                                                        \
    X(int, Pause, (int session))                                                                       \
    X(int, Resume, (int session))                                                                      \
    X(int, RandomPlay, (int session, const char* startTime, const char* endTime))                      \
    X(int, ChangeRate, (int session, float rate))                                                      \
    X(int, PrivateTrans, (int session, const unsigned char* data, int length))                         \
    X(int, ResetDataCallBack, (int session, CONDUIX_DATA_CB dataCb))                                   \
    X(int, ResetDataCallBackEx, (int session, CONDUIX_DATA_CB dataCb, void* user))                     \
    X(int, SetTCPPortRange, (int minPort, int maxPort))                                                \
    X(int, SetUDPPortRange, (int minPort, int maxPort))                                                \
    X(int, StartEx, (int session, const char* url, const char* userAgent, int mode, const char* auth)) \
    X(int, PlayEx, (int session, const char* startTime, const char* endTime, float speed, int flag))   \
    X(int, PauseEx, (int session))                                                                     \
    X(int, ResumeEx, (int session))                                                                    \
    X(int, RandomPlayEx, (int session, const char* startTime, const char* endTime))                    \
    X(int, ChangeRateEx, (int session, float rate))                                                    \
    X(int, GetLastError, (int session))                                                                \
    X(int, SetParams, (int session, void* params))                                                     \
    X(int, SetWriteLogFun, (CONDUIX_LOG_CB logCb))

/* One pointer type per function: PFN_Conduix_<name>. */
#define CONDUIX_DECLARE_PFN(ret, name, args) typedef ret(CONDUIX_CALL* PFN_Conduix_##name) args;
CONDUIX_FUNCTIONS(CONDUIX_DECLARE_PFN)
#undef CONDUIX_DECLARE_PFN

#ifdef __cplusplus
}
static_assert(offsetof(CONDUIX_DESCRIBE_INFO, headText) == 8, "head text at byte offset 8");
#endif

#endif /* CONDUIX_ABI_H */
