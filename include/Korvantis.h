/* Korvantis: the public interface of libKorvantis.so, for C (C99 and later) and C++ hosts.
 *
 * Conventions of every export: a call returns 0 for success or -1 for failure, a start call a
 * handle or -1, a getter its value; where a failure has a code it is left in the last error
 * (KV_GetLastError, codes below). Callbacks may run on the library's own threads.
 *
 * Authorisation text ("auth" arguments): the Base64 encoding of one of
 *   "user:password"     sent as HTTP Basic authorisation;
 *   ":user:password"    HTTP Digest authorisation, answered after the device's 401;
 *   "::session"         a session cookie, sent as "Cookie: WebSession=session".
 * NULL or "" sends "Basic " with nothing after it. The text never appears in an error text. */
#ifndef KORVANTIS_H
#define KORVANTIS_H

#if defined(_WIN32)
#define KV_API __declspec(dllexport)
#define KV_CALLBACK __stdcall
#else
#define KV_API __attribute__((visibility("default")))
#define KV_CALLBACK
#endif

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error codes ------------------------------------------------------------------------------ */

/* The codes the library stores as the last error. The same integer also carries codes from
 * outside, stored as they come even where they coincide with a code of this list:
 *   - errors of the RTSP transport library: its 13 as 51 and its 5 to 12 as 52 to 59; with the
 *     bundled transport 51 is out of memory, 52 no such session, 53 a bad argument, 54 the wrong
 *     state, 55 no free session, 56 the server could not be reached or did not answer, 57 the
 *     server refused the credentials, 58 the server's answer was a failure or unusable; any
 *     other value of the transport library is stored unchanged;
 *   - errors of the decoding library: its code n as KV_ERROR_DECODE_BASE + n;
 *   - errors of the audio library, as it reports them;
 *   - device status codes of a refused request: 35, 403 and 7002 to 7042, or the number in the
 *     answer's "detailedStatusCode" element (403 also for status 4 of a private-protocol reply);
 *   - HTTP statuses (300 and above) of a failed answer that carries no device status.
 * 4, 8, 20, 24, 28 to 32 and 34 to 49 are not used. */
enum KV_ERROR_CODE {
    KV_ERROR_NONE = 0,                    /* no error (or the transport library reported 0) */
    KV_ERROR_LOAD_LIB_FAILED = 1,         /* the RTSP transport or the audio library did not load */
    KV_ERROR_LOAD_DECODE_LIB_FAILED = 2,  /* the decoding library did not load */
    KV_ERROR_LOAD_CONVERT_LIB_FAILED = 3, /* the conversion (recording) library did not load */
    KV_ERROR_PARAMETER = 5,               /* missing or bad argument, bad or free handle, small buffer */
    KV_ERROR_ORDER = 6,                   /* wrong order or state (already started, not recording...) */
    KV_ERROR_RESOURCE = 7,                /* no thread or no memory */
    KV_ERROR_NOT_SUPPORT = 9,             /* not allowed for this stream (a playback call on a live view) */
    KV_ERROR_OPEN_FILE = 10,              /* a file could not be opened or created */
    KV_ERROR_WRITE_FILE = 11,             /* an output file could not be written */
    KV_ERROR_READ_FILE = 12,              /* a file could not be read or measured */
    KV_ERROR_INIT_RUNTIME = 13,           /* the portable runtime could not start */
    KV_ERROR_SOUND_BUSY = 14,             /* another stream has the sound */
    KV_ERROR_CREATE_SOCKET = 15,          /* no socket */
    KV_ERROR_NETWORK_CONNECT = 16,        /* the connection to the device failed */
    KV_ERROR_NETWORK_SEND_ERROR = 17,     /* sending failed or timed out */
    KV_ERROR_NETWORK_RECV_ERROR = 18,     /* receiving failed or timed out, or no successful answer */
    KV_ERROR_NETWORK_SEND_TIMEOUT = 19,   /* sending timed out */
    KV_ERROR_RESOLVE_ADDRESS = 21,        /* the host name could not be resolved */
    KV_ERROR_XML_PARSE = 22,              /* an XML text could not be parsed */
    KV_ERROR_XML_NODE_MISSING = 23,       /* a required XML element is missing */
    KV_ERROR_URL = 25,                    /* a URL could not be parsed */
    KV_ERROR_TRANS_FUNC_MISSING = 26,     /* a function of the RTSP transport library is missing */
    KV_ERROR_DECODE_FUNC_MISSING = 27,    /* a function of the decoding library is missing */
    KV_ERROR_DISK_SPACE = 33,             /* not enough free disk space */
    KV_ERROR_TRANS_INIT = 50,             /* the RTSP transport library did not start */
    KV_ERROR_DECODE_UNKNOWN = 99,         /* a decoding library call failed without a code */
    KV_ERROR_DECODE_BASE = 100,           /* 100 + n: a decoding library call failed with code n */
    KV_ERROR_RECORD_HEAD = 181,           /* a recording or conversion could not start from the stream head */
    KV_ERROR_RECORD_SWITCH = 182,         /* switching the record file failed */
    KV_ERROR_AUDIO = 600                  /* an audio library function is missing or failed */
};

/* ---- Library start-up, shutdown and error reporting ---- */

/* Starts the library. libFolder names the folder of the sibling libraries, or NULL for the
 * folder of libKorvantis.so. 0, or -1 (already started: error 6; folder too long: error 5;
 * runtime start failed: error 13). A sibling library that cannot be loaded does not fail the
 * call; its code stays in the last error. */
KV_API int KV_InitLib(const char* libFolder);
/* Stops the library: 0, or -1 when it is not started (the last error is untouched). */
KV_API int KV_FiniLib(void);
/* The code of the most recent failure recorded by any thread; success never clears it. */
KV_API int KV_GetLastError(void);
/* Copies min(strlen(text), length) bytes of the HTTP error text into buffer, without a
 * terminator: 0, or -1 for an empty text, a NULL buffer or a length below 1. */
KV_API int KV_GetHTTPErrorInfo(char* buffer, int length);

/* ---- Messages ---------------------------------------------------------------------------------- */

/* Message codes, with the handle of the stream or voice talk concerned. */
#define KV_MSG_PLAYBACK_EXCEPTION 0  /* a playback stream lost its connection; it ends */
#define KV_MSG_PREVIEW_RECONNECT 1   /* a live stream lost its connection; reopened every 15 s */
#define KV_MSG_PLAYBACK_FINISH 2     /* a playback stream reached its end */
#define KV_MSG_VOICETALK_EXCEPTION 3 /* a voice talk's receive channel was lost */
#define KV_MSG_NEED_SECRET_KEY 7     /* an encrypted stream has no usable key (KV_SetSecretKey) */

