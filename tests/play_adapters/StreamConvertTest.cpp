// The stream conversion adapter through the real dlopen path, against our libRemuxel.so
// stand-in: the shared load, the converter table and its trampoline, the -1 convention without
// error codes, the files the stand-in writes, and the two mended faults (a deleted object left
// in the table after a refused stop; a second stop of a conversion being stopped).
#include "AdapterFixture.h"

#include "core/KvErrors.h"
#include "core/ModulePaths.h"
#include "play/StreamConvert.h"
#include "siblings/include/RemuxelTest.h"
#include "siblings/include/StreamHead.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

using namespace adapter_test;

namespace {

const std::string kFile = LibFile("libRemuxel.so");

std::vector<unsigned char> Head()
{
    KV_STREAM_HEAD_INFO info = {KV_CODEC_H264, 320, 240, 25, 0, 0, 0, KV_FORM_FRAMES, 0, 0};
    std::vector<unsigned char> h(KV_STREAM_HEAD_SIZE);
    KvMakeStreamHead(h.data(), &info);
    return h;
}

std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Byte counts the owner's callback received, and the user value it was handed.
struct Output {
    std::vector<unsigned> counts;
    void* lastUser = nullptr;
    static void Cb(void* record, void* user)
    {
        auto* o = static_cast<Output*>(user);
        o->counts.push_back(static_cast<const uint32_t*>(record)[1]); // second 32-bit word
        o->lastUser = user;
    }
};

class StreamConvertTest : public ::testing::Test {
protected:
    std::string dir;
    std::vector<unsigned char> head = Head();

