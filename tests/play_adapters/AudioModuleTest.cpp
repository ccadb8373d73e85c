// The audio adapter through the real dlopen path, against our libVoxlane.so stand-in and its
// variants: the exactly-1 success test, the 600 and library codes of failures, pointers that
// are null before the first load and after the last unload, and what voice talk relies on of
// the library (sound cards, paced capture through the callback, playback in any pieces).
#include "AdapterFixture.h"

#include "core/KvErrors.h"
#include "core/ModulePaths.h"
#include "session/AudioModule.h"
#include "siblings/include/VoxlaneTest.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace adapter_test;

namespace {

// Drives the audio adapter's single shared instance through load, handle, call and unload, and
// checks return values together with the last SDK error. The fixture sets the module folder, loads
// the library and resets its test state, then opens one capture and one play handle on card 1. A
// table holds one lambda per wrapper, so the failure tests can run the same checks over the whole
// set. Because the instance outlives a test, teardown must bring its load count back to zero.
// Test-control functions are bound afresh from the loaded file and work only while a load is held.
const std::string kFile = LibFile("libVoxlane.so");

// The callback runs on the library's thread while the test reads the counters, so they change only
// inside the gate's Update, which also wakes the waiting test.
struct Capture {
    Gate gate;
    int frames = 0;
    int bytes = 0;
    int afterStop = 0;
    bool stopped = false;
    static int Cb(AUDIO_FRAME* frame, void* user)
    {
        auto* c = static_cast<Capture*>(user);
        c->gate.Update([&] {
            ++c->frames;
            c->bytes = frame->length;
            // Counts a frame only if it arrives while stopped is set. The test sets that flag
            // after the stop or release has returned, so any count means a late callback.
            c->afterStop += c->stopped ? 1 : 0;
        });
        return 0;
    }
};

AUDIO_PARAM Param(int rate, int bitRate, int channels = 1)
{
    AUDIO_PARAM p;
    p.channels = static_cast<uint16_t>(channels);
    p.bitsPerSample = 16;
    p.sampleRate = rate;
    p.bitRate = bitRate;
    p.codec = 3;
    return p;
}

class AudioModuleTest : public ::testing::Test {
public: // the wrapper table below reaches the handles
    CAudioModule* audio = CAudioModule::GetInstance();
    SOUND_CARD_INFO card{};
    // -1 stands for no handle. The wrappers called before the first load run with these values.
    int capture = -1, play = -1;

    void SetUp() override { ASSERT_EQ(0, InitModulePaths(KV_LIB_DIR)); }
    void TearDown() override
    {
        // Loads are counted, so one unload may not be enough. The loop also cleans up after a test
        // that an ASSERT ended early, which would otherwise leave its loads to the next test.
        while (audio->InitCount() > 0)
            audio->UnloadVoxlaneLib();
        EXPECT_FALSE(IsLoaded(kFile));
        // Puts the standard folder back, since a test may have pointed the paths at a variant or
        // at a folder that does not exist.
        InitModulePaths(KV_LIB_DIR);
    }
    void Load(const std::string& folder = KV_LIB_DIR)
    {
        ASSERT_EQ(0, InitModulePaths(folder.c_str()));
        ASSERT_TRUE(audio->LoadAudioMdLib());
        // Looks the library up by its current path instead of kFile, so that a variant's own copy
        // is reset.
        if (auto reset = KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_Reset))
            reset();
    }
    void OpenHandles()
    {
        int count = 0;
        ASSERT_EQ(0, audio->GetSoundCardNum(&count));
        ASSERT_GE(count, 1);
        ASSERT_EQ(0, audio->GetOneSoundCardInfo(1, &card));
        ASSERT_EQ(0, audio->CreateCaptureHandle(&capture, &card));
        ASSERT_EQ(0, audio->CreatePlayHandle(&play, &card));
        ASSERT_GE(capture, 0);
        ASSERT_GE(play, 0);
    }
    void FailCall(const char* name, int answer, int code)
    {
        KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_FailCall)(name, answer, code, 1);
    }
};