/* The message handler: handle, message code (above) and the user value of
 * KV_SetMessageHandler. Called on one of up to 16 library worker threads, possibly
 * concurrently; two messages may arrive in either order. */
typedef void(KV_CALLBACK* MSG_HANDLER)(int handle, int code, void* user);

/* Stores the message handler (NULL drops further messages) and the user value handed back
 * with every message. Always 0. */
KV_API int KV_SetMessageHandler(MSG_HANDLER handler, void* user);

/* ---- HTTP requests ---- */

/* Receives the result of a request started with KV_SubmitHttpRequest, once per request, on the
 * request's own thread: data holds the three status digits followed by the answer body and is
 * NUL-terminated; length counts the status digits and the body. A failed request gives an empty
 * text and length 0. reserved is always 0. data stays valid until KV_StopHttpRequest(handle). */
typedef void(KV_CALLBACK* HTTP_REQUEST_CALLBACK)(int handle, char* data, int length, int reserved);

/* Size of the result buffer of KV_SendHttpSynRequest: 3 status digits, at most 102396 body
 * bytes and a terminator. */
#define KV_HTTP_RESULT_SIZE 102400

/* Method numbers of the HTTP request exports. */
#define KV_HTTP_GET 1
#define KV_HTTP_POST 2
#define KV_HTTP_HEAD 3
#define KV_HTTP_PUT 5
#define KV_HTTP_DELETE 6

/* Sends one request on the caller's thread and writes the status digits and the body into
 * result (KV_HTTP_RESULT_SIZE bytes). auth is the Base64 authorisation text (NULL or empty for
 * none), body an XML text or NULL, timeoutMs bounds the connect and every wait. Every HTTP
 * status is delivered; the HTTP error text is left alone. Returns the handle (free it with
 * KV_StopHttpRequest), or -1. */
KV_API int KV_SendHttpSynRequest(int method, const char* url, const char* auth, const char* body, int timeoutMs,
                                 char* result);
/* Starts the same request on a thread of its own; the result reaches the HTTP request
 * callback. Returns the handle (free it with KV_StopHttpRequest), or -1. */
KV_API int KV_SubmitHttpRequest(int method, const char* url, const char* auth, const char* body, int timeoutMs);
/* Stops a request and frees its handle: 0, or -1 for a handle that is not in use or whose
 * request another stop has already taken (of two stops at the same moment, exactly one
 * answers 0). Every wait of the exchange ends at once. An asynchronous request: its thread is
 * joined, after its callback when that is running. A synchronous request whose
 * KV_SendHttpSynRequest is still running on another thread (the progress line has shown its
 * handle): the exchange is aborted and the stop waits until that call has left the request,
 * then frees it and answers 0; the call fails with -1, as an aborted request.
 * Called from inside the HTTP request callback it does not wait: the request is freed when the
 * callback returns. */
KV_API int KV_StopHttpRequest(int handle);
/* Stores the HTTP request callback (NULL drops the results). Always 0. */
KV_API int KV_SetHttpRequestCallBack(HTTP_REQUEST_CALLBACK callback);

/* ---- Stream key, tokens and network information -------------------------------------------- */

/* Stores the stream key (a Base64 text of at most 99 characters; longer texts are cut) that
 * every later decoder opening hands on with its type; an empty text removes it. -1 with last
 * error 5 for NULL. */
KV_API int KV_SetSecretKey(int type, const char* key);
/* Type 1: a token of text, this computer's IPv4 address and MAC (as the last KV_GetNetworkInfo
 * found them) and a number, encrypted and written into out as upper-case hexadecimal (2 x
 * *outLength characters, no terminator; out holds 320 bytes); with flag 1, text is such a token
 * and gets a new number. Type 3: text encrypted and written as Base64 (out holds 216 bytes).
 * *outLength is the cipher byte count. Other types write nothing. 0; -1 with error 5 for a null
 * pointer. reserved is not read. */
KV_API int KV_Encrypt(int type, const char* text, char* out, int* outLength, int reserved, int flag);
/* Writes the NetInfo document (first IPv4 and IPv6 address with their MACs, at most 213
 * characters and a terminator) into out. -1 when no address is found (no error code), or with
 * error 5 for NULL. */
KV_API int KV_GetNetworkInfo(char* out);

/* ---- Firmware upgrade ---------------------------------------------------------------------- */

/* Starts sending the firmware package at path to the device with HTTP PUT to url, and asks
 * statusUrl for the progress once a second. path names a firm pack, a zip package of firm packs
 * or a folder to search for either; deviceType chooses the package and its sub-packages (it may
 * end in "_sptDoubleBack": the device takes multi-packages whole) and may be NULL. auth is the
 * Base64 authorisation text (NULL for none); reserved is not read. Returns the handle 0 to 15, or
 * -1 (last error 5 for a missing url, statusUrl or path; 10 or 12 when the package cannot be
 * opened or is 2 GiB or more; the device status code of an early refusal; 7). */
KV_API int KV_StartUpgrade(const char* url, const char* statusUrl, const char* auth, const char* path,
                           const char* deviceType, int reserved);
/* Stops the upgrade (within about a second), deletes any temporary file and frees the handle. */
KV_API int KV_StopUpgrade(int handle);
/* The upgrade's state (0 upgrading, or done when *progress is 100; 1 failed; 2 to 9 refusals by
 * the device: 7030, 7008, 7003, 35, 7032, 7029, 7028, any other) and progress 0 to 100. -1 for a
 * bad or free handle, and with last error 5 for a null pointer. */
KV_API int KV_UpgradeStatus(int handle, int* state, int* progress);

/* ---- Private streaming protocol ---- */

/* Conversion block that a host may pass with a playback URL ending in "/transcoding": seven
 * 32-bit words, carried to the device unchanged and not interpreted by the library. */
typedef struct TRANSCODE_PARAM {
    unsigned int dwParam[7];
} TRANSCODE_PARAM;
/* ---- Downloads, exports, uploads and imports ---- */

/* Starts a download of url (GET, with xml as the request body when not NULL) into fileName;
 * auth is the Base64 authorisation text or NULL. The answer must announce its length. A body
 * of 2 GiB or more is written in pieces of 1 GiB named "<base>_1.<ext>", "<base>_2.<ext>" ...
 * after the host's "<base>.<ext>"; a smaller one into fileName itself. Returns the handle (0 to
 * 63; poll it with KV_GetDownloadStatus, free it with KV_StopDownload), or -1. */
KV_API int KV_StartDownload(const char* url, const char* auth, const char* fileName, const char* xml);
/* The same with a kind: 5 converts the stream (a 40-byte stream head, then stream data) into
 * a file written by the conversion library; every other kind is a plain download. */
