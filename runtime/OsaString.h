// Byte-wise text helpers of the runtime. Letter case is folded for the 26 ASCII letters
// only, never through the locale.
#pragma once

int OSA_StrCaseCmp(const char* a, const char* b);
int OSA_StrNCaseCmp(const char* a, const char* b, int n);
char* OSA_StrChr(const char* s, int c);
char* OSA_StrStr(const char* s, const char* sub);
char* OSA_StrCaseStr(const char* s, const char* sub);

// ASCII-only case folding, shared by every case-insensitive comparison of the library.
inline int OSA_AsciiUpper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
inline int OSA_AsciiLower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// 0-15 for a hexadecimal digit of either case, -1 for any other byte.
inline int OSA_HexDigitValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = OSA_AsciiLower(c);
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}
