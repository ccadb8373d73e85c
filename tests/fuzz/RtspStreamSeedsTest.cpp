// The seeds of fuzz_rtsp_stream replayed through its harness: each leads the stand-in's own
// client as far as it should (opened, described, playing, media delivered, the close seen), so
// the fuzzer starts from inputs that reach the client's deepest reading paths.
#include "RtspStreamHarness.h"

#include "siblings/include/ConduixAbi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Seed(const std::string& name)
{
    std::ifstream in(std::string(KV_SOURCE_DIR) + "/tests/fuzz/corpus/fuzz_rtsp_stream/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

RtspHarnessRun Replay(const std::string& input)
{
    RtspHarnessRun run;
    EXPECT_TRUE(RunRtspHarness(reinterpret_cast<const uint8_t*>(input.data()), input.size(), &run, 1000));
    return run;
}

TEST(RtspStreamSeeds, EachLeadsTheClientAsFarAsItShould)
{
    // An H.264 stream whose parameter sets come only in the SDP: they go ahead of each of its
    // two key frames, as one aggregation packet of 12 + 1 + 2 + 21 + 2 + 4 bytes.
    constexpr int kSetsPacket = 42;
    constexpr int kSets = 2 * kSetsPacket;
    constexpr int kPackets = 58 + 44 + 44; // the IDR packet and the two halves of a cut one
    struct Case {
        const char* seed;
        int open, play;
        int blocks;      // -1: at least one
        long long bytes; // -1: not checked
    };
    const Case cases[] = {
        {"packets", 0, 0, 5, kSets + kPackets},
        {"basic_challenge", 0, 0, 5, kSets + kPackets},
        {"digest_challenge", 0, 0, 5, kSets + kPackets},
        {"server_request", 0, 0, 4, kSets + 58 + 58},
        {"byte_stream", 0, 0, -1, 5 * 4 + kSets + kPackets},
        {"garbage_between", 0, 0, -1, -1},
        {"refused_describe", CONDUIX_ERR_PROTOCOL, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const std::string input = Seed(c.seed);
        ASSERT_FALSE(input.empty());
        const RtspHarnessRun run = Replay(input);
        EXPECT_EQ(run.open, c.open);
        EXPECT_EQ(run.play, c.play);
        EXPECT_EQ(run.described, c.open == 0);
        EXPECT_EQ(run.ended, c.open == 0) << "the session thread saw the server close";
        if (c.blocks >= 0) {
            EXPECT_EQ(run.dataBlocks, c.blocks);
        } else {
            EXPECT_GT(run.dataBlocks, 0);
        }
        if (c.bytes >= 0) {
            EXPECT_EQ(run.dataBytes, c.bytes);
        }
    }
}

// Inputs that follow no protocol end cleanly: nothing opens, nothing is delivered.
TEST(RtspStreamSeeds, NoiseEndsCleanly)
{
    const std::string inputs[] = {std::string(1, '\0'), std::string("\x01RTSP/1.0 200 OK\r\n\r\n"),
                                  std::string("\x02$\x00\xff\xff", 5) + std::string(64, 'x'),
                                  std::string(1, '\0') + kRtspReplySeparator + "garbage"};
    for (const std::string& input : inputs) {
        const RtspHarnessRun run = Replay(input);
        EXPECT_NE(run.open, 0);
        EXPECT_EQ(run.dataBlocks, 0);
    }
}

} // namespace