KV_API int KV_StartDownloadEx(const char* url, const char* auth, const char* fileName, int kind, const char* xml);
/* Stops a download (also a finished one) and frees its handle: 0, or -1 for a free handle. */
KV_API int KV_StopDownload(int handle);
/* state 0 while running and once finished (percent 100), 1 once failed or stopped. 0, or -1
 * for a free handle or a NULL pointer (error 5). */
KV_API int KV_GetDownloadStatus(int handle, int* state, int* percent);
/* Does nothing: always -1. */
KV_API int KV_Download(const char* url, const char* auth, const char* fileName, const char* xml, int kind);

/* Writes the device configuration (GET url) into filePath, ".xml" appended for an XML answer.
 * With "?security=1&iv=<32 hex>&key=<32 hex>" in the URL the body is decrypted first and the key
 * is not sent. 0 or -1. */
KV_API int KV_ExportDeviceConfig(const char* url, const char* auth, const char* filePath);
/* Writes a device file (POST url, xml as the body when not NULL) into filePath; type must lie in
 * -1 to 8; decrypt 1 lets an encrypted body be decrypted. 0 or -1. */
KV_API int KV_ExportFile(const char* url, const char* auth, const char* filePath, const char* xml, int type,
                         int decrypt);

/* Size of the buffer of KV_GetIpcImportErrorInfo. */
#define KV_IMPORT_ERROR_INFO_SIZE 102400
/* Size of the buffer of KV_GetUploadErrorInfo. */
#define KV_UPLOAD_ERROR_INFO_SIZE 10240

/* Sends filePath (below 2 GiB) to url with PUT on the caller's thread; contentType NULL takes it
 * from the extension. With the security parameters in the URL the file is sent encrypted and the
 * key is not sent. 0 when the device accepted it, else -1. reserved is not read. */
KV_API int KV_Upload(const char* url, const char* auth, const char* filePath, const char* contentType, int reserved);
/* KV_Upload with the content type from the extension. */
KV_API int KV_ImportDeviceConfig(const char* url, const char* auth, const char* filePath);
/* Copies the device's answer to the last upload or import body (KV_IMPORT_ERROR_INFO_SIZE bytes,
 * terminated) into out. 0, or -1 for NULL (error 5). */
KV_API int KV_GetIpcImportErrorInfo(char* out);

/* Starts sending filePath (unchanged, below 2 GiB) to url with PUT on a thread of its own;
 * statusUrl (NULL or empty for none) is asked once a second while it runs. Returns the handle
 * (0 to 63; free it with KV_StopAsynUpload), or -1. reserved is not read. */
KV_API int KV_StartAsynUpload(const char* url, const char* statusUrl, const char* auth, const char* filePath,
                              const char* contentType, int reserved);
/* Stops an upload (also a finished one) and frees its handle: 0, or -1 for a free handle. */
KV_API int KV_StopAsynUpload(int handle);
/* Copies the last answer text of any asynchronous upload (KV_UPLOAD_ERROR_INFO_SIZE bytes,
 * terminated) into out. 0, or -1 for a free handle or NULL out (error 5). */
KV_API int KV_GetUploadErrorInfo(int handle, char* out);

/* ---- Device logs, reports and device information ---------------------------------------- */

/* Writes a device log search result (an XML text whose CMSearchResult element holds the six
 * column titles and a matchList of searchMatchItem entries) to outPath: format 1 gives an HTML
 * table that spreadsheet programs open, any other value a fixed-width text file with CR LF line
 * ends and an entry-number column. Runs on the caller's thread. 0, or -1: error 5 for a NULL
 * text or path, 22 when the text does not parse, 23 for a missing element, 10 when the text
 * file cannot be opened, 11 when the HTML file cannot be opened or a file cannot be written
 * (a text file whose title line cannot be written is removed; otherwise the file keeps what
 * was written). */
KV_API int KV_ExportDeviceLog(const char* xmlText, const char* outPath, int format);
/* Writes a report table (an XML text whose KVTable element holds a tHead with the comma-
 * separated NameList and one title element per name, and a tBody of tDataItem rows) to outPath
 * as an HTML table that spreadsheet programs open, whatever format is. Errors as for
 * KV_ExportDeviceLog (a row that lacks a cell stops the export with 23). */
KV_API int KV_ExportReport(const char* xmlText, const char* outPath, int format);
/* Decrypts device information given as hexadecimal text (2 to 1024 digits of either case, a
 * whole number of 16-byte blocks) with the library's device-information key and writes the
 * plain text, up to its first zero byte, as Base64 into out, without a terminator. *length
 * (read, never written) is the number of plain-text bytes to encode, 0 for all of them; a
 * larger count is taken as all of them. out must hold 4 * ceil(k / 3) characters for k encoded
 * bytes (at most 684). 0, or -1 (no error code) for a NULL argument, a negative *length or a
 * text outside that form. */
KV_API int KV_SelfDecryptInfo(const char* hexText, char* out, int* length);

/* ---- Voice talk ------------------------------------------------------------------------------ */

/* Starts a two-way voice talk: asks the device to open the talk (PUT openUrl), opens the audio
 * channels on audioUrl (PUT to send captured audio, GET to receive the device's audio), and
 * starts capture and playback on the first readable sound card. auth is the Base64
 * authorisation text (NULL for none). audioType chooses the codec; with bitRate and sampleRate
 * both -1 the type fixes both, otherwise they are used as given and 0 takes the type's default.
 * playChannels and captureChannels: -1 for 1. Returns the handle 0 to 31, or -1 (last error 5
 * for a missing URL; the audio library's, the connection's or the device's code otherwise; no
 * code when all 32 talks are in use). A lost receive channel gives message 3 with the handle;
 * the talk then goes on sending until KV_StopVoiceTalk. */
KV_API int KV_StartVoiceTalk(const char* openUrl, const char* closeUrl, const char* audioUrl, const char* auth,
                             int audioType, int bitRate, int sampleRate, int playChannels, int captureChannels);
/* Stops capture, playback and both channels, asks the device to close the talk (PUT closeUrl,
 * waiting for its answer) and frees the handle. 0, or -1 for a bad or free handle. */
KV_API int KV_StopVoiceTalk(int handle);

/* ---- Alarm channel, alarm stream and fisheye listener ---- */

/* The records below keep the byte layout of the device's host records: packed, with every
 * offset fixed. A pointer takes 8 bytes at its offset, in room that was reserved there. */
#pragma pack(push, 1)

/* A rectangle in fractions of the picture: the device's thousandths times 0.001. */
typedef struct {
    float fX;
    float fY;
    float fWidth;
    float fHeight;
} KV_ALARM_RECT;

