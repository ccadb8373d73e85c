// The library's time constants in one table, with their production values. Unit tests may
// shrink them through KvSetTimeForTest; nothing else changes them.
#pragma once

enum class KvTime : int {
    MessagePoolIdleMs,      // idle time of message pool workers beyond the first (10000)
    TransUnloadPauseMs,     // pause between the transport library's finalisation and unload (100)
    HttpErrorBodyWaitMs,    // one wait for the body of a failed device answer (1000)
    // Later layers add their constants here, each with its value in Timeouts.cpp.
    Count
};

int KvGetTime(KvTime which);
void KvSetTimeForTest(KvTime which, int value);
void KvResetTimesForTest();
