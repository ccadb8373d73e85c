// The SDK error codes and the process-wide error state: the last error and the HTTP error
// text. Every layer above the runtime reports its failures through these functions.
#pragma once

enum KV_ERROR_CODE {
    KV_ERROR_NONE = 0,
    KV_ERROR_LOAD_LIB_FAILED = 1,
    KV_ERROR_LOAD_DECODE_LIB_FAILED = 2,
    KV_ERROR_LOAD_CONVERT_LIB_FAILED = 3,
    KV_ERROR_PARAMETER = 5,
    KV_ERROR_ORDER = 6,
    KV_ERROR_RESOURCE = 7,
    KV_ERROR_NOT_SUPPORT = 9,
    KV_ERROR_OPEN_FILE = 10,
    KV_ERROR_WRITE_FILE = 11,
    KV_ERROR_READ_FILE = 12,
    KV_ERROR_INIT_RUNTIME = 13,
    KV_ERROR_SOUND_BUSY = 14,
    KV_ERROR_CREATE_SOCKET = 15,
    KV_ERROR_NETWORK_CONNECT = 16,
    KV_ERROR_NETWORK_SEND_ERROR = 17,
    KV_ERROR_NETWORK_RECV_ERROR = 18,
    KV_ERROR_NETWORK_SEND_TIMEOUT = 19,
    KV_ERROR_RESOLVE_ADDRESS = 21,
    KV_ERROR_XML_PARSE = 22,
    KV_ERROR_XML_NODE_MISSING = 23,
    KV_ERROR_URL = 25,
    KV_ERROR_TRANS_FUNC_MISSING = 26,
    KV_ERROR_DECODE_FUNC_MISSING = 27,
    KV_ERROR_DISK_SPACE = 33,
    KV_ERROR_TRANS_INIT = 50,
    KV_ERROR_DECODE_UNKNOWN = 99,
    KV_ERROR_DECODE_BASE = 100,
    KV_ERROR_RECORD_HEAD = 181,
    KV_ERROR_RECORD_SWITCH = 182,
    KV_ERROR_AUDIO = 600,
};

// Size of the HTTP error text, terminator included.
constexpr int KV_HTTP_ERROR_INFO_SIZE = 102400;

void SetSDKLastError(int code);
int GetSDKLastError();
// Stores a stream-transport library code: 5..12 become 52..59, 13 becomes 51, others stay.
void SetSDKLastErrorFromTrans(int transError);
// Replaces the HTTP error text (at most 102399 bytes are kept; NULL empties it).
void SetHTTPLastError(const char* text);
// Copies min(strlen, length) bytes of the HTTP error text, without a terminator.
int GetHTTPLastError(char* buffer, int length);

// The library's diagnostic trace: accepts a format and its arguments, produces no output.
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
