/*
 * Keeps the library's time constants in one process-wide table of atomics, filled from a constexpr
 * list whose size and order are checked at compile time. Readers load the value on each call, so
 * one stored by a test takes effect at the next read, and a reset copies the production list back.
 * The enum value is itself the array index, so Count must not be passed.
 */
#include "core/Timeouts.h"

#include <atomic>

namespace {

constexpr int kCount = static_cast<int>(KvTime::Count);

// Production values, each named with its constant, so that an entry out of order fails the
// build instead of giving another constant its value.
struct Default {
    KvTime which;
    int ms;
};
constexpr Default kDefaults[] = {
    {KvTime::MessagePoolIdleMs, 10000},      {KvTime::TransUnloadPauseMs, 100},
    {KvTime::HttpErrorBodyWaitMs, 1000},     {KvTime::UpgradeConnectMs, 10000},
    {KvTime::UpgradeSendMs, 15000},          {KvTime::UpgradeEarlyAnswerMs, 1000},
    {KvTime::UpgradeSendStepMs, 1000},       {KvTime::UpgradeAnswerMs, 15000},
    {KvTime::UpgradeStatusIntervalMs, 1000}, {KvTime::RtspDescribeWaitMs, 10000},
    {KvTime::SHttpConnectMs, 10000},         {KvTime::SHttpRequestMs, 15000},
    {KvTime::SHttpReplyWaitMs, 5000},        {KvTime::SHttpCmdReplyWaitMs, 3000},
    {KvTime::SHttpHeadWaitMs, 5000},         {KvTime::SHttpLiveRecvMs, 2000},
    {KvTime::SHttpPlaybackRecvMs, 3000},     {KvTime::SHttpHeartBeatMs, 3000},
    {KvTime::SHttpHeartBeatSendMs, 1000},    {KvTime::SHttpCmdSendMs, 5000},
    {KvTime::VoiceConnectMs, 10000},         {KvTime::VoiceSendMs, 15000},
    {KvTime::VoiceAnswerMs, 15000},          {KvTime::VoiceStepMs, 200},
    {KvTime::VoiceUnitFinishMs, 1000},       {KvTime::ChannelConnectMs, 10000},
    {KvTime::ChannelSendMs, 15000},          {KvTime::ChannelHeadMs, 15000},
    {KvTime::ChannelReconnectMs, 15000},     {KvTime::AlarmChanReadWaitMs, 5000},
    {KvTime::AlarmChanRetryPauseMs, 10},     {KvTime::FishReadWaitMs, 15000},
    {KvTime::AlarmTransReadWaitMs, 15000},   {KvTime::DownloadPieceBytes, 1073741824},
    {KvTime::UploadEarlyAnswerMs, 1000},     {KvTime::UploadAnswerWaitMs, 15000},
    {KvTime::UploadStatusPeriodMs, 1000},    {KvTime::StreamReconnectMs, 15000},
    {KvTime::StreamCtrlPollMs, 10},
};

// Compares each entry's own constant with its position: entry 1 must name TransUnloadPauseMs,
// whose enum value is 1, and two swapped entries make the result false.
constexpr bool InOrder()
{
    for (int i = 0; i < kCount; ++i)
        if (static_cast<int>(kDefaults[i].which) != i)
            return false;
    return true;
}
static_assert(sizeof kDefaults / sizeof kDefaults[0] == kCount, "one value for every time constant");
static_assert(InOrder(), "the values stand in the order of KvTime");

struct TimeTable {
    std::atomic<int> value[kCount];
    TimeTable() { reset(); }
    // Stores one value at a time, so a reader running meanwhile may find some constants reset and
    // others not yet.
    void reset()
    {
        for (int i = 0; i < kCount; ++i)
            value[i].store(kDefaults[i].ms, std::memory_order_relaxed);
    }
};

// Built on the first call, so code running during static initialisation elsewhere already finds
// the production values; C++ lets only one thread run that construction.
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
