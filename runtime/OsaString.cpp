/*
 * Compares and searches byte strings, with letter case folded for ASCII only. Both comparisons
 * fold to upper case and give the difference of the first unequal bytes. The case-blind search
 * finds its first byte itself and leaves the remainder to the bounded comparison.
 */
#include "runtime/OsaString.h"

#include <cstring>

int OSA_StrCaseCmp(const char* a, const char* b)
{
    // Null sorts before any text, and two nulls are equal.
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    for (;; ++a, ++b) {
        int ca = OSA_AsciiUpper(static_cast<unsigned char>(*a));
        int cb = OSA_AsciiUpper(static_cast<unsigned char>(*b));
        if (ca != cb)
            return ca - cb;
        if (ca == 0)
            return 0;
    }
}

int OSA_StrNCaseCmp(const char* a, const char* b, int n)
{
    if (n <= 0)
        return 0;
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    for (int i = 0; i < n; ++i) {
        int ca = OSA_AsciiUpper(static_cast<unsigned char>(a[i]));
        int cb = OSA_AsciiUpper(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca - cb;
        if (ca == 0)
            return 0;
    }
    return 0;
}

char* OSA_StrChr(const char* s, int c)
{
    // Unlike strchr, a search for the terminator finds nothing.
    if (!s || c == 0)
        return nullptr;
    return const_cast<char*>(std::strchr(s, c));
}

char* OSA_StrStr(const char* s, const char* sub)
{
    if (!s || !sub)
        return nullptr;
    return const_cast<char*>(std::strstr(s, sub));
}

char* OSA_StrCaseStr(const char* s, const char* sub)
{
    if (!s || !sub)
        return nullptr;
    if (*sub == '\0')
        return const_cast<char*>(s);
    const int first = OSA_AsciiLower(static_cast<unsigned char>(*sub));
    const char* rest = sub + 1;
    const int restLen = static_cast<int>(std::strlen(rest));
    for (; *s; ++s) {
        // For a one-letter sub restLen is 0, so the comparison gives 0 and the first byte alone
        // decides.
        if (OSA_AsciiLower(static_cast<unsigned char>(*s)) == first && OSA_StrNCaseCmp(s + 1, rest, restLen) == 0)
            return const_cast<char*>(s);
    }
    return nullptr;
}
