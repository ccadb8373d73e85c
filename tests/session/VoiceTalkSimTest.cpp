// Voice talk through its exports against the device simulator and our audio stand-in: the
// request heads under Basic, cookie and Digest authorisation, the undo of every start step,
// the lost receive channel, framed fragmentation, and real audio both ways checked with ffmpeg.
#include "Korvantis.h"
#include "common/ProcStats.h"
#include "common/SimFixture.h"
#include "core/Timeouts.h"
#include "runtime/OsaTestHooks.h"
#include "siblings/include/VoxlaneTest.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kVoxlane = std::string(KV_LIB_DIR) + "/libVoxlane.so";

template <class F>
F Fn(const char* name)
{
    void* h = dlopen(kVoxlane.c_str(), RTLD_NOW | RTLD_NOLOAD);
    F f = h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
    if (h)
        dlclose(h);
    return f;
}
#define VOX(fn) Fn<decltype(&fn)>(#fn)

std::string B64(const std::string& in)
{
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

std::string UnB64(const std::string& in)
{
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* p = c ? std::strchr(t, c) : nullptr;
        if (!p)
            continue;
        v = v << 6 | unsigned(p - t);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((v >> bits) & 0xFF);
        }
    }
    return out;
}

std::string Head(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 4); }

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

std::vector<int16_t> Samples(const std::string& bytes)
{
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// Frequency of the strongest component between 100 Hz and the Nyquist rate, in 5 Hz steps.
double DominantHz(const std::vector<int16_t>& pcm, int rate)
{
    const size_t skip = std::min(pcm.size() / 4, static_cast<size_t>(rate / 10)); // codec warm-up
    const size_t n = std::min(pcm.size() - skip, static_cast<size_t>(rate / 2));
    double bestHz = 0, best = -1;
    for (double hz = 100; hz < rate / 2.0; hz += 5) {
        const double w = 2 * M_PI * hz / rate, coeff = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < n; ++i) {
            const double s0 = pcm[skip + i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        if (power > best) {
            best = power;
            bestHz = hz;
        }
    }
    return bestHz;
}

struct Messages {
    std::mutex m;
    std::vector<std::pair<int, int>> got;
    static void KV_CALLBACK Handler(int handle, int code, void* user)
    {
        auto* self = static_cast<Messages*>(user);
        std::lock_guard<std::mutex> g(self->m);
        self->got.emplace_back(handle, code);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m);
        got.clear();
    }
    int Count(int handle, int code)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& p : got)
            n += p.first == handle && p.second == code;
        return n;
    }
};

class VoiceTalk : public SimFixture {
protected:
    static void SetUpTestSuite()
    {
        SimFixture::SetUpTestSuite();
        ASSERT_NE(sim, nullptr);
        ASSERT_EQ(0, KV_InitLib(KV_LIB_DIR));
        KV_SetMessageHandler(&Messages::Handler, &messages);
        char tmpl[] = "/tmp/kv-voice-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    static void TearDownTestSuite()
    {
        KV_SetMessageHandler(nullptr, nullptr);
        KV_FiniLib();
        SimFixture::TearDownTestSuite();
        std::system(("rm -rf " + dir).c_str());
    }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SimFixture::SetUp());
        VOX(VoxlaneTest_Reset)();
        Voice(R"({"cmd":"voice_reset"})");
        ASSERT_TRUE(sim->ClearRequests());
        messages.Clear();
    }
    void TearDown() override { KvResetTimesForTest(); }

    static std::string Voice(const std::string& cmd)
    {
        std::string p;
        EXPECT_TRUE(sim->Command(cmd, &p)) << cmd << ": " << p;
        return p;
    }
    static int Start(const char* auth, int type, int bitRate = -1, int sampleRate = -1,
                     const char* audioPath = "/voice/audio")
    {
        return KV_StartVoiceTalk(sim->Url("/voice/open").c_str(), sim->Url("/voice/close").c_str(),
                                 sim->Url(audioPath).c_str(), auth, type, bitRate, sampleRate, -1, -1);
    }
    static int Counts(const char* key)
    {
        const std::string p = Voice(R"({"cmd":"voice_counts"})");
        const size_t k = p.find(std::string("\"") + key + "\"");
        return k == std::string::npos ? -1 : std::atoi(p.c_str() + p.find(':', k) + 1);
    }
    // Bytes the send channels received, in order of the channels.
    static std::vector<std::string> Sent()
    {
        const std::string p = Voice(R"({"cmd":"voice_sent"})");
        std::vector<std::string> out;
        for (size_t at = p.find("\"b64\": \""); at != std::string::npos; at = p.find("\"b64\": \"", at + 1)) {
            const size_t from = at + 8;
            out.push_back(UnB64(p.substr(from, p.find('"', from) - from)));
        }
        return out;
    }
    // The recorded heads whose request line starts with method and names the path.
    static std::vector<std::string> Heads(const std::string& method, const std::string& path)
    {
        std::vector<std::string> out;
        const int n = sim->RequestCount();
        for (int i = 0; i < n; ++i) {
            const std::string h = Head(sim->Request(i));
            if (h.rfind(method + " " + path, 0) == 0)
                out.push_back(h);
        }
        return out;
    }

    static Messages messages;
    static std::string dir;
};