/* One picture of an alarm (92 bytes). pPicBuffer points at the picture's bytes inside the
 * message data that carries the record; NULL when dwPicLen is 0 or the entry is beyond the
 * picture count. The fields without a name of their own carry the device's values by position. */
typedef struct {
    unsigned int dwPicLen;      /* 0x00 picture length in bytes */
    unsigned char byPicType;    /* 0x04 */
    unsigned char byRes1[3];    /* 0x05 zero */
    unsigned int dwValue08;     /* 0x08 */
    unsigned char byData0C[32]; /* 0x0C */
    KV_ALARM_RECT struRect1;    /* 0x2C */
    KV_ALARM_RECT struRect2;    /* 0x3C */
    unsigned char* pPicBuffer;  /* 0x4C */
    unsigned char byRes2[8];    /* 0x54 zero */
} ALARM_PICTURE_ENTRY;

#define KV_ALARM_MAX_PICTURES 6

/* Alarm information (860 bytes), message KV_ALARM_INFO. The message data is this record
 * followed by the pictures of its first dwPicNum entries, back to back. */
typedef struct {
    unsigned int dwSize;                                    /* 0x000 always 860 */
    unsigned int dwAlarmType;                               /* 0x004 */
    unsigned char byData008[5];                             /* 0x008 */
    unsigned char byRes1[3];                                /* 0x00D zero */
    unsigned short wYear;                                   /* 0x010 time of the alarm: year */
    unsigned char byTime[8];                                /* 0x012 month, day, hour, minute, second, 3 device bytes */
    unsigned char byData01A[2];                             /* 0x01A */
    unsigned short wMilliSec;                               /* 0x01C milliseconds of the time */
    unsigned char byRes2[2];                                /* 0x01E zero */
    unsigned char byData020[5];                             /* 0x020 */
    unsigned char byRes3[35];                               /* 0x025 zero */
    KV_ALARM_RECT struRect;                                 /* 0x048 */
    unsigned char byData058[16];                            /* 0x058 */
    unsigned char byData068[16];                            /* 0x068 */
    unsigned int dwValue078;                                /* 0x078 */
    unsigned char byData07C[3];                             /* 0x07C */
    unsigned char byRes4;                                   /* 0x07F zero */
    unsigned short wValue080;                               /* 0x080 */
    unsigned short wValue082;                               /* 0x082 */
    unsigned char byValue084;                               /* 0x084 */
    unsigned char byRes5[3];                                /* 0x085 zero */
    unsigned char byData088[16];                            /* 0x088 */
    unsigned char byRes6[16];                               /* 0x098 zero */
    unsigned char byData0A8[48];                            /* 0x0A8 */
    unsigned char byData0D8[48];                            /* 0x0D8 */
    unsigned char byData108[2];                             /* 0x108 */
    unsigned char byRes7[38];                               /* 0x10A zero */
    unsigned int dwPicNum;                                  /* 0x130 picture count, 0 to 6 */
    ALARM_PICTURE_ENTRY struPicInfo[KV_ALARM_MAX_PICTURES]; /* 0x134 */
} ALARM_INFO_RECORD;

/* One lane of a traffic record (36 bytes). */
typedef struct {
    unsigned char byLane;       /* 0x00 */
    unsigned char byData01[3];  /* 0x01 */
    unsigned short wValue04[3]; /* 0x04, 0x06, 0x08 */
    unsigned char byData0A[4];  /* 0x0A */
    unsigned short wValue0E[3]; /* 0x0E, 0x10, 0x12 */
    unsigned char byData14[16]; /* 0x14 */
} TRAFFIC_LANE_ENTRY;

/* Traffic information (368 bytes), message KV_TRAFFIC_INFO. */
typedef struct {
    unsigned char byRes1[4];        /* 0x000 zero */
    unsigned char byData004[48];    /* 0x004 */
    unsigned char byRes2[48];       /* 0x034 zero */
    unsigned char byData064[4];     /* 0x064 */
    unsigned int dwValue068;        /* 0x068 */
    unsigned short wValue06C[7];    /* 0x06C */
    unsigned char byData07A[2];     /* 0x07A as the device sent them */
    unsigned int dwValue07C;        /* 0x07C */
    TRAFFIC_LANE_ENTRY struLane[6]; /* 0x080 */
    unsigned char byData158[24];    /* 0x158 */
} TRAFFIC_INFO_RECORD;

/* Traffic-light information (24 bytes), messages KV_LANE_LIGHT_INFO and
 * KV_DIRECTION_LIGHT_INFO: the device's bytes unchanged, in its byte order. */
typedef struct {
    unsigned char byData00[4]; /* 0x00 */
    unsigned char byData04[4]; /* 0x04 */
    unsigned char byData08[8]; /* 0x08 */
    unsigned char byValue10;   /* 0x10 */
    unsigned char byValue11;   /* 0x11 */
    unsigned char byValue12;   /* 0x12 */
    unsigned char byData13[4]; /* 0x13 */
    unsigned char byValue17;   /* 0x17 */
} TRAFFIC_LIGHT_RECORD;

/* Fisheye information (80 bytes), handed to the fisheye message callback. pData points at a
 * block of dwDataLen bytes: FISH_STREAM_SWITCH (info type 1, 68 bytes), FISH_VALUE_PAIR
 * (type 2, 8 bytes) or the current mode as an int (type 3, 4 bytes). */
typedef struct {
    unsigned int dwValue;    /* 0x00 the first value of the device's message */
    unsigned int dwInfoType; /* 0x04 1 stream switch, 2 value pair, 3 mode switch */
    unsigned int dwDataLen;  /* 0x08 68, 8 or 4 */
    void* pData;             /* 0x0C */
    unsigned char byRes[60]; /* 0x14 zero */
} FISH_INFO_RECORD;

/* Info type 1: a mobile client caused a stream switch. */
typedef struct {
    unsigned int dwSize;        /* 0x00 always 68 */
    unsigned char byStreamType; /* 0x04 current stream type of channel 5 */
    unsigned char byRes[63];    /* 0x05 zero */
} FISH_STREAM_SWITCH;

/* Info type 2: the device's two values in thousandths, times 0.001. */
typedef struct {
    float fValue1;
    float fValue2;
} FISH_VALUE_PAIR;

#pragma pack(pop)

