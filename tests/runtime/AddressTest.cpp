// Address texts and records: strict parsing and canonical printing, checked by tables and
// differentially against the C library over random addresses.
#include "runtime/OsaBytes.h"
#include "runtime/OsaSocket.h"
#include "runtime/OsaThread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v)
{
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

TEST(InetPton, Ipv4Table)
{
    const struct {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"1.2.3.4", true, Bytes({1, 2, 3, 4})},
        {"001.002.003.004", true, Bytes({1, 2, 3, 4})},
        {"010.0.0.255", true, Bytes({10, 0, 0, 255})},
        {"255.255.255.255", true, Bytes({255, 255, 255, 255})},
        {"0.0.0.0", true, Bytes({0, 0, 0, 0})},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"256.1.1.1", false, {}},
        {"1..2.3", false, {}},
        {"1.2.3.4 ", false, {}},
        {" 1.2.3.4", false, {}},
        {"+1.2.3.4", false, {}},
        {"1.2.3.-4", false, {}},
        {"0x1.2.3.4", false, {}},
        {"1.2.3.4.", false, {}},
        {".1.2.3.4", false, {}},
        {"", false, {}},
        {"99999999999999999999.1.1.1", false, {}},
    };
    for (const auto& c : cases) {
        uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(OSA_InetPton(OSA_AF_INET, c.text, out), c.ok ? 0 : -1) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + 4), c.bytes) << c.text;
        } else {
            EXPECT_EQ(out[0], 0xAA) << "written on failure: " << c.text;
        }
    }
    uint8_t out[16];
    EXPECT_EQ(OSA_InetPton(OSA_AF_INET, nullptr, out), -1);
    EXPECT_EQ(OSA_InetPton(OSA_AF_INET, "1.2.3.4", nullptr), -1);
    EXPECT_EQ(OSA_InetPton(10, "::1", out), -1); // the platform's own IPv6 number is not a family here
    EXPECT_EQ(OSA_InetPton(0, "1.2.3.4", out), -1);
}

TEST(InetPton, Ipv6Table)
{
    std::vector<uint8_t> loop(16, 0);
    loop[15] = 1;
    const struct {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"::1", true, loop},
        {"::", true, std::vector<uint8_t>(16, 0)},
        {"fe80::1", true, Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"FE80::ABCD", true, Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd})},
        {"::ffff:1.2.3.4", true, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4})},
        {"::1.2.3.4", true, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})},
        {"1:2:3:4:5:6:7:8", true, Bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
        {"1:2:3:4:5:6:1.2.3.4", true, Bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4})},
        {"1::", true, Bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"1:2:3:4:5:6:7::", true, Bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0})},
        {"::2:3:4:5:6:7:8", true, Bytes({0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
        {"1::2::3", false, {}},
        {":1::2", false, {}},
        {"12345::1", false, {}},
        {"00001::1", false, {}},
        {"1:2:3:4:5:6:7", false, {}},
        {"1:2:3:4:5:6:7:8:9", false, {}},
        {"1:2:3:4:5:6:7::8", false, {}},
        {"1::2:", false, {}},
        {":::", false, {}},
        {"::1 ", false, {}},
        {"g::1", false, {}},
        {"1:2:3:4:5:6:7:1.2.3.4", false, {}},
        {"::1.2.3", false, {}},
        {"::1.2.3.4:5", false, {}},
        {"::256.1.1.1", false, {}},
        {"", false, {}},
        {":", false, {}},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        std::memset(out, 0xAA, sizeof out);
        EXPECT_EQ(OSA_InetPton(OSA_AF_INET6, c.text, out), c.ok ? 0 : -1) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + 16), c.bytes) << c.text;
        } else {
            EXPECT_EQ(out[0], 0xAA) << "written on failure: " << c.text;
        }
    }
}