    void SetUp() override
    {
        char tmpl[] = "/tmp/kv-convert-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        LoadFrom(KV_LIB_DIR);
    }
    void LoadFrom(const std::string& folder)
    {
        ASSERT_EQ(0, InitModulePaths(folder.c_str()));
        ASSERT_TRUE(CStreamConvert::LoadConvertLib());
        auto reset = KV_BIND_TEST_FN(GetRemuxelPath(), RemuxelTest_Reset);
        if (reset)
            reset();
    }
    void TearDown() override
    {
        while (CStreamConvert::InitCount() > 0)
            CStreamConvert::UnloadConvertLib();
        EXPECT_FALSE(IsLoaded(kFile));
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    int Calls(const char* name) { return KV_BIND_TEST_FN(GetRemuxelPath(), RemuxelTest_CallCount)(name); }
    int LiveHandles() { return KV_BIND_TEST_FN(GetRemuxelPath(), RemuxelTest_LiveHandles)(); }
    void FailCall(const char* name, int times = 1)
    {
        KV_BIND_TEST_FN(GetRemuxelPath(), RemuxelTest_FailCall)(name, RMXL_ERR_SCRIPTED, times);
    }
    std::string Path(const char* name) const { return dir + "/" + name; }
};

TEST_F(StreamConvertTest, ConversionsShareOneLoadAndReuseTableIndices)
{
    ASSERT_TRUE(CStreamConvert::LoadConvertLib());
    EXPECT_EQ(2, CStreamConvert::InitCount());
    CStreamConvert a, b, c;
    ASSERT_EQ(0, a.GreateHead(Path("a").c_str(), head.data(), RMXL_TARGET_MP4, 1));
    ASSERT_EQ(0, b.GreateHead(Path("b").c_str(), head.data(), RMXL_TARGET_PS, 1));
    EXPECT_EQ(0, a.TableIndex());
    EXPECT_EQ(1, b.TableIndex());
    int i0 = 0, i1 = 1;
    EXPECT_EQ(&a, StreamConvertTable(&i0, false, nullptr));
    EXPECT_EQ(&b, StreamConvertTable(&i1, false, nullptr));

    ASSERT_EQ(0, a.Stop());
    EXPECT_EQ(-1, a.TableIndex());
    EXPECT_EQ(nullptr, StreamConvertTable(&i0, false, nullptr));
    ASSERT_EQ(0, c.GreateHead(nullptr, head.data(), RMXL_TARGET_TS, 0));
    EXPECT_EQ(0, c.TableIndex()) << "the freed entry is reused";
    EXPECT_EQ(RMXL_TARGET_TS, KV_BIND_TEST_FN(GetRemuxelPath(), RemuxelTest_GetLastTargetType)());

    EXPECT_EQ(0, b.Stop());
    EXPECT_EQ(0, c.Stop());
    EXPECT_EQ(0, LiveHandles());
    CStreamConvert::UnloadConvertLib();
    EXPECT_EQ(1, CStreamConvert::InitCount());
    EXPECT_TRUE(IsLoaded(kFile));
}

TEST_F(StreamConvertTest, TheFileHoldsTheHeadAndEveryBlockAndTheCallbackTheirByteCounts)
{
    CStreamConvert conv;
    Output out;
    ASSERT_EQ(0, conv.GreateHead(Path("rec.mp4").c_str(), head.data(), RMXL_TARGET_MP4, 1));
    EXPECT_EQ(0, conv.SetCallBack(&Output::Cb, &out));
    std::vector<unsigned char> expected = head;
    for (int n : {10, 20, 30}) {
        std::vector<unsigned char> block(n, static_cast<unsigned char>(n));
        EXPECT_EQ(0, conv.Convert(block.data(), n));
        expected.insert(expected.end(), block.begin(), block.end());
    }
    EXPECT_EQ((std::vector<unsigned>{10, 20, 30}), out.counts) << "reported while the block is fed";
    EXPECT_EQ(&out, out.lastUser);

    ASSERT_EQ(0, conv.ManualSwitch(Path("rec2.mp4").c_str()));
    const unsigned char tail[] = {1, 2, 3, 4};
    EXPECT_EQ(0, conv.Convert(tail, 4));
    ASSERT_EQ(0, conv.Stop());
    EXPECT_FALSE(conv.HasHandle());
    EXPECT_EQ(expected, ReadFile(Path("rec.mp4")));
    std::vector<unsigned char> second = head;
    second.insert(second.end(), tail, tail + 4);
    EXPECT_EQ(second, ReadFile(Path("rec2.mp4"))) << "the switch reopens with the head";

    const int outputs = KV_BIND_TEST_FN(GetRemuxelPath(), RemuxelTest_OutputCalls)();
    EXPECT_EQ(-1, conv.Convert(tail, 4)) << "no handle after the stop";
    EXPECT_EQ(-1, conv.ManualSwitch(Path("rec3.mp4").c_str()));
    EXPECT_EQ(outputs, KV_BIND_TEST_FN(GetRemuxelPath(), RemuxelTest_OutputCalls)());
    EXPECT_EQ(0, LiveHandles());
}

// A file part that got no block is not kept, at a switch as at the stop, and nothing was
// reported for it; both calls still succeed.
TEST_F(StreamConvertTest, APartWithoutDataLeavesNoFile)
{
    CStreamConvert conv;
    Output out;
    ASSERT_EQ(0, conv.GreateHead(Path("empty.mp4").c_str(), head.data(), RMXL_TARGET_MP4, 1));
    conv.SetCallBack(&Output::Cb, &out);
    EXPECT_EQ(0, access(Path("empty.mp4").c_str(), F_OK)) << "open while it may still get data";
    ASSERT_EQ(0, conv.ManualSwitch(Path("kept.mp4").c_str()));
    EXPECT_NE(0, access(Path("empty.mp4").c_str(), F_OK));
    const unsigned char block[] = {9, 8, 7};
    EXPECT_EQ(0, conv.Convert(block, 3));
    ASSERT_EQ(0, conv.ManualSwitch(Path("empty2.mp4").c_str()));
    EXPECT_EQ(0, conv.Stop());
    EXPECT_NE(0, access(Path("empty2.mp4").c_str(), F_OK));
    EXPECT_EQ(std::vector<unsigned>{3}, out.counts);
    std::vector<unsigned char> kept = head;
    kept.insert(kept.end(), block, block + 3);
    EXPECT_EQ(kept, ReadFile(Path("kept.mp4")));
}

TEST_F(StreamConvertTest, AFailedCreationLeavesNoHandleAndNoRegistration)
{
    struct Case {
        const char* fails;
        int stops;    // RMXL_Stop calls
        int releases; // RMXL_Release calls
    } cases[] = {{"Create", 0, 0}, {"Start", 0, 1}, {"RegisterOutputDataCallBack", 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fails);
        KV_BIND_TEST_FN(GetRemuxelPath(), RemuxelTest_Reset)();
        FailCall(c.fails);
        SetSDKLastError(-3);
        CStreamConvert conv;
        EXPECT_EQ(-1, conv.GreateHead(Path("x").c_str(), head.data(), RMXL_TARGET_PS, 1));
        EXPECT_EQ(-3, GetSDKLastError()) << "no error code of its own";
        EXPECT_FALSE(conv.HasHandle());
        EXPECT_EQ(-1, conv.TableIndex());
        EXPECT_EQ(0, LiveHandles());
        EXPECT_EQ(c.stops, Calls("Stop"));
        EXPECT_EQ(c.releases, Calls("Release"));
        const unsigned char b[] = {1};
        EXPECT_EQ(-1, conv.Convert(b, 1));
        EXPECT_EQ(0, Calls("InputData")) << "no library call without a handle";
    }
    CStreamConvert conv;
    EXPECT_EQ(-1, conv.GreateHead(Path("x").c_str(), nullptr, RMXL_TARGET_PS, 1)) << "no head";
    EXPECT_EQ(-1, conv.GreateHead(Path("no-such-dir/x").c_str(), head.data(), RMXL_TARGET_PS, 1));
    EXPECT_EQ(0, LiveHandles());
}

TEST_F(StreamConvertTest, RemovingTheCallbackStopsTheDeliveries)
{
    CStreamConvert conv;
    Output out;
    ASSERT_EQ(0, conv.GreateHead(nullptr, head.data(), RMXL_TARGET_PS, 0));
    conv.SetCallBack(&Output::Cb, &out);
    const unsigned char b[8] = {};
    conv.Convert(b, 8);
    conv.SetCallBack(nullptr, nullptr);
    conv.Convert(b, 8);
    EXPECT_EQ(2, KV_BIND_TEST_FN(GetRemuxelPath(), RemuxelTest_OutputCalls)()) << "the library still reports";
    EXPECT_EQ(1u, out.counts.size()) << "but nothing reaches the owner";
    EXPECT_EQ(0, conv.Stop());
}

TEST_F(StreamConvertTest, StopWithoutAHandleDependsOnlyOnTheLibrarysStop)
{
    CStreamConvert conv;
    EXPECT_EQ(0, conv.Stop());
    EXPECT_EQ(0, conv.Release());
    CStreamConvert::UnloadConvertLib();
    LoadFrom(VariantDir("remuxel-no-stop"));
    EXPECT_EQ(-1, conv.Stop()) << "RMXL_Stop missing";
    CStreamConvert::UnloadConvertLib();
    EXPECT_FALSE(IsLoaded(VariantFile("remuxel-no-stop", "libRemuxel.so")));
    ASSERT_EQ(0, InitModulePaths(KV_LIB_DIR));
}

TEST_F(StreamConvertTest, AfterTheLastUnloadEveryOperationFailsWithoutCallingIn)
{
    CStreamConvert conv;
    ASSERT_EQ(0, conv.GreateHead(nullptr, head.data(), RMXL_TARGET_PS, 0));
    CStreamConvert::UnloadConvertLib();
    ASSERT_FALSE(IsLoaded(kFile));
    const unsigned char b[4] = {};
    CStreamConvert fresh;
    EXPECT_EQ(-1, fresh.GreateHead(nullptr, head.data(), RMXL_TARGET_PS, 0));
    EXPECT_EQ(-1, conv.Convert(b, 4));
    EXPECT_EQ(-1, conv.ManualSwitch("x"));
    EXPECT_EQ(-1, conv.Stop());
    EXPECT_EQ(-1, conv.Release());

    // A library that cannot be loaded: false and no error code.
    SetSDKLastError(-4);
    ASSERT_EQ(0, InitModulePaths((dir + "/empty").c_str()));
    EXPECT_FALSE(CStreamConvert::LoadConvertLib());
    EXPECT_EQ(-4, GetSDKLastError());
    ASSERT_EQ(0, InitModulePaths(KV_LIB_DIR));
    // conv still holds its (freed library's) entry; its destructor removes it.
}

TEST_F(StreamConvertTest, ADeletedConversionWhoseStopWasRefusedLeavesNoEntryBehind)
{
    int index = -1;
    {
        auto conv = std::make_unique<CStreamConvert>();
        Output out;
        ASSERT_EQ(0, conv->GreateHead(nullptr, head.data(), RMXL_TARGET_PS, 0));
        conv->SetCallBack(&Output::Cb, &out);
        FailCall("Stop");
        EXPECT_EQ(-1, conv->Stop());
        index = conv->TableIndex();
        ASSERT_GE(index, 0) << "a refused stop keeps the registration";
        EXPECT_TRUE(conv->HasHandle());
        conv.reset();
        EXPECT_EQ(nullptr, StreamConvertTable(&index, false, nullptr));
        // A late report of the library for that index reaches nobody.
        RMXL_OUTPUT_DATA rec = {1, 5, nullptr, 0};
        CStreamConvert::OutputDataCallBack(&rec, reinterpret_cast<void*>(static_cast<intptr_t>(index)));
        EXPECT_TRUE(out.counts.empty());
    }
}

TEST_F(StreamConvertTest, ASecondStopOfAConversionBeingStoppedAnswersMinusOne)
{
    CStreamConvert conv;
    ASSERT_EQ(0, conv.GreateHead(nullptr, head.data(), RMXL_TARGET_PS, 0));
    auto setGate = KV_BIND_TEST_FN(GetRemuxelPath(), RemuxelTest_SetGate);
    setGate("Stop", 1);
    int first = 1;
    std::thread stopper([&] { first = conv.Stop(); });
    ASSERT_EQ(1, KV_BIND_TEST_FN(GetRemuxelPath(), RemuxelTest_WaitAtGate)("Stop", 5000));
    EXPECT_EQ(-1, conv.Stop()) << "the first stop is still under way";
    setGate("Stop", 0);
    stopper.join();
    EXPECT_EQ(0, first);
    EXPECT_EQ(1, Calls("Stop"));
    EXPECT_EQ(1, Calls("Release")) << "the handle is released once";
    EXPECT_EQ(0, LiveHandles());
    EXPECT_EQ(0, conv.Stop()) << "a later stop finds no handle";
}

TEST_F(StreamConvertTest, ManyConversionsOnManyThreadsFindTheirOwnOwner)
{
    constexpr int kThreads = 8, kRounds = 40, kBlocks = 5;
    std::atomic<int> wrongOwner{0}, failures{0};
    struct Owner {
        std::atomic<int>* wrong;
        void* self;
        int count;
    };
    auto cb = [](void* record, void* user) {
        auto* o = static_cast<Owner*>(user);
        if (o->self != o || static_cast<const uint32_t*>(record)[1] != 16)
            o->wrong->fetch_add(1);
        ++o->count;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                Owner owner{&wrongOwner, nullptr, 0};
                owner.self = &owner;
                auto conv = std::make_unique<CStreamConvert>();
                if (conv->GreateHead(nullptr, head.data(), RMXL_TARGET_PS, 0) != 0) {
                    failures.fetch_add(1);
                    continue;
                }
                conv->SetCallBack(cb, &owner);
                unsigned char block[16] = {};
                for (int b = 0; b < kBlocks; ++b)
                    conv->Convert(block, sizeof block);
                conv->SetCallBack(nullptr, nullptr);
                if (conv->Stop() != 0 || owner.count != kBlocks)
                    failures.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, wrongOwner.load());
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, LiveHandles());
}

} // namespace
