// Shared by the RTSP transport tests: the stream-transport stand-in loaded through the
// adapter's dlopen path, and a sink that records what reaches the stream data callback.
#pragma once

#include "play_adapters/AdapterFixture.h"

#include "core/KvErrors.h"
#include "core/Timeouts.h"
#include "play/RtspStreamTrans.h"
#include "play/TransUnitMgr.h"
#include "siblings/include/ConduixTest.h"

#include <atomic>
#include <string>
#include <vector>

namespace rtsp_test {

using adapter_test::Gate;

inline const std::string& ConduixFile()
{
    static const std::string f = adapter_test::LibFile("libConduix.so");
    return f;
}
#define CONDUIX_FN(fn) KV_BIND_TEST_FN(::rtsp_test::ConduixFile(), fn)

struct Event {
    int type;
    int state;
    std::vector<unsigned char> data;
};

// What the stream data callback received; `stopped` marks the return of Stop, after which no
// call may come.
struct Sink {
    Gate gate;
    std::vector<Event> events;
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    std::atomic<bool> throwOnEvent{false};
    size_t bytes = 0;

    static int Call(int type, int state, unsigned char* data, int length, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        if (s->stopped)
            ++s->afterStop;
        s->gate.Update([&] {
            Event e{type, state, {}};
            if (data && length > 0)
                e.data.assign(data, data + length);
            s->bytes += static_cast<size_t>(length > 0 ? length : 0);
            s->events.push_back(std::move(e));
        });
        if (s->throwOnEvent && type != STREAM_DATA)
            throw 1;
        return 0;
    }
    size_t Count(int type)
    {
        std::lock_guard<std::mutex> g(gate.m);
        size_t n = 0;
        for (auto& e : events)
            n += e.type == type ? 1 : 0;
        return n;
    }
    bool WaitCount(int type, size_t n, int ms = 5000)
    {
        return gate.WaitFor(
            [&] {
                size_t c = 0;
                for (auto& e : events)
                    c += e.type == type ? 1 : 0;
                return c >= n;
            },
            ms);
    }
    std::vector<Event> Take()
    {
        std::lock_guard<std::mutex> g(gate.m);
        return events;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(gate.m);
        events.clear();
        bytes = 0;
    }
};

// The packets among the events, in order.
inline std::vector<std::vector<unsigned char>> DataPackets(const std::vector<Event>& events)
{
    std::vector<std::vector<unsigned char>> out;
    for (const auto& e : events)
        if (e.type == STREAM_DATA && e.data.size() >= 12 && (e.data[0] >> 6) == 2)
            out.push_back(e.data);
    return out;
}

// Loads the stand-in for each test and unloads it afterwards (nothing may stay loaded).
class ConduixFixture : public ::testing::Test {
protected:
    CTransUnitMgr* lib = GetTransUnitMgr();
    CRtspStreamTrans trans[4];
    Sink sink;
    unsigned char head[100] = {};
    int headLen = sizeof head;
    void SetUp() override
    {
        KvSetTimeForTest(KvTime::TransUnloadPauseMs, 1);
        ASSERT_TRUE(lib->LoadTransUnitLib(ConduixFile().c_str()));
        auto reset = CONDUIX_FN(ConduixTest_Reset);
        ASSERT_NE(nullptr, reset);
        reset();
        SetSDKLastError(0);
    }
    void TearDown() override
    {
        for (auto& t : trans)
            t.Stop(); // before the objects go: the library's threads look them up
        if (auto reset = CONDUIX_FN(ConduixTest_Reset))
            reset();
        while (lib->InitCount() > 0)
            lib->UnloadTransUnitLib();
        KvResetTimesForTest();
    }
};

} // namespace rtsp_test