// Every wrapper, on the handles of the fixture.
struct Wrapper {
    const char* name;
    bool hasHandle; // failures leave the library's code (else 600)
    // Takes the fixture as an argument, so the handles are read at call time and a table built
    // before OpenHandles still uses the current ones.
    std::function<int(AudioModuleTest&)> call;
};

std::vector<Wrapper> Wrappers()
{
    // Static, because the lambdas use param and bytes without capturing them and run after this
    // function has returned.
    static AUDIO_PARAM param = Param(16000, 16000);
    static const unsigned char bytes[4] = {1, 2, 3, 4};
    return {
        {"GetSoundCardNum", false,
         [](AudioModuleTest& t) {
             int n = 0;
             return t.audio->GetSoundCardNum(&n);
         }},
        {"GetOneSoundCardInfo", false, [](AudioModuleTest& t) { return t.audio->GetOneSoundCardInfo(1, &t.card); }},
        {"CreateCaptureHandle", false,
         [](AudioModuleTest& t) {
             // A local handle keeps the fixture's own one intact, which the test still has to
             // release.
             int h = -1;
             return t.audio->CreateCaptureHandle(&h, &t.card);
         }},
        {"CreatePlayHandle", false,
         [](AudioModuleTest& t) {
             int h = -1;
             return t.audio->CreatePlayHandle(&h, &t.card);
         }},
        {"RegisterOutputDataCallBackEx", true,
         [](AudioModuleTest& t) {
             return t.audio->RegisterOutputDataCallBackEx(t.capture, &param, &Capture::Cb, nullptr);
         }},
        {"StartCapture", true, [](AudioModuleTest& t) { return t.audio->StartCapture(t.capture); }},
        {"StopCapture", true, [](AudioModuleTest& t) { return t.audio->StopCapture(t.capture); }},
        {"ReleaseCaptureHandle", true, [](AudioModuleTest& t) { return t.audio->ReleaseCaptureHandle(t.capture); }},
        {"OpenStreamEx", true, [](AudioModuleTest& t) { return t.audio->OpenStreamEx(t.play, &param); }},
        {"InputStreamData", true, [](AudioModuleTest& t) { return t.audio->InputStreamData(t.play, bytes, 4); }},
        {"StartPlay", true, [](AudioModuleTest& t) { return t.audio->StartPlay(t.play); }},
        {"StopPlay", true, [](AudioModuleTest& t) { return t.audio->StopPlay(t.play); }},
        {"ReleasePlayHandle", true, [](AudioModuleTest& t) { return t.audio->ReleasePlayHandle(t.play); }},
    };
}

TEST_F(AudioModuleTest, EveryWrapperFailsWith600BeforeTheFirstLoadAndAfterTheLastUnload)
{
    for (int phase = 0; phase < 2; ++phase) {
        for (const auto& w : Wrappers()) {
            SCOPED_TRACE(std::string(w.name) + (phase ? " after unload" : " before load"));
            // Clears the code left by the previous wrapper, so the 600 expected below must come
            // from this call.
            SetSDKLastError(0);
            EXPECT_EQ(-1, w.call(*this));
            EXPECT_EQ(KV_ERROR_AUDIO, GetSDKLastError());
        }
        Load();
        ASSERT_TRUE(audio->LoadAudioMdLib());
        EXPECT_EQ(2, audio->InitCount());
        audio->UnloadVoxlaneLib();
        EXPECT_TRUE(IsLoaded(kFile)) << "one load is still held";
        audio->UnloadVoxlaneLib();
        EXPECT_FALSE(IsLoaded(kFile));
    }
}

TEST_F(AudioModuleTest, ALibraryThatCannotBeLoadedGivesError1)
{
    // Setting the paths succeeds even for a missing folder; the failure shows only when the
    // library is loaded.
    ASSERT_EQ(0, InitModulePaths("/nonexistent-kv-folder"));
    SetSDKLastError(0);
    EXPECT_FALSE(audio->LoadAudioMdLib());
    EXPECT_EQ(KV_ERROR_LOAD_LIB_FAILED, GetSDKLastError());
    EXPECT_EQ(0, audio->InitCount());
}

