// The frame reassembler shared by both stream transports: which prefix bytes and marks start a
// frame under each rule (the one place where the two transports differ), and that a stream
// mixing both kinds is cut up as its rule says.
#include "play/FrameAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rule = CFrameAssembler::MarkRule;

std::string Frame(unsigned char b0, unsigned char b1, bool markA, int packet, char fill)
{
    const int length = 4 + packet;
    std::string f(static_cast<size_t>(length), fill);
    f[0] = static_cast<char>(b0);
    f[1] = static_cast<char>(b1);
    f[2] = static_cast<char>(length & 0xff);
    f[3] = static_cast<char>(length >> 8);
    const char a[4] = {'\x55', '\x66', '\x77', '\x88'};
    const char b[4] = {'\x11', '\x22', '\x33', '\x44'};
    f.replace(12, 4, markA ? a : b, 4);
    return f;
}

void Collect(void* user, unsigned char* packet, int length)
{
    static_cast<std::vector<std::string>*>(user)->emplace_back(reinterpret_cast<char*>(packet),
                                                               static_cast<size_t>(length));
}

TEST(FrameAssembler, FrameStartByRule)
{
    struct Case {
        unsigned char b0, b1;
        bool markA;
        bool any, rtsp; // a frame start under AnyPrefix, under RtspTcp
    } const cases[] = {
        {0x03, 0, true, true, true},   {0x03, 0, false, true, true},  {0x03, 2, true, true, false},
        {0x03, 4, false, true, true},  {0x24, 0, true, true, false},  {0x24, 4, true, true, false},
        {0x24, 4, false, true, true},  {0x24, 2, false, true, true},  {0x03, 1, false, false, false},
        {0x25, 0, true, false, false}, {0x24, 3, true, false, false},
    };
    for (const Case& c : cases) {
        const std::string f = Frame(c.b0, c.b1, c.markA, 20, 'p');
        const auto* p = reinterpret_cast<const unsigned char*>(f.data());
        const std::string what = std::to_string(c.b0) + "," + std::to_string(c.b1) + (c.markA ? " A" : " B");
        EXPECT_EQ(c.any, CFrameAssembler(64, Rule::AnyPrefix).FrameStartsAt(p)) << what;
        EXPECT_EQ(c.rtsp, CFrameAssembler(64, Rule::RtspTcp).FrameStartsAt(p)) << what;
    }
}

TEST(FrameAssembler, MarkAAfterOtherPrefixesIsAFrameOnlyForTheAnyPrefixRule)
{
    const std::string odd = Frame(0x24, 2, true, 30, 'o');
    const std::string plain = Frame(0x03, 0, true, 30, 'q');
    for (const Rule rule : {Rule::AnyPrefix, Rule::RtspTcp}) {
        CFrameAssembler frames(4096, rule);
        frames.SetResyncPauseMs(0);
        ASSERT_TRUE(frames.Allocate());
        std::vector<std::string> got;
        const std::string in = odd + plain;
        frames.Push(reinterpret_cast<const unsigned char*>(in.data()), static_cast<uint32_t>(in.size()), &Collect,
                    &got);
        if (rule == Rule::AnyPrefix) {
            ASSERT_EQ(2u, got.size());
            EXPECT_EQ(odd.substr(4), got[0]);
        } else {
            ASSERT_EQ(1u, got.size()) << "the odd frame's bytes are skipped as garbage";
        }
        EXPECT_EQ(plain.substr(4), got.back());
        EXPECT_EQ(0, frames.Held());
    }
}

TEST(FrameAssembler, WithoutABufferEveryChunkIsDropped)
{
    CFrameAssembler frames(4096, Rule::AnyPrefix);
    const std::string f = Frame(0x03, 0, true, 30, 'q');
    std::vector<std::string> got;
    frames.Push(reinterpret_cast<const unsigned char*>(f.data()), static_cast<uint32_t>(f.size()), &Collect, &got);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(0, frames.Held());
}

} // namespace