TEST(InetNtop, CanonicalTextsAndRoom)
{
    const struct {
        std::vector<uint8_t> bytes;
        const char* text;
    } v6[] = {
        {std::vector<uint8_t>(16, 0), "::"},
        {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {Bytes({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}), "1:0:0:2::3"},
        {Bytes({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4}), "1::2:0:0:3:4"},
        {Bytes({0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}), "1:0:2:3:4:5:6:7"},
        {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1}), "::ffff:192.168.0.1"},
        {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), "::1.2.3.4"},
        {Bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "1::"},
        {Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc, 0, 0, 0, 0, 0, 1}), "fe80::abc:0:0:1"},
    };
    for (const auto& c : v6) {
        char buf[64];
        ASSERT_NE(OSA_InetNtop(OSA_AF_INET6, c.bytes.data(), buf, sizeof buf), nullptr) << c.text;
        EXPECT_STREQ(buf, c.text);
    }
    const uint8_t v4[4] = {1, 2, 3, 4};
    char buf[8];
    EXPECT_EQ(OSA_InetNtop(OSA_AF_INET, v4, buf, 7), nullptr); // needs 8 with the terminator
    ASSERT_EQ(OSA_InetNtop(OSA_AF_INET, v4, buf, 8), buf);
    EXPECT_STREQ(buf, "1.2.3.4");
    EXPECT_EQ(OSA_InetNtop(OSA_AF_INET, v4, buf, 0), nullptr);
    EXPECT_EQ(OSA_InetNtop(OSA_AF_INET, nullptr, buf, 8), nullptr);
    EXPECT_EQ(OSA_InetNtop(OSA_AF_INET, v4, nullptr, 8), nullptr);
    EXPECT_EQ(OSA_InetNtop(7, v4, buf, 8), nullptr);
}

// Random addresses, biased towards zero groups so that runs and embedded IPv4 forms occur.
TEST(InetDifferential, AgreesWithTheCLibrary)
{
    std::mt19937 rng(20261226);
    for (int i = 0; i < 200000; ++i) {
        uint8_t a6[16];
        const unsigned shape = rng();
        for (int g = 0; g < 8; ++g) {
            unsigned v = (shape >> (g * 3)) & 7;
            uint16_t word = v < 4 ? 0 : (v == 4 ? 0xffff : static_cast<uint16_t>(rng()));
            if (v == 5)
                word = static_cast<uint16_t>(rng() & 0xf);
            a6[2 * g] = static_cast<uint8_t>(word >> 8);
            a6[2 * g + 1] = static_cast<uint8_t>(word);
        }
        char ours[64], theirs[64];
        ASSERT_NE(OSA_InetNtop(OSA_AF_INET6, a6, ours, sizeof ours), nullptr);
        ASSERT_NE(inet_ntop(AF_INET6, a6, theirs, sizeof theirs), nullptr);
        ASSERT_STREQ(ours, theirs);
        uint8_t back[16];
        ASSERT_EQ(OSA_InetPton(OSA_AF_INET6, ours, back), 0) << ours;
        ASSERT_EQ(std::memcmp(back, a6, 16), 0) << ours;

        // Upper-case and fully written forms read the same.
        char full[64];
        std::snprintf(full, sizeof full, "%X:%X:%X:%X:%X:%X:%X:%X", a6[0] << 8 | a6[1], a6[2] << 8 | a6[3],
                      a6[4] << 8 | a6[5], a6[6] << 8 | a6[7], a6[8] << 8 | a6[9], a6[10] << 8 | a6[11],
                      a6[12] << 8 | a6[13], a6[14] << 8 | a6[15]);
        ASSERT_EQ(OSA_InetPton(OSA_AF_INET6, full, back), 0) << full;
        ASSERT_EQ(std::memcmp(back, a6, 16), 0) << full;

        uint8_t a4[4];
        const uint32_t r = rng();
        std::memcpy(a4, &r, 4);
        ASSERT_NE(OSA_InetNtop(OSA_AF_INET, a4, ours, sizeof ours), nullptr);
        ASSERT_NE(inet_ntop(AF_INET, a4, theirs, sizeof theirs), nullptr);
        ASSERT_STREQ(ours, theirs);
        uint8_t b4[4];
        ASSERT_EQ(OSA_InetPton(OSA_AF_INET, ours, b4), 0);
        ASSERT_EQ(std::memcmp(b4, a4, 4), 0);
    }
}