TEST_F(AudioModuleTest, OnlyTheAnswerOneIsSuccessAndFailuresLeave600OrTheLibrarysCode)
{
    Load();
    auto reset = KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_Reset);
    for (const auto& w : Wrappers()) {
        // 0 catches a wrapper that takes zero for success, 2 one that accepts any positive answer.
        for (int answer : {0, 2, -1}) {
            SCOPED_TRACE(std::string(w.name) + " answering " + std::to_string(answer));
            reset();
            // Must come before FailCall: opening the handles uses four of the wrappers in the
            // table, and an armed failure would strike here instead of in the call under test.
            OpenHandles();
            FailCall(w.name, answer, 777);
            SetSDKLastError(0);
            EXPECT_EQ(-1, w.call(*this));
            EXPECT_EQ(w.hasHandle ? 777 : KV_ERROR_AUDIO, GetSDKLastError());
            // Needed also when the tested call was the release itself, which was made to fail; the
            // live handle count after the loops must be 0.
            audio->ReleaseCaptureHandle(capture);
            audio->ReleasePlayHandle(play);
        }
    }
    // Runs while the library is still loaded, as the control function could not be bound after
    // teardown.
    EXPECT_EQ(0, KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_LiveHandles)());
}

TEST_F(AudioModuleTest, TheVariantsLackingAFunction)
{
    // Without the error query a failed handle call leaves 600.
    Load(VariantDir("voxlane-no-getlasterror"));
    OpenHandles();
    SetSDKLastError(0);
    // The library itself refuses this call, so no failure has to be armed.
    EXPECT_EQ(-1, audio->StopCapture(capture)) << "capture never started";
    EXPECT_EQ(KV_ERROR_AUDIO, GetSDKLastError());
    audio->ReleaseCaptureHandle(capture);
    audio->ReleasePlayHandle(play);
    // Brings the load count to zero before the next Load turns to another folder.
    audio->UnloadVoxlaneLib();

    // A missing function fails its own wrapper alone.
    Load(VariantDir("voxlane-no-startcapture"));
    OpenHandles();
    AUDIO_PARAM p = Param(8000, 0);
    // The callback would dereference this null user on the first frame, but capture cannot start
    // in this variant, so none arrives.
    EXPECT_EQ(0, audio->RegisterOutputDataCallBackEx(capture, &p, &Capture::Cb, nullptr));
    SetSDKLastError(0);
    EXPECT_EQ(-1, audio->StartCapture(capture));
    EXPECT_EQ(KV_ERROR_AUDIO, GetSDKLastError());
    EXPECT_EQ(0, audio->OpenStreamEx(play, &p));
    EXPECT_EQ(0, audio->StartPlay(play));
    EXPECT_EQ(0, audio->StopPlay(play));
    EXPECT_EQ(0, audio->ReleaseCaptureHandle(capture));
    EXPECT_EQ(0, audio->ReleasePlayHandle(play));
    audio->UnloadVoxlaneLib();
    // Teardown checks only the standard file, so the variant's unloading is checked here.
    EXPECT_FALSE(IsLoaded(VariantFile("voxlane-no-startcapture", "libVoxlane.so")));
}

TEST_F(AudioModuleTest, SoundCardsAreNumberedFromOne)
{
    Load();
    // Has to follow Load, whose reset comes first.
    KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_SetSoundCards)(2);
    int count = 0;
    ASSERT_EQ(0, audio->GetSoundCardNum(&count));
    EXPECT_EQ(2, count);
    for (int n : {1, 2}) {
        SOUND_CARD_INFO info{};
        EXPECT_EQ(0, audio->GetOneSoundCardInfo(n, &info));
        EXPECT_EQ(n, info.cardNumber);
        EXPECT_NE('\0', info.name[0]);
    }
    // The numbers just outside the valid range 1 to 2.
    for (int n : {0, 3}) {
        SOUND_CARD_INFO info{};
        SetSDKLastError(0);
        EXPECT_EQ(-1, audio->GetOneSoundCardInfo(n, &info));
        EXPECT_EQ(KV_ERROR_AUDIO, GetSDKLastError());
    }
    // Having no card is not an error: the call succeeds and reports 0.
    KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_SetSoundCards)(0);
    ASSERT_EQ(0, audio->GetSoundCardNum(&count));
    EXPECT_EQ(0, count);
}

