/*
 * Checks the text, address, URL and disk-space helpers, mostly by running tables of inputs against
 * exact expected results. Output arguments are filled with marker values before a call, so a row
 * can tell "left alone" from "written". The disk tests first replace the free-space query with a
 * fake that reads file-level globals, then remove it and compare the real query with statvfs. Null
 * arguments are tried on the parsers and the disk functions alike, since they must give a defined
 * result there.
 */
#include "codec/TextUtils.h"
#include "codec/TextUtilsTestHooks.h"
#include "runtime/OsaDisk.h"

#include "CodecTestSupport.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using codectest::Bytes;
using codectest::FromHex;

TEST(StrToLower, FoldsAsciiLettersOnly)
{
    // A writable array, because the folding happens in place and the same pointer comes back. '@'
    // and '[' are the ASCII neighbours of 'A' and 'Z', so a range check that is off by one changes
    // them.
    char text[] = "SDK/Play \xC4\x80Z@[";
    EXPECT_EQ(StrToLower(text), text);
    EXPECT_STREQ(text, "sdk/play \xC4\x80z@[");
    EXPECT_EQ(StrToLower(nullptr), nullptr);
}

TEST(UTF8ToANSI, ValidPassesInvalidBecomesQuestionMark)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"Gr\xC3\xB6\xC3\x9F"
         "e",
         "Gr\xC3\xB6\xC3\x9F"
         "e"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}, // U+10FFFF, the last code point
        {"\x80", "?"},                            // stray continuation byte
        {"a\xC3", "a?"},                          // cut at the end of the text
        {"\xC0\xAF", "??"},                       // overlong form
        {"\xE0\x80\x80", "???"},                  // overlong three-byte form
        {"\xED\xA0\x80", "???"},                  // surrogate
        {"\xF4\x90\x80\x80", "????"},             // above U+10FFFF
        {"\xE2\x82x", "?x"},                      // one '?' for a cut sequence
        {"\xFF\xFE", "??"},
        {"<\xC3<", "<?<"}, // a lead byte never swallows the next character
    };
    for (const Case& c : cases)
        EXPECT_EQ(UTF8ToANSI(c.in), c.out) << c.in;
    EXPECT_EQ(UTF8ToANSI(nullptr), "");
}

namespace {

// Looks at the address in memory order, so the first number of the text must be at the lowest
// address whatever the byte order of the machine.
Bytes AddrBytes(uint32_t a)
{
    Bytes b(4);
    memcpy(b.data(), &a, 4);
    return b;
}

} // namespace

TEST(IPv4StrToAddr, Table)
{
    struct Case {
        const char* text;
        Bytes bytes; // empty: 0
    } cases[] = {
        {"192.168.1.64", {192, 168, 1, 64}},
        {"10.0.0.1:80", {10, 0, 0, 1}},
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {" 1. 2.\t3.+4", {1, 2, 3, 4}}, // white space and sign before a number, as "%d" reads
        {"0.0.0.0", {}},
        {"255.255.255.255", {255, 255, 255, 255}},
        {"256.1.1.1", {}},
        {"1.2.3", {}},
        {"-1.2.3.4", {}},
        {"1 .2.3.4", {}},
        {"1..2.3", {}},
        {"a.b.c.d", {}},
        {"", {}},
        {"99999999999999999999999.1.1.1", {}}, // no overflow
        {"1.2.3.99999999999999999999999", {}},
    };
    for (const Case& c : cases) {
        const Bytes want = c.bytes.empty() ? Bytes(4, 0) : c.bytes;
        EXPECT_EQ(AddrBytes(IPv4StrToAddr(c.text)), want) << c.text;
    }
    EXPECT_EQ(IPv4StrToAddr(nullptr), 0u);
}

