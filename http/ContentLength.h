// The one reader of "Content-Length" values in answers. A value is decimal digits with
// optional blanks around them; a sign, any other character, an empty value or a number beyond
// 2^63 - 1 is not a length, and callers treat it like a missing header.
#pragma once

#include <cstdint>

class CHttpclient;

// true with *length set when text is a valid length; false (length untouched) otherwise.
bool ReadContentLength(const char* text, int64_t* length);

// The length of the last answer head of client: true with *length set when the head has a
// valid "Content-Length" (any letter case) and the body is not chunked (a chunked body has no
// length of its own, whatever the head says).
bool GetContentLength(const CHttpclient& client, int64_t* length);
