// The library's time constants in one table, with their production values. Unit tests may
// shrink them through KvSetTimeForTest; nothing else changes them.
#pragma once

enum class KvTime : int {
    MessagePoolIdleMs,      // idle time of message pool workers beyond the first (10000)
    TransUnloadPauseMs,     // pause between the transport library's finalisation and unload (100)
    HttpErrorBodyWaitMs,    // one wait for the body of a failed device answer (1000)
    UpgradeConnectMs,       // connect time-out of upgrade and status requests (10000)
    UpgradeSendMs,          // send time-out of their request heads (15000)
    UpgradeEarlyAnswerMs,   // wait for an early refusal after an upgrade head (1000)
    UpgradeSendStepMs,      // one send step of firmware data (1000)
    UpgradeAnswerMs,        // wait for a status answer or an answer body (15000)
    UpgradeStatusIntervalMs, // pause between two status requests (1000)
    // Later layers add their constants here, each with its value in Timeouts.cpp.
    RtspDescribeWaitMs,     // RTSP transport: wait for the describe message after the start (10000)
    Count
};

int KvGetTime(KvTime which);
void KvSetTimeForTest(KvTime which, int value);
void KvResetTimesForTest();