Messages VoiceTalk::messages;
std::string VoiceTalk::dir;

const char kFixed[] = "User-Agent: KV-HTTP/1.0\r\n"
                      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*.*;q=0.8\r\n"
                      "Accept-Language: ZH-cn;zh;q=0.5\r\n"
                      "Accept-Charset: gb2312,utf8;q=0.7,*;q=0.7\r\n";

TEST_F(VoiceTalk, RequestHeadsUnderBasicCookieAndDigest)
{
    const std::string host = "HOST: 127.0.0.1\r\n";
    struct Case {
        const char* name;
        std::string auth;
        std::string authLine; // empty: checked by prefix (Digest answers vary)
        bool digest;
    };
    const Case cases[] = {
        {"basic", B64("admin:12345"), "Authorization: Basic " + B64("admin:12345") + "\r\n", false},
        {"cookie", B64("::abc123"), "Cookie: WebSession=abc123\r\n", false},
        {"digest", B64(":admin:12345"), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Voice(std::string(R"({"cmd":"voice_config","digest":)") + (c.digest ? "true" : "false") + "}");
        ASSERT_TRUE(sim->ClearRequests());
        const int h = Start(c.auth.c_str(), 1);
        ASSERT_GE(h, 0) << KV_GetLastError();
        ASSERT_EQ(0, KV_StopVoiceTalk(h));
        const auto open = Heads("PUT", "/voice/open"), close = Heads("PUT", "/voice/close");
        const auto send = Heads("PUT", "/voice/audio"), recv = Heads("GET", "/voice/audio");
        ASSERT_EQ(c.digest ? 2u : 1u, open.size());
        ASSERT_EQ(c.digest ? 2u : 1u, close.size());
        ASSERT_EQ(c.digest ? 2u : 1u, send.size());
        ASSERT_EQ(c.digest ? 2u : 1u, recv.size());
        auto expect = [&](const std::string& got, const std::string& line, const std::string& authLine,
                          const std::string& rest) {
            if (!c.digest) {
                EXPECT_EQ(line + host + kFixed + authLine + rest + "\r\n", got);
                return;
            }
            // The answered request carries the Digest header where the others carry theirs.
            const std::string before = line + host + kFixed + "Authorization: Digest ";
            EXPECT_EQ(before, got.substr(0, before.size())) << got;
            const size_t end = got.find("\r\n", before.size());
            EXPECT_EQ(rest + "\r\n", got.substr(end + 2)) << got;
        };
        const std::string& last = [&](const std::vector<std::string>& v) -> const std::string& {
            return v.back();
        }(open);
        expect(last, "PUT /voice/open HTTP/1.1\r\n", c.authLine, "Content-Length: 0\r\n");
        expect(close.back(), "PUT /voice/close HTTP/1.1\r\n", c.authLine, "Content-Length: 0\r\n");
        expect(send.back(), "PUT /voice/audio HTTP/1.1\r\n", c.authLine,
               "Connection: keep-alive\r\nContent-Length: 0\r\nContent-Type: application/octet-stream\r\n");
        expect(recv.back(), "GET /voice/audio HTTP/1.1\r\n", c.authLine, "Connection: keep-alive\r\n");
    }
}

TEST_F(VoiceTalk, ArgumentsAndHandles)
{
    EXPECT_EQ(-1, KV_StartVoiceTalk(nullptr, "c", "a", nullptr, 0, -1, -1, -1, -1));
    EXPECT_EQ(5, KV_GetLastError());
    EXPECT_EQ(-1, KV_StopVoiceTalk(-1));
    EXPECT_EQ(-1, KV_StopVoiceTalk(32));
    EXPECT_EQ(-1, KV_StopVoiceTalk(0));
}

TEST_F(VoiceTalk, CardOneUnreadableThenCardTwoIsUsed)
{
    VOX(VoxlaneTest_SetSoundCards)(2);
    VOX(VoxlaneTest_FailCall)("GetOneSoundCardInfo", 0, 604, 1);
    const int h = Start(nullptr, 2);
    ASSERT_GE(h, 0) << KV_GetLastError();
    EXPECT_EQ(2, VOX(VoxlaneTest_CallCount)("GetOneSoundCardInfo"));
    EXPECT_EQ(0, KV_StopVoiceTalk(h));
    EXPECT_EQ(0, VOX(VoxlaneTest_LiveHandles)());
}

TEST_F(VoiceTalk, AnOpenRefusedWith403ReleasesBothHandlesAndSendsNoClose)
{
    Voice(R"({"cmd":"voice_config","open_status":403})");
    EXPECT_EQ(-1, Start(nullptr, 2));
    EXPECT_EQ(7007, KV_GetLastError()) << "the device's status code in the refusal";
    EXPECT_EQ(0, VOX(VoxlaneTest_LiveHandles)());
    EXPECT_EQ(1, Counts("open"));
    EXPECT_EQ(0, Counts("close"));
    EXPECT_EQ(0, Counts("send"));
}

TEST_F(VoiceTalk, RefusedChannelsFailTheStartAndSendTheClose)
{
    for (const char* field : {"recv_status", "send_status"}) {
        SCOPED_TRACE(field);
        Voice(R"({"cmd":"voice_reset"})");
        // The send channel's answer is read only under Digest.
        Voice(std::string(R"({"cmd":"voice_config","digest":true,")") + field + R"(":404})");
        EXPECT_EQ(-1, Start(B64(":admin:12345").c_str(), 2));
        EXPECT_EQ(7007, KV_GetLastError());
        EXPECT_EQ(1, Counts("close"));
        EXPECT_EQ(0, VOX(VoxlaneTest_LiveHandles)());
    }
}

TEST_F(VoiceTalk, AFailureAtTheLastStepKeepsItsCodeSendsTheCloseAndLeavesNoThread)
{
    const int before = kvproc::Threads();
    for (const char* call : {"StartCapture", "OpenStreamEx", "StartPlay"}) {
        SCOPED_TRACE(call);
        VOX(VoxlaneTest_Reset)();
        Voice(R"({"cmd":"voice_reset"})");
        VOX(VoxlaneTest_FailCall)(call, 0, 777, 1);
        EXPECT_EQ(-1, Start(nullptr, 2));
        EXPECT_EQ(777, KV_GetLastError()) << "undo steps do not overwrite the first failure";
        EXPECT_EQ(1, Counts("close"));
        EXPECT_EQ(0, VOX(VoxlaneTest_LiveHandles)());
        EXPECT_EQ(0, VOX(VoxlaneTest_CaptureThreads)());
    }
    EXPECT_LE(kvproc::Threads(), before);
}

TEST_F(VoiceTalk, TheDeviceClosingTheReceiveChannelGivesMessage3Once)
{
    Voice(R"({"cmd":"voice_config","end":"close","lead_ms":300,"data_b64":")" + B64(std::string(800, '\x7f')) +
          R"("})");
    const int h = Start(nullptr, 2);
    ASSERT_GE(h, 0);
    for (int i = 0; i < 200 && messages.Count(h, KV_MSG_VOICETALK_EXCEPTION) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, messages.Count(h, KV_MSG_VOICETALK_EXCEPTION));
    EXPECT_EQ(800, VOX(VoxlaneTest_PlayedBytes)());
    EXPECT_EQ(0, KV_StopVoiceTalk(h));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, messages.Count(h, KV_MSG_VOICETALK_EXCEPTION)) << "a normal stop reports nothing";
}

