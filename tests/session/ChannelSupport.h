// Test support of the channel tests: what the three host callbacks received, and the
// simulator's channel commands.
#pragma once

#include "Korvantis.h"
#include "common/DevSim.h"
#include "session/ChannelOracle.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace chantest {

using Clock = std::chrono::steady_clock;

inline long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// One callback delivery of any of the three kinds.
struct Got {
    int command = 0; // DVR command, fisheye kind, or -1 for an alarm-stream piece
    int handle = -1;
    std::vector<unsigned char> data;
    int length = 0;
    bool dataNull = false;
    // Alarm messages: each entry's picture pointer as an offset into the data (-1: NULL).
    long long picOffset[6] = {-1, -1, -1, -1, -1, -1};
    // Fisheye: the data block the record points at.
    std::vector<unsigned char> block;
    bool terminated = false; // alarm stream: a zero byte after the piece
    void* user = nullptr;
    Clock::time_point at;
};

struct Collector {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Got> got;
    // Run inside a callback after recording (may stop a channel); its results are kept.
    int (*inside)(const Got&) = nullptr;
    std::vector<int> insideResults;

    void Add(Got g)
    {
        int (*fn)(const Got&) = nullptr;
        {
            std::lock_guard<std::mutex> l(lock);
            fn = inside;
        }
        if (fn) {
            int r = fn(g);
            std::lock_guard<std::mutex> l(lock);
            insideResults.push_back(r);
        }
        std::lock_guard<std::mutex> l(lock);
        got.push_back(std::move(g));
        changed.notify_all();
    }
    bool WaitFor(size_t n, int ms)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
    }
    std::vector<Got> Snapshot()
    {
        std::lock_guard<std::mutex> l(lock);
        return got;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(lock);
        return got.size();
    }
    size_t CountOf(int command)
    {
        std::lock_guard<std::mutex> l(lock);
        size_t n = 0;
        for (const Got& g : got)
            n += g.command == command;
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> l(lock);
        got.clear();
        insideResults.clear();
        inside = nullptr;
    }
};

inline Collector& Dvr()
{
    static Collector c;
    return c;
}
inline Collector& Fish()
{
    static Collector c;
    return c;
}
inline Collector& Trans()
{
    static Collector c;
    return c;
}

inline int KV_CALLBACK OnDvr(int command, int handle, char* data, int length)
{
    Got g;
    g.command = command;
    g.handle = handle;
    g.length = length;
    g.dataNull = data == nullptr;
    g.at = Clock::now();
    if (data && length > 0)
        g.data.assign(data, data + length);
    if (command == KV_ALARM_INFO && data && length >= 860) {
        const ALARM_INFO_RECORD* r = reinterpret_cast<const ALARM_INFO_RECORD*>(data);
        for (int i = 0; i < 6; ++i) {
            const unsigned char* p = r->struPicInfo[i].pPicBuffer;
            g.picOffset[i] = p ? static_cast<long long>(p - reinterpret_cast<unsigned char*>(data)) : -1;
        }
    }
    Dvr().Add(std::move(g));
    return 0;
}

inline int KV_CALLBACK OnFish(int kind, int handle, FISH_INFO_RECORD* record, int length)
{
    Got g;
    g.command = kind;
    g.handle = handle;
    g.length = length;
    g.at = Clock::now();
    if (record) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(record);
        g.data.assign(b, b + sizeof(*record));
        if (record->pData)
            g.block.assign(static_cast<unsigned char*>(record->pData),
                           static_cast<unsigned char*>(record->pData) + record->dwDataLen);
    }
    Fish().Add(std::move(g));
    return 0;
}

inline int KV_CALLBACK OnTrans(char* data, int length, void* user)
{
    Got g;
    g.command = -1;
    g.length = length;
    g.user = user;
    g.at = Clock::now();
    g.data.assign(data, data + length);
    g.terminated = data[length] == '\0';
    Trans().Add(std::move(g));
    return 0;
}