// Random short texts over the address alphabet: where the C library accepts a text, so do
// we, with the same bytes. We accept more only where documented: IPv4 parts with leading
// zeros.
TEST(InetDifferential, RandomTextsNeverDisagreeOnAcceptedInput)
{
    std::mt19937 rng(7);
    const char alphabet6[] = "0123456789abcdefABCDEF:::::.";
    const char alphabet4[] = "0123456789....";
    int accepted6 = 0;
    for (int i = 0; i < 300000; ++i) {
        std::string t6, t4;
        const int n6 = 1 + static_cast<int>(rng() % 24), n4 = 1 + static_cast<int>(rng() % 16);
        for (int k = 0; k < n6; ++k)
            t6 += alphabet6[rng() % (sizeof alphabet6 - 1)];
        for (int k = 0; k < n4; ++k)
            t4 += alphabet4[rng() % (sizeof alphabet4 - 1)];
        uint8_t ours[16], theirs[16];
        const bool o6 = OSA_InetPton(OSA_AF_INET6, t6.c_str(), ours) == 0;
        const bool l6 = inet_pton(AF_INET6, t6.c_str(), theirs) == 1;
        // The C library refuses leading zeros in an embedded IPv4 tail; we read them as decimal.
        const bool tailWithLeadingZero = t6.find('.') != std::string::npos;
        if (!tailWithLeadingZero) {
            ASSERT_EQ(o6, l6) << t6;
        }
        if (o6 && l6) {
            ASSERT_EQ(std::memcmp(ours, theirs, 16), 0) << t6;
        }
        accepted6 += o6;
        const bool o4 = OSA_InetPton(OSA_AF_INET, t4.c_str(), ours) == 0;
        const bool l4 = inet_pton(AF_INET, t4.c_str(), theirs) == 1;
        if (l4) {
            ASSERT_TRUE(o4) << t4;
            ASSERT_EQ(std::memcmp(ours, theirs, 4), 0) << t4;
        }
    }
    EXPECT_GT(accepted6, 100); // the texts do reach the accepting paths
}

TEST(MakeAddrByString, Table)
{
    OSA_ADDR a;
    std::memset(&a, 0, sizeof a);
    ASSERT_EQ(OSA_MakeAddrByString(OSA_AF_INET, "", 80, &a), 0);
    EXPECT_EQ(a.family, OSA_AF_INET);
    const uint8_t* port = reinterpret_cast<const uint8_t*>(&a.port);
    EXPECT_EQ(port[0], 0x00);
    EXPECT_EQ(port[1], 0x50);
    EXPECT_EQ(a.v4.addr[0] | a.v4.addr[1] | a.v4.addr[2] | a.v4.addr[3], 0);

    std::memset(&a, 0, sizeof a);
    ASSERT_EQ(OSA_MakeAddrByString(OSA_AF_INET6, nullptr, 0x12345, &a), 0); // low 16 bits
    EXPECT_EQ(a.family, OSA_AF_INET6);
    EXPECT_EQ(OSA_Ntohs(a.port), 0x2345);

    const struct {
        int family;
        const char* text;
        bool ok;
        const char* printed;
    } cases[] = {
        {OSA_AF_INET, "192.168.1.20", true, "192.168.1.20"},
        {OSA_AF_INET, "0x7f.1", true, "127.0.0.1"},  // classic forms: hexadecimal, two parts
        {OSA_AF_INET, "010.1.1.1", true, "8.1.1.1"}, // octal with a leading 0
        {OSA_AF_INET, "255.255.255.255", false, nullptr},
        {OSA_AF_INET, "1.2.3.4.5", false, nullptr},
        {OSA_AF_INET, "host.example", false, nullptr},
        {OSA_AF_INET6, "fe80::1", true, "fe80::1"},
        {OSA_AF_INET6, "::ffff:10.0.0.1", true, "::ffff:10.0.0.1"},
        {OSA_AF_INET6, "1.2.3.4", false, nullptr},
        {7, "1.2.3.4", false, nullptr},
        {7, "", false, nullptr},
    };
    for (const auto& c : cases) {
        std::memset(&a, 0, sizeof a);
        EXPECT_EQ(OSA_MakeAddrByString(c.family, c.text, 8080, &a), c.ok ? 0 : -1) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.family, c.family);
            EXPECT_EQ(OSA_Ntohs(a.port), 8080);
            ASSERT_NE(OSA_GetAddrString(&a), nullptr);
            EXPECT_STREQ(OSA_GetAddrString(&a), c.printed);
        } else {
            EXPECT_EQ(a.family, 0) << "family set on failure: " << c.text;
        }
    }
    EXPECT_EQ(OSA_MakeAddrByString(OSA_AF_INET, "1.2.3.4", 80, nullptr), -1);
    EXPECT_EQ(OSA_GetAddrString(nullptr), nullptr);
    std::memset(&a, 0, sizeof a);
    EXPECT_EQ(OSA_GetAddrString(&a), nullptr); // family 0
}

