#include "core/Timeouts.h"

#include <atomic>

namespace {

constexpr int kCount = static_cast<int>(KvTime::Count);

// Production values, in the order of KvTime.
constexpr int kDefaults[kCount] = {
    10000, // MessagePoolIdleMs
    100,   // TransUnloadPauseMs
    1000,  // HttpErrorBodyWaitMs
    10000, // UpgradeConnectMs
    15000, // UpgradeSendMs
    1000,  // UpgradeEarlyAnswerMs
    1000,  // UpgradeSendStepMs
    15000, // UpgradeAnswerMs
    1000,  // UpgradeStatusIntervalMs
    10000, // RtspDescribeWaitMs
    10000, // SHttpConnectMs
    15000, // SHttpRequestMs
    5000,  // SHttpReplyWaitMs
    3000,  // SHttpCmdReplyWaitMs
    5000,  // SHttpHeadWaitMs
    2000,  // SHttpLiveRecvMs
    3000,  // SHttpPlaybackRecvMs
    3000,  // SHttpHeartBeatMs
    1000,  // SHttpHeartBeatSendMs
    5000,  // SHttpCmdSendMs
    10000, // VoiceConnectMs
    15000, // VoiceSendMs
    15000, // VoiceAnswerMs
    200,   // VoiceStepMs
    1000,  // VoiceUnitFinishMs
    15000, // StreamReconnectMs
    10,    // StreamCtrlPollMs
};

struct TimeTable {
    std::atomic<int> value[kCount];
    TimeTable() { reset(); }
    void reset()
    {
        for (int i = 0; i < kCount; ++i)
            value[i].store(kDefaults[i], std::memory_order_relaxed);
    }
};

TimeTable& table()
{
    static TimeTable t;
    return t;
}

} // namespace

int KvGetTime(KvTime which) { return table().value[static_cast<int>(which)].load(std::memory_order_relaxed); }

void KvSetTimeForTest(KvTime which, int value)
{
    table().value[static_cast<int>(which)].store(value, std::memory_order_relaxed);
}

void KvResetTimesForTest() { table().reset(); }
