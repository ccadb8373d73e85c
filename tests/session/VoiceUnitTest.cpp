// Voice talk without a device: the audio type tables and the framed receive state machine.
#include "session/VoiceTalkSession.h"
#include "session/VoiceUnitParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct FormatCase {
    int type, bitRate, sampleRate;
    int rate, bits, codec;
    bool framed;
};

TEST(VoiceAudioFormat, TablesGiveRateBitRateCodecAndFraming)
{
    const FormatCase cases[] = {
        // First table: both -1.
        {0, -1, -1, 16000, 16000, 3, false},
        {1, -1, -1, 8000, 64000, 2, false},
        {2, -1, -1, 8000, 64000, 1, false},
        {3, -1, -1, 8000, 16000, 4, false},
        {4, -1, -1, 16000, 64000, 5, false},
        {5, -1, -1, 32000, 32000, 6, true},
        {6, -1, -1, 16000, 32000, 6, true},
        {9, -1, -1, 16000, 16000, 3, false},
        // Second table: 0 takes the row's default, other values stay.
        {0, 0, 0, 16000, 16000, 3, false},
        {1, 0, 0, 8000, 64000, 2, false},
        {3, 24000, 0, 8000, 24000, 4, false},
        {4, 0, 8000, 8000, 64000, 5, true},
        {4, 0, 0, 16000, 64000, 5, false},
        {5, 0, 0, 32000, 32000, 6, true},
        {6, 0, 0, 16000, 0, 0, false},
        {6, 48000, 0, 16000, 48000, 0, false},
        {9, 64000, 32000, 16000, 16000, 3, false},
        // Only one of the two is -1: the second table keeps it.
        {2, -1, 8000, 8000, -1, 1, false},
        {0, 16000, -1, -1, 16000, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " bit rate " + std::to_string(c.bitRate) + " sample rate " +
                     std::to_string(c.sampleRate));
        const VOICE_AUDIO_FORMAT f = CVoiceTalkSession::ChooseAudioFormat(c.type, c.bitRate, c.sampleRate, -1, 2);
        for (const AUDIO_PARAM* p : {&f.play, &f.capture}) {
            EXPECT_EQ(c.rate, p->sampleRate);
            EXPECT_EQ(c.bits, p->bitRate);
            EXPECT_EQ(c.codec, p->codec);
            EXPECT_EQ(16, p->bitsPerSample);
        }
        EXPECT_EQ(1, f.play.channels) << "-1 play channels become 1";
        EXPECT_EQ(2, f.capture.channels);
        EXPECT_EQ(c.framed, f.framed);
        EXPECT_EQ(c.framed ? 4 : -1, f.prefixLength);
    }
}

struct Collected {
    std::vector<std::string> pieces;
    int lost = 0;
    static void Sink(int event, const unsigned char* data, int length, void* user)
    {
        auto* c = static_cast<Collected*>(user);
        if (event == CVoiceUnitParser::kLost)
            ++c->lost;
        else
            c->pieces.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
};

std::string Unit(const std::string& body)
{
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::string u = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return u + body;
}

// Feeds the stream the way the receive loop reads it: never more than is missing, at most
// `cap` bytes per read.
Collected Feed(const std::string& wire, uint32_t cap)
{
    CVoiceUnitParser p;
    Collected c;
    size_t at = 0;
    while (at < wire.size() && !p.Broken()) {
        uint32_t n = std::min<uint32_t>({p.Wanted(), cap, static_cast<uint32_t>(wire.size() - at)});
        p.Feed(reinterpret_cast<const unsigned char*>(wire.data() + at), static_cast<int>(n), &Collected::Sink, &c);
        at += n;
    }
    return c;
}

TEST(VoiceUnitParser, HeaderSplitOneAndThreeIsCompletedBeforeAudio)
{
    CVoiceUnitParser p;
    Collected c;
    const std::string wire = Unit("abcdef");
    p.Feed(reinterpret_cast<const unsigned char*>(wire.data()), 1, &Collected::Sink, &c);
    EXPECT_TRUE(c.pieces.empty());
    EXPECT_EQ(3u, p.Wanted());
    p.Feed(reinterpret_cast<const unsigned char*>(wire.data() + 1), 3, &Collected::Sink, &c);
    EXPECT_TRUE(c.pieces.empty());
    EXPECT_EQ(6u, p.Wanted());
    p.Feed(reinterpret_cast<const unsigned char*>(wire.data() + 4), 6, &Collected::Sink, &c);
    ASSERT_EQ(1u, c.pieces.size());
    EXPECT_EQ("abcdef", c.pieces[0]);
    EXPECT_TRUE(p.ExpectingHeader());
}

TEST(VoiceUnitParser, LongUnitsComeInPiecesOfAtMost5120AndEmptyUnitsAreSkipped)
{
    const std::string big(12000, 'x');
    const std::string wire = Unit(big) + Unit("") + Unit("tail");
    const Collected c = Feed(wire, 5120);
    EXPECT_EQ(0, c.lost);
    ASSERT_EQ(4u, c.pieces.size());
    EXPECT_EQ(5120u, c.pieces[0].size());
    EXPECT_EQ(5120u, c.pieces[1].size());
    EXPECT_EQ(12000u - 10240u, c.pieces[2].size());
    EXPECT_EQ("tail", c.pieces[3]);
}

TEST(VoiceUnitParser, AnAbsurdLengthBreaksTheStreamOnce)
{
    CVoiceUnitParser p;
    Collected c;
    const unsigned char wire[] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    EXPECT_FALSE(p.Feed(wire, sizeof wire, &Collected::Sink, &c));
    EXPECT_FALSE(p.Feed(wire, sizeof wire, &Collected::Sink, &c));
    EXPECT_EQ(1, c.lost);
    EXPECT_TRUE(c.pieces.empty());
    EXPECT_EQ(0u, p.Wanted());
    // 1 MiB itself is still a unit.
    const std::string limit("\x00\x10\x00\x00", 4);
    CVoiceUnitParser q;
    EXPECT_TRUE(q.Feed(reinterpret_cast<const unsigned char*>(limit.data()), 4, &Collected::Sink, &c));
    EXPECT_EQ(1024u * 1024u, q.Wanted());
}

TEST(VoiceUnitParser, AnySplitGivesTheSameAudio)
{
    std::string wire, audio;
    for (int i = 0; i < 20; ++i) {
        std::string body(static_cast<size_t>(i * 37 % 700), static_cast<char>('a' + i));
        audio += body;
        wire += Unit(body);
    }
    for (uint32_t cap : {1u, 2u, 3u, 5u, 64u, 5120u}) {
        const Collected c = Feed(wire, cap);
        std::string joined;
        for (const auto& p : c.pieces)
            joined += p;
        EXPECT_EQ(audio, joined) << "reads of at most " << cap;
    }
    // Bytes fed in one go run across units too.
    CVoiceUnitParser p;
    Collected c;
    p.Feed(reinterpret_cast<const unsigned char*>(wire.data()), static_cast<int>(wire.size()), &Collected::Sink, &c);
    std::string joined;
    for (const auto& piece : c.pieces)
        joined += piece;
    EXPECT_EQ(audio, joined);
}

} // namespace