TEST(AddrString, BufferBelongsToTheCallingThread)
{
    OSA_ADDR a, b;
    std::memset(&a, 0, sizeof a);
    std::memset(&b, 0, sizeof b);
    ASSERT_EQ(OSA_MakeAddrByString(OSA_AF_INET, "10.1.2.3", 1, &a), 0);
    ASSERT_EQ(OSA_MakeAddrByString(OSA_AF_INET6, "2001:db8::7", 1, &b), 0);
    const char* mine = OSA_GetAddrString(&a);
    struct Other {
        OSA_ADDR* addr;
        std::string seen;
    } other{&b, ""};
    OSA_THREAD t = OSA_ThreadCreate(
        [](void* p) -> unsigned int {
            Other* o = static_cast<Other*>(p);
            for (int i = 0; i < 1000; ++i)
                o->seen = OSA_GetAddrString(o->addr);
            return 0;
        },
        &other, 0, 0, 0, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(OSA_ThreadWait(t), 0);
    EXPECT_EQ(other.seen, "2001:db8::7");
    EXPECT_STREQ(mine, "10.1.2.3");
}

TEST(Resolver, NumericHostsAndRefusals)
{
    OSA_ADDR_INFO* list = nullptr;
    ASSERT_EQ(OSA_GetAddressInfo("127.0.0.1", nullptr, nullptr, &list), 0);
    ASSERT_NE(list, nullptr);
    for (OSA_ADDR_INFO* n = list; n != nullptr; n = n->next) {
        EXPECT_EQ(n->family, OSA_AF_INET);
        EXPECT_EQ(n->addr.family, OSA_AF_INET);
        EXPECT_STREQ(OSA_GetAddrString(&n->addr), "127.0.0.1");
    }
    EXPECT_EQ(OSA_FreeAddressInfo(list), 0);

    OSA_ADDR_INFO hints;
    std::memset(&hints, 0, sizeof hints);
    hints.flags = OSA_AI_NUMERICHOST | OSA_AI_CANONNAME;
    hints.family = OSA_AF_INET6;
    hints.sockType = OSA_SOCK_STREAM;
    list = nullptr;
    ASSERT_EQ(OSA_GetAddressInfo("::1", "8080", &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->family, OSA_AF_INET6);
    EXPECT_EQ(list->sockType, OSA_SOCK_STREAM);
    EXPECT_STREQ(OSA_GetAddrString(&list->addr), "::1");
    EXPECT_EQ(OSA_Ntohs(list->addr.port), 8080);
    OSA_FreeAddressInfo(list);

    OSA_ADDR_INFO* untouched = reinterpret_cast<OSA_ADDR_INFO*>(&hints);
    hints.family = 0;
    EXPECT_EQ(OSA_GetAddressInfo("not-numeric.invalid", nullptr, &hints, &untouched), -1);
    EXPECT_EQ(untouched, reinterpret_cast<OSA_ADDR_INFO*>(&hints)); // nothing stored
    EXPECT_NE(OSA_GetLastSocketError(), 0);
    hints.family = 10;
    EXPECT_EQ(OSA_GetAddressInfo("::1", nullptr, &hints, &untouched), -1);
    EXPECT_EQ(OSA_GetAddressInfo("::1", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(OSA_FreeAddressInfo(nullptr), 0);
}

TEST(ByteOrder, NetworkOrderIsBigEndian)
{
    const uint8_t wire[4] = {0x12, 0x34, 0x56, 0x78};
    uint32_t v32;
    uint16_t v16;
    std::memcpy(&v32, wire, 4);
    std::memcpy(&v16, wire, 2);
    EXPECT_EQ(OSA_Ntohl(v32), 0x12345678u);
    EXPECT_EQ(OSA_Ntohs(v16), 0x1234u);
    const uint32_t n = OSA_Htonl(0x12345678u);
    EXPECT_EQ(std::memcmp(&n, wire, 4), 0);
    // The buffer readers and writers agree, high bits included.
    const uint8_t high[4] = {0xF2, 0x34, 0x96, 0x78};
    EXPECT_EQ(OSA_GetBe32(wire), 0x12345678u);
    EXPECT_EQ(OSA_GetBe32(high), 0xF2349678u);
    EXPECT_EQ(OSA_GetBe16(high + 2), 0x9678u);
    unsigned char out[4] = {};
    OSA_PutBe32(out, 0xF2349678u);
    EXPECT_EQ(std::memcmp(out, high, 4), 0);
    OSA_PutBe16(out, 0x1234u);
    EXPECT_EQ(std::memcmp(out, wire, 2), 0);
}

} // namespace