TEST_F(AudioModuleTest, CapturedFramesArriveOnTheLibrarysThreadUntilStopCaptureReturns)
{
    Load();
    KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_SetCapture)(2, 0);
    KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_SetSource)(VOXLANE_SOURCE_PATTERN, nullptr, 0);
    OpenHandles();
    Capture c;
    AUDIO_PARAM p = Param(16000, 32000);
    ASSERT_EQ(0, audio->RegisterOutputDataCallBackEx(capture, &p, &Capture::Cb, &c));
    AUDIO_PARAM seen{};
    ASSERT_EQ(0, KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_GetLastParam)(1, &seen));
    // Compares the whole structure, so the parameters must reach the library unchanged.
    EXPECT_EQ(0, std::memcmp(&p, &seen, sizeof p));
    ASSERT_EQ(0, audio->StartCapture(capture));
    ASSERT_TRUE(c.gate.WaitFor([&] { return c.frames >= 3; }));
    {
        // Capture is still running, so the byte count is read under the callback's mutex.
        std::lock_guard<std::mutex> g(c.gate.m);
        // 32000 bits per second are 4000 bytes per second, which gives 8 bytes in 2 ms.
        EXPECT_EQ(32000 / 8 * 2 / 1000, c.bytes) << "bit rate times the 2 ms interval";
    }
    ASSERT_EQ(0, audio->StopCapture(capture));
    // Set only after StopCapture has returned; set earlier, it would count frames that may still
    // rightly arrive.
    c.gate.Update([&] { c.stopped = true; });
    EXPECT_EQ(0, KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_CaptureThreads)());

    // Capture again, then release without a stop: the release ends it too.
    ASSERT_EQ(0, audio->StartCapture(capture));
    c.gate.Update([&] { c.stopped = false; });
    ASSERT_TRUE(c.gate.WaitFor([&] { return c.frames >= 6; }));
    ASSERT_EQ(0, audio->ReleaseCaptureHandle(capture));
    c.gate.Update([&] { c.stopped = true; });
    EXPECT_EQ(0, KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_CaptureThreads)());
    std::lock_guard<std::mutex> g(c.gate.m);
    EXPECT_EQ(0, c.afterStop);
    audio->ReleasePlayHandle(play);
}

TEST_F(AudioModuleTest, PlaybackAcceptsAudioInPiecesOfAnySize)
{
    Load();
    OpenHandles();
    AUDIO_PARAM p = Param(8000, 64000, 2);
    ASSERT_EQ(0, audio->OpenStreamEx(play, &p));
    ASSERT_EQ(0, audio->StartPlay(play));
    unsigned long long sum = 0;
    long long total = 0;
    // 1 and 7 bytes are no whole number of 4-byte stereo samples. The four pieces add up to 6128
    // bytes.
    for (int n : {1, 7, 1000, 5120}) {
        std::vector<unsigned char> piece(n);
        for (int i = 0; i < n; ++i) {
            piece[i] = static_cast<unsigned char>(i * 3);
            // Adds the stored byte, not i * 3, which wraps at 256: for i = 86 the product 258 is
            // stored as 2.
            sum += piece[i];
        }
        total += n;
        EXPECT_EQ(0, audio->InputStreamData(play, piece.data(), n));
    }
    EXPECT_EQ(total, KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_PlayedBytes)());
    EXPECT_EQ(4, KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_PlayedPieces)());
    EXPECT_EQ(sum, KV_BIND_TEST_FN(GetVoxlanePath(), VoxlaneTest_PlayedSum)());
    ASSERT_EQ(0, audio->StopPlay(play));
    ASSERT_EQ(0, audio->ReleasePlayHandle(play));
    SetSDKLastError(0);
    EXPECT_EQ(-1, audio->InputStreamData(play, nullptr, 0)) << "a released handle";
    // The library's own code instead of 600 shows that the handle was refused by the library.
    EXPECT_EQ(VOXIO_ERR_HANDLE, GetSDKLastError());
    audio->ReleaseCaptureHandle(capture);
}

} // namespace