/* The layouts are checked wherever the header is compiled, by a compiler that can. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define KV_LAYOUT_CHECK(cond, what) static_assert(cond, what)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KV_LAYOUT_CHECK(cond, what) _Static_assert(cond, what)
#else
/* Without a static assertion: an array type whose size is negative when cond is false. */
#define KV_LAYOUT_CAT2(a, b) a##b
#define KV_LAYOUT_CAT(a, b) KV_LAYOUT_CAT2(a, b)
#define KV_LAYOUT_CHECK(cond, what) typedef char KV_LAYOUT_CAT(kv_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif
KV_LAYOUT_CHECK(sizeof(KV_ALARM_RECT) == 16, "KV_ALARM_RECT size");
KV_LAYOUT_CHECK(offsetof(KV_ALARM_RECT, fX) == 0x00, "KV_ALARM_RECT.fX");
KV_LAYOUT_CHECK(offsetof(KV_ALARM_RECT, fY) == 0x04, "KV_ALARM_RECT.fY");
KV_LAYOUT_CHECK(offsetof(KV_ALARM_RECT, fWidth) == 0x08, "KV_ALARM_RECT.fWidth");
KV_LAYOUT_CHECK(offsetof(KV_ALARM_RECT, fHeight) == 0x0C, "KV_ALARM_RECT.fHeight");
KV_LAYOUT_CHECK(sizeof(ALARM_PICTURE_ENTRY) == 92, "ALARM_PICTURE_ENTRY size");
KV_LAYOUT_CHECK(offsetof(ALARM_PICTURE_ENTRY, dwPicLen) == 0x00, "ALARM_PICTURE_ENTRY.dwPicLen");
KV_LAYOUT_CHECK(offsetof(ALARM_PICTURE_ENTRY, byPicType) == 0x04, "ALARM_PICTURE_ENTRY.byPicType");
KV_LAYOUT_CHECK(offsetof(ALARM_PICTURE_ENTRY, byRes1) == 0x05, "ALARM_PICTURE_ENTRY.byRes1");
KV_LAYOUT_CHECK(offsetof(ALARM_PICTURE_ENTRY, dwValue08) == 0x08, "ALARM_PICTURE_ENTRY.dwValue08");
KV_LAYOUT_CHECK(offsetof(ALARM_PICTURE_ENTRY, byData0C) == 0x0C, "ALARM_PICTURE_ENTRY.byData0C");
KV_LAYOUT_CHECK(offsetof(ALARM_PICTURE_ENTRY, struRect1) == 0x2C, "ALARM_PICTURE_ENTRY.struRect1");
KV_LAYOUT_CHECK(offsetof(ALARM_PICTURE_ENTRY, struRect2) == 0x3C, "ALARM_PICTURE_ENTRY.struRect2");
KV_LAYOUT_CHECK(offsetof(ALARM_PICTURE_ENTRY, pPicBuffer) == 0x4C, "ALARM_PICTURE_ENTRY.pPicBuffer");
KV_LAYOUT_CHECK(offsetof(ALARM_PICTURE_ENTRY, byRes2) == 0x54, "ALARM_PICTURE_ENTRY.byRes2");
KV_LAYOUT_CHECK(sizeof(ALARM_INFO_RECORD) == 860, "ALARM_INFO_RECORD size");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, dwSize) == 0x00, "ALARM_INFO_RECORD.dwSize");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, dwAlarmType) == 0x04, "ALARM_INFO_RECORD.dwAlarmType");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byData008) == 0x08, "ALARM_INFO_RECORD.byData008");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byRes1) == 0x0D, "ALARM_INFO_RECORD.byRes1");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, wYear) == 0x10, "ALARM_INFO_RECORD.wYear");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byTime) == 0x12, "ALARM_INFO_RECORD.byTime");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byData01A) == 0x1A, "ALARM_INFO_RECORD.byData01A");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, wMilliSec) == 0x1C, "ALARM_INFO_RECORD.wMilliSec");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byRes2) == 0x1E, "ALARM_INFO_RECORD.byRes2");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byData020) == 0x20, "ALARM_INFO_RECORD.byData020");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byRes3) == 0x25, "ALARM_INFO_RECORD.byRes3");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, struRect) == 0x48, "ALARM_INFO_RECORD.struRect");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byData058) == 0x58, "ALARM_INFO_RECORD.byData058");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byData068) == 0x68, "ALARM_INFO_RECORD.byData068");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, dwValue078) == 0x78, "ALARM_INFO_RECORD.dwValue078");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byData07C) == 0x7C, "ALARM_INFO_RECORD.byData07C");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byRes4) == 0x7F, "ALARM_INFO_RECORD.byRes4");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, wValue080) == 0x80, "ALARM_INFO_RECORD.wValue080");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, wValue082) == 0x82, "ALARM_INFO_RECORD.wValue082");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byValue084) == 0x84, "ALARM_INFO_RECORD.byValue084");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byRes5) == 0x85, "ALARM_INFO_RECORD.byRes5");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byData088) == 0x88, "ALARM_INFO_RECORD.byData088");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byRes6) == 0x98, "ALARM_INFO_RECORD.byRes6");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byData0A8) == 0xA8, "ALARM_INFO_RECORD.byData0A8");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byData0D8) == 0xD8, "ALARM_INFO_RECORD.byData0D8");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byData108) == 0x108, "ALARM_INFO_RECORD.byData108");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, byRes7) == 0x10A, "ALARM_INFO_RECORD.byRes7");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, dwPicNum) == 0x130, "ALARM_INFO_RECORD.dwPicNum");
KV_LAYOUT_CHECK(offsetof(ALARM_INFO_RECORD, struPicInfo) == 0x134, "ALARM_INFO_RECORD.struPicInfo");
KV_LAYOUT_CHECK(sizeof(TRAFFIC_LANE_ENTRY) == 36, "TRAFFIC_LANE_ENTRY size");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LANE_ENTRY, byLane) == 0x00, "TRAFFIC_LANE_ENTRY.byLane");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LANE_ENTRY, byData01) == 0x01, "TRAFFIC_LANE_ENTRY.byData01");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LANE_ENTRY, wValue04) == 0x04, "TRAFFIC_LANE_ENTRY.wValue04");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LANE_ENTRY, byData0A) == 0x0A, "TRAFFIC_LANE_ENTRY.byData0A");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LANE_ENTRY, wValue0E) == 0x0E, "TRAFFIC_LANE_ENTRY.wValue0E");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LANE_ENTRY, byData14) == 0x14, "TRAFFIC_LANE_ENTRY.byData14");
KV_LAYOUT_CHECK(sizeof(TRAFFIC_INFO_RECORD) == 368, "TRAFFIC_INFO_RECORD size");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_INFO_RECORD, byRes1) == 0x00, "TRAFFIC_INFO_RECORD.byRes1");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_INFO_RECORD, byData004) == 0x04, "TRAFFIC_INFO_RECORD.byData004");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_INFO_RECORD, byRes2) == 0x34, "TRAFFIC_INFO_RECORD.byRes2");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_INFO_RECORD, byData064) == 0x64, "TRAFFIC_INFO_RECORD.byData064");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_INFO_RECORD, dwValue068) == 0x68, "TRAFFIC_INFO_RECORD.dwValue068");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_INFO_RECORD, wValue06C) == 0x6C, "TRAFFIC_INFO_RECORD.wValue06C");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_INFO_RECORD, byData07A) == 0x7A, "TRAFFIC_INFO_RECORD.byData07A");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_INFO_RECORD, dwValue07C) == 0x7C, "TRAFFIC_INFO_RECORD.dwValue07C");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_INFO_RECORD, struLane) == 0x80, "TRAFFIC_INFO_RECORD.struLane");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_INFO_RECORD, byData158) == 0x158, "TRAFFIC_INFO_RECORD.byData158");
KV_LAYOUT_CHECK(sizeof(TRAFFIC_LIGHT_RECORD) == 24, "TRAFFIC_LIGHT_RECORD size");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LIGHT_RECORD, byData00) == 0x00, "TRAFFIC_LIGHT_RECORD.byData00");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LIGHT_RECORD, byData04) == 0x04, "TRAFFIC_LIGHT_RECORD.byData04");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LIGHT_RECORD, byData08) == 0x08, "TRAFFIC_LIGHT_RECORD.byData08");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LIGHT_RECORD, byValue10) == 0x10, "TRAFFIC_LIGHT_RECORD.byValue10");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LIGHT_RECORD, byValue11) == 0x11, "TRAFFIC_LIGHT_RECORD.byValue11");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LIGHT_RECORD, byValue12) == 0x12, "TRAFFIC_LIGHT_RECORD.byValue12");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LIGHT_RECORD, byData13) == 0x13, "TRAFFIC_LIGHT_RECORD.byData13");
KV_LAYOUT_CHECK(offsetof(TRAFFIC_LIGHT_RECORD, byValue17) == 0x17, "TRAFFIC_LIGHT_RECORD.byValue17");
KV_LAYOUT_CHECK(sizeof(FISH_INFO_RECORD) == 80, "FISH_INFO_RECORD size");
KV_LAYOUT_CHECK(offsetof(FISH_INFO_RECORD, dwValue) == 0x00, "FISH_INFO_RECORD.dwValue");
KV_LAYOUT_CHECK(offsetof(FISH_INFO_RECORD, dwInfoType) == 0x04, "FISH_INFO_RECORD.dwInfoType");
KV_LAYOUT_CHECK(offsetof(FISH_INFO_RECORD, dwDataLen) == 0x08, "FISH_INFO_RECORD.dwDataLen");
KV_LAYOUT_CHECK(offsetof(FISH_INFO_RECORD, pData) == 0x0C, "FISH_INFO_RECORD.pData");
KV_LAYOUT_CHECK(offsetof(FISH_INFO_RECORD, byRes) == 0x14, "FISH_INFO_RECORD.byRes");
KV_LAYOUT_CHECK(sizeof(FISH_STREAM_SWITCH) == 68, "FISH_STREAM_SWITCH size");
KV_LAYOUT_CHECK(offsetof(FISH_STREAM_SWITCH, dwSize) == 0x00, "FISH_STREAM_SWITCH.dwSize");
KV_LAYOUT_CHECK(offsetof(FISH_STREAM_SWITCH, byStreamType) == 0x04, "FISH_STREAM_SWITCH.byStreamType");
KV_LAYOUT_CHECK(offsetof(FISH_STREAM_SWITCH, byRes) == 0x05, "FISH_STREAM_SWITCH.byRes");
KV_LAYOUT_CHECK(sizeof(FISH_VALUE_PAIR) == 8, "FISH_VALUE_PAIR size");
KV_LAYOUT_CHECK(offsetof(FISH_VALUE_PAIR, fValue1) == 0x00, "FISH_VALUE_PAIR.fValue1");
KV_LAYOUT_CHECK(offsetof(FISH_VALUE_PAIR, fValue2) == 0x04, "FISH_VALUE_PAIR.fValue2");
#undef KV_LAYOUT_CHECK
#undef KV_LAYOUT_CAT
#undef KV_LAYOUT_CAT2