TEST_F(VoiceTalk, A76thEmptyReadInARowIsALostChannel)
{
    KvSetTimeForTest(KvTime::VoiceStepMs, 10); // 75 empty reads of 10 ms are still silence
    for (int type : {2, 5}) {
        SCOPED_TRACE(type);
        messages.Clear();
        const auto start = std::chrono::steady_clock::now();
        const int h = Start(nullptr, type);
        ASSERT_GE(h, 0);
        for (int i = 0; i < 300 && messages.Count(h, KV_MSG_VOICETALK_EXCEPTION) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(1, messages.Count(h, KV_MSG_VOICETALK_EXCEPTION));
        EXPECT_GE(waited, std::chrono::milliseconds(700));
        EXPECT_EQ(0, KV_StopVoiceTalk(h));
    }
}

std::string Unit(const std::string& body)
{
    const uint32_t n = static_cast<uint32_t>(body.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

TEST_F(VoiceTalk, FramedFragmentationReachesPlaybackWhole)
{
    std::string big;
    for (int i = 0; i < 7000; ++i)
        big += char(i * 7);
    const std::string wire = Unit("abc") + Unit("") + Unit(big) + Unit("xyz");
    unsigned long long sum = 0;
    for (char ch : std::string("abc") + big + "xyz")
        sum += (unsigned char)ch;
    Voice(R"({"cmd":"voice_config","raw_b64":")" + B64(wire) +
          R"(","pieces":[1,3,2,1000,9000],"delay_ms":30,"lead_ms":300})");
    const int h = Start(nullptr, 5);
    ASSERT_GE(h, 0);
    for (int i = 0; i < 300 && VOX(VoxlaneTest_PlayedBytes)() < 7006; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(7006, VOX(VoxlaneTest_PlayedBytes)());
    EXPECT_EQ(sum, VOX(VoxlaneTest_PlayedSum)());
    EXPECT_EQ(0, messages.Count(h, KV_MSG_VOICETALK_EXCEPTION));
    EXPECT_EQ(0, KV_StopVoiceTalk(h));

    // A length above 1 MiB is a broken channel.
    Voice(R"({"cmd":"voice_config","raw_b64":")" + B64(std::string("\x7f\xff\xff\xff") + "data") + R"("})");
    const int h2 = Start(nullptr, 5);
    ASSERT_GE(h2, 0);
    for (int i = 0; i < 200 && messages.Count(h2, KV_MSG_VOICETALK_EXCEPTION) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, messages.Count(h2, KV_MSG_VOICETALK_EXCEPTION));
    EXPECT_EQ(0, KV_StopVoiceTalk(h2));
}

// The bodies of a framed send channel's whole units (each a 4-byte big-endian length and the
// body); *end is where the bytes after the last whole unit begin.
std::vector<std::string> FramedUnits(const std::string& wire, size_t* end)
{
    std::vector<std::string> bodies;
    size_t at = 0;
    while (at + 4 <= wire.size()) {
        const uint32_t n = (unsigned char)wire[at] << 24 | (unsigned char)wire[at + 1] << 16 |
                           (unsigned char)wire[at + 2] << 8 | (unsigned char)wire[at + 3];
        if (at + 4 + n > wire.size())
            break;
        bodies.push_back(wire.substr(at + 4, n));
        at += 4 + n;
    }
    *end = at;
    return bodies;
}

// Splits a framed send channel into its units' bodies.
std::string Unframe(const std::string& wire, int* units)
{
    size_t end = 0;
    const std::vector<std::string> bodies = FramedUnits(wire, &end);
    *units = static_cast<int>(bodies.size());
    std::string out;
    for (const std::string& b : bodies)
        out += b;
    return out;
}

// Reads a framed send channel: the units it holds whole (each must be one ADTS frame) and the
// bytes after the last whole unit.
struct Units {
    int whole = 0;
    int bad = 0; // units that are not one ADTS frame: a stream out of step
    std::string tail;
};
Units ReadUnits(const std::string& wire)
{
    Units u;
    size_t end = 0;
    for (const std::string& unit : FramedUnits(wire, &end)) {
        const size_t n = unit.size();
        const unsigned char* body = reinterpret_cast<const unsigned char*>(unit.data());
        const bool adts = n >= 7 && body[0] == 0xFF && (body[1] & 0xF0) == 0xF0 &&
                          ((body[3] & 3u) << 11 | body[4] << 3 | body[5] >> 5) == n;
        if (!adts)
            ++u.bad;
        else
            ++u.whole;
    }
    u.tail = wire.substr(end);
    return u;
}

// The socket takes only the first 2 bytes of a framed unit (half its length): the rest of the
// unit is sent after it, or, when that fails or its time is up, the send channel is closed.
// The device never sees part of a unit followed by another unit.
TEST_F(VoiceTalk, AUnitCutPartWayIsFinishedOrEndsTheSendChannel)
{
    struct Case {
        const char* name;
        bool sendsFail; // every send after the cut fails
        int finishMs;   // time to finish a unit already partly sent
        bool goesOn;    // the channel stays and later units follow whole
    };
    const Case cases[] = {
        {"the rest goes", false, 1000, true},
        {"later sends fail", true, 1000, false},
        {"no time to finish", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Voice(R"({"cmd":"voice_reset"})");
        KvSetTimeForTest(KvTime::VoiceUnitFinishMs, c.finishMs);
        const int h = Start(nullptr, 5);
        ASSERT_GE(h, 0) << KV_GetLastError();
        auto units = [] {
            const auto sent = Sent();
            return sent.empty() ? Units{} : ReadUnits(sent[0]);
        };
        for (int i = 0; i < 300 && units().whole < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int before = units().whole;
        ASSERT_GE(before, 3);
        OsaTestCutSends(2, c.sendsFail);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        OsaTestCutSends(-1, false); // the close request of the stop must go out
        ASSERT_EQ(0, KV_StopVoiceTalk(h));

        const auto sent = Sent();
        ASSERT_EQ(1u, sent.size());
        const Units u = ReadUnits(sent[0]);
        EXPECT_EQ(0, u.bad);
        if (c.goesOn) {
            EXPECT_GT(u.whole, before + 3) << "units go on after the cut one";
            EXPECT_EQ(0u, u.tail.size());
        } else {
            // The cut unit's first 2 bytes are the last the device received.
            EXPECT_EQ(2u, u.tail.size());
            EXPECT_LE(u.whole, before + 3) << "no unit after the cut one";
        }
        KvResetTimesForTest();
    }
}

TEST_F(VoiceTalk, ACapturedToneReachesTheDeviceInEveryCodec)
{
    struct Case {
        int type, bitRate, sampleRate;
        const char* input; // ffmpeg's reading of the bytes
        int rate;
        bool framed;
    };
    const Case cases[] = {
        {2, -1, -1, "-f alaw -ar 8000 -ac 1", 8000, false},
        {1, -1, -1, "-f mulaw -ar 8000 -ac 1", 8000, false},
        {0, -1, -1, "-f mp3", 16000, false},
        {3, -1, -1, "-f g726 -code_size 2 -sample_rate 8000", 8000, false},
        {4, -1, -1, "-f g722", 16000, false},
        {5, -1, -1, "-f aac", 32000, true},
        {6, 0, 0, "-f s16le -ar 16000 -ac 1", 16000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("audio type " + std::to_string(c.type));
        Voice(R"({"cmd":"voice_reset"})");
        const int h = Start(nullptr, c.type, c.bitRate, c.sampleRate);
        ASSERT_GE(h, 0) << KV_GetLastError();
        std::this_thread::sleep_for(std::chrono::milliseconds(c.type == 3 ? 1600 : 900));
        ASSERT_EQ(0, KV_StopVoiceTalk(h));
        const auto sent = Sent();
        ASSERT_EQ(1u, sent.size());
        std::string bytes = sent[0];
        if (c.framed) {
            int units = 0;
            bytes = Unframe(sent[0], &units);
            EXPECT_GT(units, 5);
            EXPECT_EQ(0xFF, (unsigned char)bytes[0]) << "ADTS frames";
        }
        ASSERT_GT(bytes.size(), 100u);
        const std::string in = dir + "/sent.bin", out = dir + "/sent.pcm";
        WriteFile(in, bytes);
        const std::string cmd = "ffmpeg -v error -y " + std::string(c.input) + " -i " + in + " -f s16le -ac 1 -ar " +
                                std::to_string(c.rate) + " " + out;
        ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
        const double hz = DominantHz(Samples(ReadFile(out)), c.rate);
        EXPECT_NEAR(1000.0, hz, 20.0);
    }
}

TEST_F(VoiceTalk, AudioFromTheDeviceIsPlayedIntoAWavThatMatchesFfmpegsDecode)
{
    struct Case {
        int type;
        const char* encode; // ffmpeg output options for the device's audio
        const char* input;
        const char* framing;
        int tolerance;
    };
    const Case cases[] = {
        {1, "-ar 8000 -ac 1 -c:a pcm_mulaw -f mulaw", "-f mulaw -ar 8000 -ac 1",
         R"("framed":false,"pieces":[1,77,320,3001])", 0},
        {5, "-ar 32000 -ac 1 -c:a aac -b:a 32k -f adts", "-f aac",
         R"("framed":true,"unit":"adts","pieces":[1,3,50,700])", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encode);
        VOX(VoxlaneTest_Reset)();
        Voice(R"({"cmd":"voice_reset"})");
        const std::string dev = dir + "/device.bin", ref = dir + "/ref.pcm", wav = dir + "/played.wav";
        std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 " + std::string(c.encode) +
                          " " + dev;
        ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
        cmd = "ffmpeg -v error -y " + std::string(c.input) + " -i " + dev + " -f s16le " + ref;
        ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
        const std::string bytes = ReadFile(dev);
        Voice(R"({"cmd":"voice_config","delay_ms":2,"lead_ms":300,"data_b64":")" + B64(bytes) + "\"," + c.framing +
              "}");
        VOX(VoxlaneTest_SetPlaySink)(wav.c_str());
        const int h = Start(nullptr, c.type);
        ASSERT_GE(h, 0);
        long long want = static_cast<long long>(bytes.size());
        if (std::string(c.framing).find("true") != std::string::npos)
            want = bytes.size(); // unit bodies are the ADTS frames, whole
        for (int i = 0; i < 400 && VOX(VoxlaneTest_PlayedBytes)() < want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(want, VOX(VoxlaneTest_PlayedBytes)());
        ASSERT_EQ(0, KV_StopVoiceTalk(h));
        const std::string played = ReadFile(wav);
        ASSERT_GT(played.size(), 44u);
        const auto got = Samples(played.substr(44)), expect = Samples(ReadFile(ref));
        // The parser of a framed codec holds back the last frame until the next one begins.
        ASSERT_GE(got.size() + 2048, expect.size());
        ASSERT_LE(got.size(), expect.size());
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::abs(got[i] - expect[i]));
        EXPECT_LE(worst, c.tolerance);
    }
}

} // namespace