// The simulator's channel commands.
inline bool Push(DevSim& sim, const std::string& framesJson, const std::string& extra = "")
{
    std::string p;
    return sim.Command(R"({"cmd":"push","frames":)" + framesJson + extra + "}", &p) &&
           p.find("\"written\": 0") == std::string::npos;
}
inline bool Drop(DevSim& sim)
{
    std::string p;
    return sim.Command(R"({"cmd":"drop","all":true})", &p);
}
inline bool WaitChannels(DevSim& sim, int opened, int timeoutMs = 5000)
{
    std::string p;
    return sim.Command(R"({"cmd":"wait_channels","opened":)" + std::to_string(opened) + R"(,"timeout_ms":)" +
                           std::to_string(timeoutMs) + "}",
                       &p);
}
// A count of the simulator's channels: "opened" since it started, or "live" now (-1: no answer).
inline int ChannelCount(DevSim& sim, const char* key)
{
    std::string p;
    if (!sim.Command(R"({"cmd":"channels"})", &p))
        return -1;
    size_t k = p.find("\"" + std::string(key) + "\"");
    return k == std::string::npos ? -1 : std::atoi(p.c_str() + p.find(':', k) + 1);
}
inline int OpenedChannels(DevSim& sim) { return ChannelCount(sim, "opened"); }
inline int LiveChannels(DevSim& sim) { return ChannelCount(sim, "live"); }

// A stream route at path (a channel of any kind).
inline std::string StreamRoute(const std::string& path, const std::string& extra = "")
{
    return R"({"path":")" + path + R"(","stream":true)" + extra + "}";
}
// The routes of one channel of each kind: /alarm, /fish and /stream.
inline std::string ChannelRoutes()
{
    return "[" + StreamRoute("/alarm") + "," + StreamRoute("/fish") + "," + StreamRoute("/stream") + "]";
}

// A test's start: empty collectors, the host callbacks set; and its end, the callbacks removed.
inline void HookCallbacks()
{
    Dvr().Clear();
    Fish().Clear();
    Trans().Clear();
    KV_SetDVRMessageCallBack(OnDvr);
    KV_SetFishMsgCallBack(OnFish);
}
inline void UnhookCallbacks()
{
    KV_SetDVRMessageCallBack(nullptr);
    KV_SetFishMsgCallBack(nullptr);
}

// The host record the oracle expects for an alarm with these pictures, pointers as offsets.
inline void ExpectAlarm(const Got& g, const oracle::AlarmSpec& spec)
{
    const oracle::Bytes net = oracle::NetAlarm(spec);
    ALARM_INFO_RECORD want = oracle::HostAlarm(net.data());
    size_t total = 0;
    for (uint32_t n : spec.pictures)
        total += n;
    ASSERT_EQ(g.command, KV_ALARM_INFO);
    ASSERT_EQ(static_cast<size_t>(g.length), 860 + total);
    ASSERT_EQ(g.data.size(), 860 + total);
    ALARM_INFO_RECORD got;
    std::memcpy(&got, g.data.data(), sizeof got);
    long long at = 860;
    for (int i = 0; i < 6; ++i) {
        got.struPicInfo[i].pPicBuffer = nullptr;
        const size_t n = i < static_cast<int>(spec.pictures.size()) ? spec.pictures[i] : 0;
        if (n == 0) {
            EXPECT_EQ(g.picOffset[i], -1) << i;
            continue;
        }
        EXPECT_EQ(g.picOffset[i], at) << i;
        EXPECT_TRUE(std::equal(g.data.begin() + at, g.data.begin() + at + static_cast<long long>(n),
                               oracle::Picture(i, n, spec.seed).begin()))
            << i;
        at += static_cast<long long>(n);
    }
    EXPECT_EQ(0, std::memcmp(&got, &want, sizeof got));
}

} // namespace chantest
