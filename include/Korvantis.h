/* Korvantis: the public interface of libKorvantis.so. C-compatible. */
#ifndef KORVANTIS_H
#define KORVANTIS_H

#if defined(_WIN32)
#define KV_API __declspec(dllexport)
#define KV_CALLBACK __stdcall
#else
#define KV_API __attribute__((visibility("default")))
#define KV_CALLBACK
#endif

#ifdef __cplusplus
extern "C" {
#endif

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

/* ---- Messages ---- */

/* The message handler receives the handle of the stream or voice talk session concerned and a
 * code: 0 a playback stream lost its connection; 1 a live stream lost its connection and is
 * reconnecting; 2 a playback stream has finished; 3 a voice talk channel was lost; 7 an
 * encrypted stream has no usable key. */
/* Called on one of up to 16 library worker threads, possibly concurrently. */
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
KV_API int KV_SendHttpSynRequest(int method, const char* url, const char* auth, const char* body,
                                 int timeoutMs, char* result);
/* Starts the same request on a thread of its own; the result reaches the HTTP request
 * callback. Returns the handle (free it with KV_StopHttpRequest), or -1. */
KV_API int KV_SubmitHttpRequest(int method, const char* url, const char* auth, const char* body,
                                int timeoutMs);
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

/* Message code of a voice talk whose receive channel was lost. */
#define KV_MSG_VOICETALK_EXCEPTION 3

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

/* ---- Live view and playback ---------------------------------------------------------------- */

/* Message codes of play streams (see MSG_HANDLER). */
#define KV_MSG_PLAYBACK_EXCEPTION 0
#define KV_MSG_PREVIEW_RECONNECT 1
#define KV_MSG_PLAYBACK_FINISH 2
#define KV_MSG_NEED_SECRET_KEY 7

/* Transport type that selects the private streaming protocol; other values are the RTSP
 * transfer mode. A URL with "sdk/play" always selects the private protocol. */
#define KV_PRT_SHTTP 2013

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

/* Host callbacks of a stream, called on the decoder's threads with the stream handle first. */
typedef void(KV_CALLBACK* KV_DISPLAY_CALLBACK)(int handle, char* buf, int size, int width, int height, int stamp,
                                              int type, void* user);
typedef void(KV_CALLBACK* KV_DRAW_CALLBACK)(int handle, void* dc, void* user);
typedef void(KV_CALLBACK* KV_ADDITION_CALLBACK)(int handle, const void* data, void* user);

/* Opens a live view, playback (times "20170920T083000Z", NULL or "" for none) or unknown-kind
 * stream: the handle 0 to 511, or -1. hWnd may be NULL (pictures only through the display
 * callback). mode 0 normal, 1 fisheye; transcode, engine may be NULL; syncGroup 0..3 or -1. */
KV_API int KV_Play(const char* url, const char* auth, int transType, void* hWnd, const char* startTime,
                   const char* endTime, int mode, const TRANSCODE_PARAM* transcode,
                   const DECODE_ENGINE_PARAM* engine, int syncGroup);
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
/* Recording and capture: not available yet; -1 with error 9 on a valid handle. */
KV_API int KV_StartSave(int handle, const char* file, int type);
KV_API int KV_SwitchFile(int handle, const char* file);
KV_API int KV_StopSave(int handle);
KV_API unsigned int KV_GetRecordFileSize(int handle);
KV_API int KV_JPEGCapture(int handle, const char* file);
KV_API int KV_BMPCapture(int handle, const char* file);

#ifdef __cplusplus
}
#endif

#endif /* KORVANTIS_H */
