// Text and URL helpers.
#include "codec/TextUtils.h"

#include "codec/TextUtilsTestHooks.h"
#include "runtime/OsaDisk.h"
#include "runtime/OsaString.h"

#include <atomic>

#include <cstdio>
#include <cstring>

char* StrToLower(char* text)
{
    if (text == nullptr)
        return nullptr;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    }
    return text;
}

namespace {

inline bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 character at p, or 0 with *consumed set to the length of
// the longest ill-formed prefix (at least 1), which is then replaced by one '?'.
size_t Utf8Sequence(const unsigned char* p, size_t* consumed)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (InRange(c, 0xC2, 0xDF)) {
        len = 2;
    } else if (InRange(c, 0xE0, 0xEF)) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (InRange(c, 0xF0, 0xF4)) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90; // no overlong forms
        else if (c == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        *consumed = 1;
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        const bool ok = i == 1 ? InRange(p[i], lo, hi) : InRange(p[i], 0x80, 0xBF);
        if (!ok) { // also stops at the terminating NUL
            *consumed = i;
            return 0;
        }
    }
    return len;
}

} // namespace

std::string UTF8ToANSI(const char* utf8)
{
    std::string out;
    if (utf8 == nullptr)
        return out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
    out.reserve(strlen(utf8));
    while (*p != 0) {
        size_t consumed = 0;
        const size_t len = Utf8Sequence(p, &consumed);
        if (len != 0) {
            out.append(reinterpret_cast<const char*>(p), len);
            p += len;
        } else {
            out.push_back('?');
            p += consumed;
        }
    }
    return out;
}

namespace {

std::atomic<KvDiskFreeSource> g_diskFreeSource{nullptr};

// The free bytes for the figures line and the decision, printing the failure line.
int64_t QueryFreeBytes(const char* rootDir, bool* ok)
{
    uint64_t bytes = 0;
    int err = 0;
    const KvDiskFreeSource source = g_diskFreeSource.load();
    const int rc = source != nullptr ? source(rootDir, &bytes, &err) : OSA_GetDiskFreeSpace(rootDir, &bytes, &err);
    if (rc != 0) {
        fprintf(stderr, "GetDiskFreeSpaceEx failed! err:%d\n", err);
        *ok = false;
        return 0;
    }
    *ok = true;
    return bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

} // namespace

void KvSetDiskFreeSourceForTest(KvDiskFreeSource source) { g_diskFreeSource.store(source); }

int GetLocalDiskFreeSpace(const char* rootDir, int64_t limit)
{
    int64_t freeBytes = 0;
    bool ok = false;
    if (rootDir == nullptr) {
        fprintf(stderr, "GetLocalDiskFreeSpace disk is null!--1\n");
    } else {
        freeBytes = QueryFreeBytes(rootDir, &ok);
    }
    fprintf(stderr, "Disk free space:%lld, limit:%lld\n", static_cast<long long>(freeBytes),
            static_cast<long long>(limit));
    if (rootDir == nullptr) {
        fprintf(stderr, "GetLocalDiskFreeSpace disk is null!--1\n");
        return 0;
    }
    // The decision is taken on a fresh figure, as the space may have changed meanwhile.
    freeBytes = QueryFreeBytes(rootDir, &ok);
    if (!ok)
        return 0;
    return freeBytes > limit ? 1 : 0;
}

std::string FolderOfFile(const char* path)
{
    if (path == nullptr)
        return ".";
    const char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

namespace {

inline bool IsScanSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One "%d" conversion: leading white space, an optional sign, at least one digit. The value is
// saturated instead of overflowing; only 0..255 is accepted by the caller.
bool ScanDecimal(const char*& p, long* value)
{
    while (IsScanSpace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9')
        return false;
    long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v < 100000)
            v = v * 10 + (*p - '0');
    }
    *value = negative ? -v : v;
    return true;
}

} // namespace

uint32_t IPv4StrToAddr(const char* text)
{
    if (text == nullptr)
        return 0;
    unsigned char bytes[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.')
                return 0;
            ++p;
        }
        long v = 0;
        if (!ScanDecimal(p, &v) || v < 0 || v > 255)
            return 0;
        bytes[i] = static_cast<unsigned char>(v);
    }
    uint32_t addr;
    memcpy(&addr, bytes, sizeof(addr));
    return addr;
}

int HexCharToValue(char c)
{
    const int v = OSA_HexDigitValue(static_cast<unsigned char>(c));
    return v < 0 ? 0 : v;
}

namespace {

inline bool IsHexDigit(char c) { return OSA_HexDigitValue(static_cast<unsigned char>(c)) >= 0; }

// True when [p, end) starts with 32 hexadecimal digits.
bool Has32HexDigits(const char* p, const char* end)
{
    if (end - p < 32)
        return false;
    for (int i = 0; i < 32; ++i)
        if (!IsHexDigit(p[i]))
            return false;
    return true;
}

void HexTo16Bytes(const char* p, unsigned char out[16])
{
    memset(out, 0, 16);
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<unsigned char>(HexCharToValue(p[2 * i]) * 16 + HexCharToValue(p[2 * i + 1]));
}

// The decimal number at the start of [p, end): spaces skipped, digits read (saturated), no
// digits = 0.
int LeadingNumber(const char* p, const char* end)
{
    while (p < end && *p == ' ')
        ++p;
    long long v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (v < 0x7fffffff)
            v = v * 10 + (*p - '0');
    }
    return v > 0x7fffffff ? 0x7fffffff : static_cast<int>(v);
}

} // namespace

bool ParseSecurityURL(const char* url, int* security, unsigned char key[16], unsigned char iv[16], std::string* outUrl)
{
    if (outUrl == nullptr)
        return false;
    if (url == nullptr) {
        outUrl->clear();
        return false;
    }
    static const char kSecurity[] = "?security=";
    static const char kIv[] = "&iv=";
    static const char kKey[] = "&key=";
    const char* s = strstr(url, kSecurity);
    const char* i = strstr(url, kIv);
    const char* k = strstr(url, kKey);
    if (s == nullptr || i == nullptr || k == nullptr) {
        outUrl->assign(url);
        return false;
    }
    // Whatever follows, the key and everything after it stay here.
    outUrl->assign(url, static_cast<size_t>(k - url));
    if (!(s < i && i < k))
        return false;

    const char* number = s + sizeof(kSecurity) - 1;
    const int value = LeadingNumber(number, i);
    if (security != nullptr)
        *security = value;
    if (value != 1 || key == nullptr || iv == nullptr)
        return false;

    const char* keyText = k + sizeof(kKey) - 1;
    const char* ivText = i + sizeof(kIv) - 1;
    if (!Has32HexDigits(keyText, keyText + strnlen(keyText, 32)) || !Has32HexDigits(ivText, k))
        return false;
    HexTo16Bytes(keyText, key);
    HexTo16Bytes(ivText, iv);
    return true;
}