/* DVR message commands. 4, 170, 171, 990 and 991 arrive on the channel's receive thread,
 * 5 and 6 on its reconnect thread. */
#define KV_ALARM_CHAN_EXCEPTION 4   /* the channel was lost; reconnection begins */
#define KV_ALARM_CHAN_RECONNECTED 5 /* a reconnection attempt succeeded */
#define KV_ALARM_CHAN_FORBIDDEN 6   /* a reconnection was refused with 403; it ends */
#define KV_ALARM_INFO 170           /* ALARM_INFO_RECORD and its pictures */
#define KV_TRAFFIC_INFO 171         /* TRAFFIC_INFO_RECORD */
#define KV_LANE_LIGHT_INFO 990      /* TRAFFIC_LIGHT_RECORD */
#define KV_DIRECTION_LIGHT_INFO 991 /* TRAFFIC_LIGHT_RECORD */

/* The DVR message callback: command, channel handle, message data (NULL for 4, 5 and 6) and
 * its length. The data is valid only during the call. The result is ignored. */
typedef int(KV_CALLBACK* DVR_MESSAGE_CALLBACK)(int command, int handle, char* data, int length);
/* The fisheye message callback: kind (always 2), listener handle, the record and its length
 * (80). Record and data block are valid only during the call. The result is ignored. */
typedef int(KV_CALLBACK* FISH_MSG_CALLBACK)(int kind, int handle, FISH_INFO_RECORD* record, int length);
/* The alarm-stream data callback: the bytes as they arrived (a zero byte follows them, not
 * counted in length) and the user value given to KV_StartAlarmTrans. Valid only during the
 * call. The result is ignored. */
typedef int(KV_CALLBACK* ALARM_TRANS_CALLBACK)(char* data, int length, void* user);

/* Stores the DVR message callback of every alarm channel (NULL drops the messages). Always 1. */
KV_API int KV_SetDVRMessageCallBack(DVR_MESSAGE_CALLBACK callback);
/* Opens an alarm channel with a PUT of the optional XML body to url: a handle 0 to 31, or -1
 * (NULL url: error 5; a refusal: the device's status code or the HTTP status). A lost channel
 * is reopened every 15 s (messages 4, 5, 6). */
KV_API int KV_StartAlarmChan(const char* url, const char* auth, const char* xml);
/* Stops an alarm channel and frees its handle: 0, or -1 for a handle that is not in use. */
KV_API int KV_StopAlarmChan(int handle);

/* Opens an alarm stream with a GET of url and hands every piece of the answer body to
 * callback: a handle 0 to 31, or -1 (NULL url or auth: error 5; a refusal: the HTTP status).
 * reserved is not used. A lost stream is reopened every 15 s until it is stopped. */
