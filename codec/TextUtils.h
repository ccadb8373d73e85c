// Small text and URL helpers shared by the streams, downloads, exports and uploads.
#pragma once

#include <cstdint>
#include <string>

// Lower-cases A-Z of a NUL-terminated text in place and returns it; NULL gives NULL.
char* StrToLower(char* text);

// Text from a device for the local text files. The local encoding is UTF-8, so valid UTF-8
// passes through unchanged and every invalid sequence becomes '?'. NULL gives "".
std::string UTF8ToANSI(const char* utf8);

// 1 when the bytes available to the caller on the volume of the folder rootDir are strictly
// more than limit, else 0. Writes its figures (and failures) to standard error.
int GetLocalDiskFreeSpace(const char* rootDir, int64_t limit);

// The folder whose volume receives a file: its directory part, "." for a bare name, "/" for a
// file in the root. For GetLocalDiskFreeSpace.
std::string FolderOfFile(const char* path);

// Dotted IPv4 text to an address whose bytes in memory are the four numbers in text order;
// 0 on any error. Text after the fourth number is ignored.
uint32_t IPv4StrToAddr(const char* text);

// 0-15 for 0-9, A-F, a-f; 0 for anything else.
int HexCharToValue(char c);

// Reads the security parameters that the host appends to a device URL, in this order:
// "?security=" and a number, "&iv=" and 32 hex digits, "&key=" and 32 hex digits.
// - Unless all three are present, *outUrl = url and nothing else is touched.
// - When all three are present, *outUrl = url cut before "&key=", so the key never reaches
//   the device.
// - When they are also in that order, *security receives the number; when it is 1 and both
//   key and iv have 32 hex digits, key and iv (16 bytes each) are filled.
// Returns true exactly when key and iv were filled.
bool ParseSecurityURL(const char* url, int* security, unsigned char key[16], unsigned char iv[16], std::string* outUrl);
