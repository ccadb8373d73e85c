// The SDK error codes and the process-wide error state: the last error and the HTTP error
// text. Every layer above the runtime reports its failures through these functions.
#pragma once

// The codes themselves are the public header's (enum KV_ERROR_CODE), so host and library
// cannot disagree; KvErrors.cpp checks them against the library's table.
#include "Korvantis.h"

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