KV_API int KV_StartAlarmTrans(const char* url, const char* auth, const char* reserved, ALARM_TRANS_CALLBACK callback,
                              void* user);
/* Stops an alarm stream and frees its handle: 0, or -1 for a handle that is not in use. */
KV_API int KV_StopAlarmTrans(int handle);

/* Stores the fisheye message callback of every listener (NULL drops the records). Always 0. */
KV_API int KV_SetFishMsgCallBack(FISH_MSG_CALLBACK callback);
/* Opens a fisheye listener with a GET of url: a handle 0 to 31, or -1 (NULL url: error 5;
 * NULL auth: -1 without a code; a refusal: the device's status code or the HTTP status). */
KV_API int KV_StartFishListener(const char* url, const char* auth, const char* xml);
/* Stops a fisheye listener and frees its handle: 0, or -1 for a handle that is not in use. */
KV_API int KV_StopFishListener(int handle);

/* The three stop calls may be made from inside their own channel's callback: they do not wait
 * there; the channel ends and frees its handle when the callback has returned. */
/* ---- Live view and playback ---------------------------------------------------------------- */

/* Transport types (transType of KV_Play and KV_ReversePlay). KV_PRT_SHTTP, or a URL holding
 * "sdk/play" whatever transType is, selects the private streaming protocol; otherwise the
 * stream goes over RTSP and transType is the RTSP transfer mode: 0, 1, 3 and 4 as below, any
 * other value 2. */
#define KV_PRT_SHTTP 2013         /* the private streaming protocol over one HTTP connection */
#define KV_RTSP_MODE_TCP 0        /* RTP interleaved in the RTSP connection */
#define KV_RTSP_MODE_TCP_FRAMED 1 /* RTP interleaved, reassembled as a byte stream of frames */
#define KV_RTSP_MODE_UDP 2        /* RTP over UDP */
#define KV_RTSP_MODE_UDP_SSRC 3   /* RTP over UDP, only packets of the announced SSRCs */
#define KV_RTSP_MODE_TCP_ALT 4    /* as KV_RTSP_MODE_TCP with the bundled transport */

/* Record target types (type of KV_StartSave): the container the conversion library writes,
 * without re-encoding, starting at a key frame. The bundled converter writes MPEG-TS for
 * KV_RECORD_TS, the elementary stream (Annex B) for KV_RECORD_RAW, and MP4 for every other type
 * from 0 to 15. */
#define KV_RECORD_PS 0
#define KV_RECORD_TS 1
#define KV_RECORD_MP4 2
#define KV_RECORD_AVI 3
#define KV_RECORD_RAW 4

/* Decode engine choice for KV_Play: enable (low byte non-zero selects engine), the engine
 * number, and option (1 turns the super-resolution flag off). */
typedef struct DECODE_ENGINE_PARAM {
    int enable;
    int engine;
    int option;
} DECODE_ENGINE_PARAM;

/* The on-screen-display time of the current picture. */
typedef struct OSD_TIME {
    int year, month, day, hour, minute, second;
} OSD_TIME;

/* Picture types of the display callback. */
#define KV_DISPLAY_RAW 0  /* a frame without a picture (data that does not decode), as received */
#define KV_DISPLAY_I420 1 /* a decoded picture in I420 (YUV 4:2:0 planar) */

/* Host callbacks of a stream, called on the decoder's threads with the stream handle first.
 *
 * The display callback gets every picture the stream shows: handle, buf and size (the bytes),
 * width and height (the decoded picture's size, or the stream head's for KV_DISPLAY_RAW),
 * stamp (the picture's time stamp in milliseconds), type (KV_DISPLAY_*) and the user value of
 * KV_SetDisplayCallBack. For KV_DISPLAY_I420, buf holds the Y plane (width x height bytes),
 * then the U plane and the V plane ((width + 1) / 2 x (height + 1) / 2 bytes each), rows
 * without padding. buf is valid only during the call; the callback must return quickly. */
typedef void(KV_CALLBACK* KV_DISPLAY_CALLBACK)(int handle, char* buf, int size, int width, int height, int stamp,
                                               int type, void* user);
/* The draw callback (KV_RigisterDrawFun) runs after each picture is shown: handle, dc (the
 * decoding library's drawing context: the stream's window with the bundled decoder) and the user
 * value. */
typedef void(KV_CALLBACK* KV_DRAW_CALLBACK)(int handle, void* dc, void* user);
/* The additional-data callback (KV_RegAdditionFun) runs for each shown frame: handle, data (the
 * decoding library's record; with the bundled decoder five fields: int type as registered, int
 * length, const unsigned char* bytes of the frame, unsigned int time stamp in milliseconds,
 * unsigned int reserved; valid only during the call) and the user value. */
typedef void(KV_CALLBACK* KV_ADDITION_CALLBACK)(int handle, const void* data, void* user);

/* Opens a live view, playback (times "20170920T083000Z", NULL or "" for none) or unknown-kind
 * stream: the handle 0 to 511, or -1. hWnd may be NULL (pictures only through the display
 * callback). mode 0 normal, 1 fisheye; transcode, engine may be NULL; syncGroup 0..3 or -1. */
KV_API int KV_Play(const char* url, const char* auth, int transType, void* hWnd, const char* startTime,
                   const char* endTime, int mode, const TRANSCODE_PARAM* transcode, const DECODE_ENGINE_PARAM* engine,
                   int syncGroup);
/* Opens a reverse playback: the handle, or -1. */
KV_API int KV_ReversePlay(const char* url, const char* auth, int transType, void* hWnd, const char* startTime,
                          const char* endTime);
/* Stops the stream and frees its handle. -1 with error 5 for a bad handle. */
KV_API int KV_Stop(int handle);
/* Playback control: 0, or -1 (5 bad handle, 6 not started or reconnecting, 9 not supported). */
KV_API int KV_Pause(int handle);
KV_API int KV_Resume(int handle);
KV_API int KV_Fast(int handle);
KV_API int KV_Slow(int handle);
KV_API int KV_FrameForward(int handle);
KV_API int KV_ChangeRange(int handle, const char* startTime, const char* endTime);
KV_API int KV_RefreshPlay(int handle);
/* The playback speed (1.0 after KV_Play, -1.0 after KV_ReversePlay); 0.0 for a bad handle. */
KV_API float KV_GetScale(int handle);
KV_API int KV_ResetPlayWnd(int handle, void* hWnd);
KV_API int KV_GetPlayedTime(int handle);
KV_API int KV_GetOSDTime(int handle, OSD_TIME* time);
KV_API int KV_OpenSound(int handle);
KV_API int KV_CloseSound(void);
KV_API int KV_SetVolume(int handle, unsigned short volume);
KV_API unsigned short KV_GetVolume(int handle);
KV_API int KV_SetDisplayRegion(int handle, int a, int b, int c, int d);
KV_API int KV_GetPictureSize(int handle, int* width, int* height);
/* Display buffer count of later live decoder openings: 0 becomes 1, above 50 (or negative)
 * becomes 50. Always 0. */
