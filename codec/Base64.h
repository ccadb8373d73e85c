// Base64 in two variants, both over the standard alphabet "A-Z a-z 0-9 + /" with "=" as pad.
//
// The plain pair serves short texts (authorisation texts, stream keys, tokens): the encoder
// returns a new NUL-terminated text, the decoder drops every character outside the alphabet.
// The line pair serves file content: the encoder breaks its output with CR LF after every
// 80 characters, the decoder skips CR and LF at the start of a group and ends its output with
// a NUL.
//
// Every decoder is told the capacity of its output and refuses (writing nothing) a text that
// would decode to more; the line encoder is told the capacity of its output as well.
#pragma once

#include <cstddef>

// Encodes len bytes of data (len 0: data is a NUL-terminated text and its length is taken).
// Returns a text allocated with malloc(), which the caller releases with free(); NULL when data
// is NULL, the size overflows or the allocation fails. No line breaks.
char* Base64Encode(size_t len, const void* data);

// Decodes text into out, which has room for outSize bytes. Characters outside the alphabet are
// dropped, a short last group is filled with "A". Returns the number of bytes written (no
// terminator); 0 when text or out is NULL, text is empty, or the result would not fit (then
// nothing is written). Base64DecodeMaxSize(strlen(text)) bytes always suffice.
size_t Base64Decode(unsigned char* out, size_t outSize, const char* text);

// Encodes len bytes of in into out, which has room for outSize characters, with CR LF after
// every 80 characters (also after a full last line). No NUL is written. Returns the number of
// characters written; -1 when in or out is NULL, len is 0, or out is too small (then nothing
// is written). Base64EncodeLinesSize(len) gives the exact size.
ptrdiff_t Base64EncodeLines(const unsigned char* in, size_t len, char* out, size_t outSize);

// Decodes inLen characters of in into out, which has room for outSize bytes, and writes a NUL
// after the output. CR or LF at the start of a group is skipped; other characters outside the
// alphabet, "=" included, count as 0; "=" in the third or fourth place ends the group. A last
// group cut short by inLen reads its missing places as "=". Returns the number of bytes before
// the NUL; -1 when in or out is NULL, inLen is 0, or the output and its NUL would not fit (then
// nothing is written). Base64DecodeLinesMaxSize(inLen) bytes always suffice.
ptrdiff_t Base64DecodeLines(const char* in, unsigned char* out, size_t inLen, size_t outSize);

// Sizes for callers that allocate: 0 means the size does not fit in size_t.
// Plain decoder output bound for a text of textLen characters: 3 * ceil(textLen / 4).
size_t Base64DecodeMaxSize(size_t textLen);
// Exact line encoder output: 4 * ceil(len / 3) + 2 * floor(floor(len / 3) / 20).
size_t Base64EncodeLinesSize(size_t len);
// Line decoder output bound, NUL included: 3 * ceil(inLen / 4) + 1.
size_t Base64DecodeLinesMaxSize(size_t inLen);