// On texts whose numbers stay within int, the parser agrees with sscanf's "%d.%d.%d.%d".
TEST(IPv4StrToAddr, AgreesWithScanf)
{
    std::mt19937 rng(12);
    // Digits fill 25 of the 33 places and dots 4, so that random strings form four dotted numbers
    // often enough to reach the accepting path.
    const char alphabet[] = "0123456789012345678901234.... +-x";
    for (int trial = 0; trial < 20000; ++trial) {
        std::string s;
        const size_t len = rng() % 18;
        for (size_t i = 0; i < len; ++i)
            s.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
        size_t run = 0, longest = 0;
        for (char ch : s) {
            run = (ch >= '0' && ch <= '9') ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        // Nine digits reach at most 999999999, which fits in an int. Longer runs could overflow in
        // sscanf, where the result is undefined and no use as a reference.
        if (longest > 9)
            continue;
        int v[4];
        uint32_t want = 0;
        if (sscanf(s.c_str(), "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) == 4) {
            bool ok = true;
            unsigned char b[4];
            for (int i = 0; i < 4; ++i) {
                ok = ok && v[i] >= 0 && v[i] <= 255;
                // The cast may wrap, for example 256 becomes 0, but ok is already false then and
                // the bytes are dropped.
                b[i] = static_cast<unsigned char>(v[i]);
            }
            if (ok)
                memcpy(&want, b, 4);
        }
        ASSERT_EQ(IPv4StrToAddr(s.c_str()), want) << '"' << s << '"';
    }
}

TEST(HexCharToValue, Table)
{
    const char* digits = "0123456789abcdefABCDEF";
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (int i = 0; digits[i]; ++i)
        EXPECT_EQ(HexCharToValue(digits[i]), values[i]) << digits[i];
    // The explicit length 9 keeps the final NUL in the string. '/', ':', '@' and '`' lie just
    // outside the digit and letter ranges. The 0 returned for them equals the value of '0', so a
    // caller has to check for valid digits separately.
    for (char c : std::string("gG/:@`\x80 \0", 9))
        EXPECT_EQ(HexCharToValue(c), 0);
}

namespace {

const char kKeyHex[] = "00112233445566778899AaBbCcDdEeFf";
const char kIvHex[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct SecurityCase {
    const char* name;
    std::string url;
    bool parsed;  // result
    int security; // expected *security (the caller's 77 when untouched)
    std::string outUrl;
    // When false, both buffers must still hold their fill bytes: a failed parse writes neither the
    // key nor the IV, even if one of them was readable.
    bool keyIvTouched;
};

// The URL sits in a heap block of exactly its size, so a read past its end is caught.
bool RunParse(const std::string& url, int* security, unsigned char key[16], unsigned char iv[16], std::string* outUrl)
{
    std::unique_ptr<char[]> text(new char[url.size() + 1]);
    memcpy(text.get(), url.c_str(), url.size() + 1);
    return ParseSecurityURL(text.get(), security, key, iv, outUrl);
}

} // namespace

TEST(ParseSecurityURL, Table)
{
    const std::string base = "https://10.0.0.2/api/System/configurationData";
    const std::string good = base + "?security=1&iv=" + kIvHex + "&key=" + kKeyHex;
    const std::string cut = base + "?security=1&iv=" + kIvHex;
    // With security, iv and key present in that order, *security is written even if the parse then
    // fails: "security 2" stores 2 and a short key still stores 1. A missing or misplaced one
    // leaves the 77. The output URL ends before "&key=" once all three are present, in whatever
    // order, which also drops "&x=1" after the key. If one is absent, the URL comes back whole, as
    // in "no iv".
    const SecurityCase cases[] = {
        {"complete", good, true, 1, cut, true},
        {"trailing parameter after key", good + "&x=1", true, 1, cut, true},
        {"security 0", base + "?security=0&iv=" + kIvHex + "&key=" + kKeyHex, false, 0,
         base + "?security=0&iv=" + kIvHex, false},
        {"security 2", base + "?security=2&iv=" + kIvHex + "&key=" + kKeyHex, false, 2,
         base + "?security=2&iv=" + kIvHex, false},
        {"spaces and text after number", base + "?security=  1abc&iv=" + kIvHex + "&key=" + kKeyHex, true, 1,
         base + "?security=  1abc&iv=" + kIvHex, true},
        {"no digits", base + "?security=&iv=" + kIvHex + "&key=" + kKeyHex, false, 0, base + "?security=&iv=" + kIvHex,
         false},
        {"huge number", base + "?security=99999999999999999999999&iv=" + kIvHex + "&key=" + kKeyHex, false, 0x7fffffff,
         base + "?security=99999999999999999999999&iv=" + kIvHex, false},
        {"no key", base + "?security=1&iv=" + kIvHex, false, 77, base + "?security=1&iv=" + kIvHex, false},
        {"no iv", base + "?security=1&key=" + kKeyHex, false, 77, base + "?security=1&key=" + kKeyHex, false},
        {"no security", base + "?a=1&iv=" + kIvHex + "&key=" + kKeyHex, false, 77,
         base + "?a=1&iv=" + kIvHex + "&key=" + kKeyHex, false},
        {"key before iv", base + "?security=1&key=" + kKeyHex + "&iv=" + kIvHex, false, 77, base + "?security=1",
         false},
        {"iv before security", base + "?x&iv=" + kIvHex + "?security=1&key=" + kKeyHex, false, 77,
         base + "?x&iv=" + kIvHex + "?security=1", false},
        {"short key at the end", good.substr(0, good.size() - 1), false, 1, cut, false},
        {"empty key", cut + "&key=", false, 1, cut, false},
        {"key with a non-hex digit", cut + "&key=" + std::string(kKeyHex).substr(0, 31) + "g", false, 1, cut, false},
        {"short iv", base + "?security=1&iv=0f1e&key=" + kKeyHex, false, 1, base + "?security=1&iv=0f1e", false},
        {"long iv uses its first 32", base + "?security=1&iv=" + kIvHex + "zz&key=" + kKeyHex, true, 1,
         base + "?security=1&iv=" + kIvHex + "zz", true},
        {"plain url", base, false, 77, base, false},
    };
    for (const SecurityCase& c : cases) {
        int security = 77;
        unsigned char key[16], iv[16];
        memset(key, 0xCC, 16);
        memset(iv, 0xCC, 16);
        // The old text must be replaced on failure too, as each row compares the whole string.
        std::string out = "stale";
        EXPECT_EQ(RunParse(c.url, &security, key, iv, &out), c.parsed) << c.name;
        EXPECT_EQ(security, c.security) << c.name;
        EXPECT_EQ(out, c.outUrl) << c.name;
        if (c.keyIvTouched) {
            EXPECT_EQ(Bytes(key, key + 16), FromHex(kKeyHex)) << c.name;
            EXPECT_EQ(Bytes(iv, iv + 16), FromHex(kIvHex)) << c.name;
        } else {
            EXPECT_EQ(Bytes(key, key + 16), Bytes(16, 0xCC)) << c.name;
            EXPECT_EQ(Bytes(iv, iv + 16), Bytes(16, 0xCC)) << c.name;
        }
        EXPECT_EQ(out.find("&key="), c.outUrl.find("&key=")) << c.name;
    }
}

// A key whose first byte is zero is still a key: the result says so, not the key's bytes.
TEST(ParseSecurityURL, AllZeroKeyIsStillAKey)
{
    const std::string url = std::string("/x?security=1&iv=") + std::string(32, '0') + "&key=" + std::string(32, '0');
    int security = 0;
    unsigned char key[16], iv[16];
    memset(key, 1, 16);
    memset(iv, 1, 16);
    std::string out;
    EXPECT_TRUE(RunParse(url, &security, key, iv, &out));
    EXPECT_EQ(Bytes(key, key + 16), Bytes(16, 0));
    EXPECT_EQ(Bytes(iv, iv + 16), Bytes(16, 0));
    // out still holds the shortened URL from the call above, so the empty string expected next
    // proves that a null URL clears it.
    EXPECT_FALSE(ParseSecurityURL(nullptr, &security, key, iv, &out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(ParseSecurityURL(url.c_str(), &security, key, iv, nullptr));
}

namespace {

// The fake is installed as a plain function, so its inputs and the folder it saw travel through
// these globals.
uint64_t g_fakeFree = 0;
int g_fakeErrno = 0;
std::string g_fakeFolder;

int FakeSource(const char* folder, uint64_t* bytes, int* err)
{
    // Assigning to a std::string needs a non-null folder. The "no folder" row relies on the
    // function under test stopping before it calls the source, which leaves this string empty.
    g_fakeFolder = folder;
    if (g_fakeErrno != 0) {
        *err = g_fakeErrno;
        return -1;
    }
    *bytes = g_fakeFree;
    return 0;
}

struct DiskCase {
    const char* name;
    const char* folder;
    uint64_t freeBytes;
    int err;
    int64_t limit;
    int answer;
    std::string stderrText;
};

} // namespace

TEST(GetLocalDiskFreeSpace, DecisionAndMessages)
{
    // The answer is 1 only when the free space is strictly above the limit: 1000 against 1000
    // gives 0, 1001 gives 1. The comparison is signed, so 0 bytes beat a limit of -1. UINT64_MAX
    // is reduced to INT64_MAX first and then merely equals the limit. A failed query counts as 0
    // bytes, not the 5 in the row, and its error line appears before and after the summary.
    const DiskCase cases[] = {
        {"equal to the limit", "/data", 1000, 0, 1000, 0, "Disk free space:1000, limit:1000\n"},
        {"one byte more", "/data", 1001, 0, 1000, 1, "Disk free space:1001, limit:1000\n"},
        {"negative limit", "/data", 0, 0, -1, 1, "Disk free space:0, limit:-1\n"},
        {"beyond int64", "/data", UINT64_MAX, 0, INT64_MAX, 0,
         "Disk free space:9223372036854775807, limit:9223372036854775807\n"},
        {"query fails", "/data", 5, ENOENT, 100, 0,
         "GetDiskFreeSpaceEx failed! err:2\nDisk free space:0, limit:100\nGetDiskFreeSpaceEx failed! err:2\n"},
        {"no folder", nullptr, 5, 0, 5, 0,
         "GetLocalDiskFreeSpace disk is null!--1\nDisk free space:0, limit:5\nGetLocalDiskFreeSpace disk is null!--1\n"},
    };
    KvSetDiskFreeSourceForTest(FakeSource);
    for (const DiskCase& c : cases) {
        g_fakeFree = c.freeBytes;
        g_fakeErrno = c.err;
        g_fakeFolder.clear();
        testing::internal::CaptureStderr();
        const int answer = GetLocalDiskFreeSpace(c.folder, c.limit);
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_EQ(text, c.stderrText) << c.name;
        EXPECT_EQ(g_fakeFolder, c.folder ? c.folder : "") << c.name;
    }
    // The loop uses EXPECT only, so this runs even after a mismatch. A fake left installed would
    // also answer the later tests that need the real volume.
    KvSetDiskFreeSourceForTest(nullptr);
}

// The real query: statvfs of the folder, as a direct call sees it.
TEST(GetLocalDiskFreeSpace, RealVolume)
{
    const std::string dir = codectest::TempDir();
    uint64_t bytes = 0;
    int err = 0;
    ASSERT_EQ(OSA_GetDiskFreeSpace(dir.c_str(), &bytes, &err), 0);
    struct statvfs st;
    ASSERT_EQ(statvfs(dir.c_str(), &st), 0);
    const uint64_t direct = uint64_t{st.f_bavail} * st.f_frsize;
    const uint64_t slack = 256ull << 20; // other writers share the volume
    // Slack is added on either side rather than subtracted, because the unsigned difference would
    // wrap on a volume with less than 256 MiB free.
    EXPECT_LE(bytes, direct + slack);
    EXPECT_GE(bytes + slack, direct);

    testing::internal::CaptureStderr();
    // These two limits make the answer independent of the volume: no amount is below 0, and none
    // can exceed INT64_MAX after the reduction.
    EXPECT_EQ(GetLocalDiskFreeSpace(dir.c_str(), -1), 1);
    EXPECT_EQ(GetLocalDiskFreeSpace(dir.c_str(), INT64_MAX), 0);
    testing::internal::GetCapturedStderr();

    const std::string missing = dir + "/no/such/folder";
    EXPECT_EQ(OSA_GetDiskFreeSpace(missing.c_str(), &bytes, &err), -1);
    EXPECT_EQ(err, ENOENT);
    testing::internal::CaptureStderr();
    // The failed query counts as 0 bytes, and 0 is not above a limit of 0, so the answer is no.
    EXPECT_EQ(GetLocalDiskFreeSpace(missing.c_str(), 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GetDiskFreeSpaceEx failed! err:2\nDisk free space:0, limit:0\nGetDiskFreeSpaceEx failed! err:2\n");
    EXPECT_EQ(OSA_GetDiskFreeSpace(nullptr, &bytes, &err), -1);
}

TEST(FolderOfFile, Table)
{
    // The text is cut at the last slash and loses that slash, except for "/file.mp4", where
    // cutting would leave nothing and "/" is kept. Without a slash the folder is ".", and so it is
    // for empty and null paths.
    struct Case {
        const char* path;
        const char* folder;
    } cases[] = {
        {"/data/rec/file.mp4", "/data/rec"},
        {"file.mp4", "."},
        {"/file.mp4", "/"},
        {"rec/file.mp4", "rec"},
        {"", "."},
        {nullptr, "."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FolderOfFile(c.path), c.folder) << (c.path ? c.path : "(null)");
}