KV_API int KV_SetDisplayBuf(int count);
KV_API int KV_SetDisplayCallBack(int handle, KV_DISPLAY_CALLBACK callback, void* user);
KV_API int KV_RigisterDrawFun(int handle, KV_DRAW_CALLBACK callback, void* user);
KV_API int KV_RegAdditionFun(int handle, int type, KV_ADDITION_CALLBACK callback, void* user);
KV_API int KV_EnableIVS(int handle, int type, int value);
KV_API int KV_RenderPrivateDataEx(int handle, int type, int subType, int value);
KV_API int KV_SetOverlayPriInfoFlag(int handle, int type, int value);
KV_API int KV_SR_Rotate(int handle, int value);
/* Recording: KV_StartSave writes the stream into file through the conversion library, in the
 * container of a KV_RECORD_* type: 0, or -1 (5 bad handle or NULL file; 6 already recording or
 * reconnecting; 3 the conversion library did not load; 181 the recording could not start).
 * Every file begins at a key picture, with the parameter sets it needs, so its first seconds
 * may be shorter than the time recorded. A reconnect keeps the recording going into the same
 * file. KV_SwitchFile finishes the file and goes on in a new one (6 not recording; 182 the
 * switch failed). KV_StopSave finishes the file (6 not recording); when no key picture came
 * since the file began there is nothing to play, the file is not kept, and KV_StopSave answers
 * -1 with error 11 (KV_ERROR_WRITE_FILE) once the recording has ended; a switched-from or
 * stopped (KV_Stop) file without pictures is likewise not kept. KV_GetRecordFileSize counts
 * the bytes written, stream head included.
 * Snapshots: KV_JPEGCapture and KV_BMPCapture write the current decoded picture into file (5
 * NULL file; the decoding library's code while there is no picture; 10 or 11 for the file). */
KV_API int KV_StartSave(int handle, const char* file, int type);
KV_API int KV_SwitchFile(int handle, const char* file);
KV_API int KV_StopSave(int handle);
KV_API unsigned int KV_GetRecordFileSize(int handle);
KV_API int KV_JPEGCapture(int handle, const char* file);
KV_API int KV_BMPCapture(int handle, const char* file);

/* ---- Fisheye views of a play stream --------------------------------------------------------- */

/* A stream opened by KV_Play with mode 1 decodes a fisheye picture with correction switched on;
 * up to nine corrected sub-views of it (window indexes 0 to 8) are each drawn into a window of
 * their own. A window index outside 0 to 8 fails like a free one, without touching the decoder.
 * Results: 0, or -1 (5 bad handle; other codes as stated, or the decoding library's).
 * The views, the draw type and the draw callbacks come back by themselves after a reconnect;
 * after KV_Pause and KV_Resume of a live stream the host opens its views again. */

/* The decoding library's view parameter record (104 bytes): the host fills it, the library reads
 * it. Word 0 is an update mask; words 2, 3, 8 and 9 are the view; word 10 a colour, used when its
 * top byte is non-zero. The other words belong to the library. */
typedef struct KV_FEC_PARAM {
    unsigned int dwWord[26];
} KV_FEC_PARAM;

/* A point of KV_FEC_PTZ2WindowEx (8 bytes), passed to the decoding library by value. */
typedef struct KV_FEC_POINT {
    int x;
    int y;
} KV_FEC_POINT;

/* Draw callback of one sub-view, called by the decoding library itself on its render thread
 * with its sub-port, its drawing context (the sub-view's window here) and the user value. */
typedef void(KV_CALLBACK* KV_FEC_DRAW_CALLBACK)(int subPort, void* dc, void* user);

/* Opens a sub-view in hWnd with the view in param and the decoding library's placement and
 * correction types: its window index 0 to 8, or -1 (NULL param or all nine in use: no code;
 * 6 not started or reconnecting; the library's code when it refuses the view or the window). */
KV_API int KV_FEC_Play(int handle, void* hWnd, KV_FEC_PARAM* param, int placeType, int correctType);
/* The window index of the pan-tilt-zoom view at the point x, y of the main picture into *window
 * (NULL: -1 without a code); -1 when no open view is there. */
KV_API int KV_FEC_IsInFinshDraw(int handle, int x, int y, int* window);
/* Makes the view the current pan-tilt-zoom view. */
KV_API int KV_FEC_SetFinshDraw(int handle, int window);
/* Fills param with the view's parameters (NULL: -1 without a code). */
KV_API int KV_FEC_GetParam(int handle, int window, KV_FEC_PARAM* param);
/* Sets the view's parameters and keeps words 2, 3, 8 and 9 for a reconnect (NULL: -1 without a
 * code). */
KV_API int KV_FEC_UpDateParam(int handle, int window, KV_FEC_PARAM* param);
/* Runs the decoding library's scan of the view with the four values unchanged; b and c must not
 * be 0 (-1 without a code). The library leaves no code when it refuses. */
KV_API int KV_FEC_TestScan(int handle, int window, int a, int b, int c, int d);
/* Points one view from another: the three points (copied; what the library writes into the
 * copies is not handed back) and the values a (not 0) and b go to the decoding library.
 * -1 without a code for a NULL point, a equal to 0 or a bad index; the library leaves no code
 * when it refuses. */
KV_API int KV_FEC_PTZ2WindowEx(int handle, int window1, int window2, const KV_FEC_POINT* point1,
                               const KV_FEC_POINT* point2, const KV_FEC_POINT* point3, int a, int b);
/* Writes a picture of the view into file, of the decoding library's picture kind (the handle is
 * the second argument). -1 with error 5 for a NULL file or a bad index. */
KV_API int KV_FEC_CapturePIC(int kind, int handle, int window, const char* file);
/* Sets the outline draw type of the pan-tilt-zoom views; it is kept for reconnects only when the
 * library took it. -1 without a code while no decoder port is open. */
KV_API int KV_FEC_SetDrawType(int handle, int type);
/* Hands callback and user (neither NULL: else error 5) to the decoding library for the view;
 * they are kept for a reconnect. */
KV_API int KV_FECRigisterDrawFun(int handle, int window, KV_FEC_DRAW_CALLBACK callback, void* user);

#ifdef __cplusplus
}
#endif

#endif /* KORVANTIS_H */
