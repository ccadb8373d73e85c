// The alarm channel: a PUT whose answer carries frames of alarm pictures, traffic data and
// traffic-light data, handed to the host's DVR message callback as host records; a lost
// channel is reported (4), reopened every 15 s (5) and given up after a 403 (6).
#pragma once

#include "session/ChannelCore.h"
#include "session/ChannelFrames.h"

#include <cstdint>

class CAlarmChanSession {
public:
    explicit CAlarmChanSession(int index);
    CAlarmChanSession(const CAlarmChanSession&) = delete;
    CAlarmChanSession& operator=(const CAlarmChanSession&) = delete;

    int StartAlarmChan(const char* url, const char* auth, const char* xml);
    CChannelCore& Core() { return m_Core; }
    int Index() const { return m_iIndex; }

private:
    static void OnFrame(void* owner, uint32_t type, const unsigned char* record, uint32_t length);
    static void OnEvent(void* owner, int command);
    static bool OnEnded(void* owner);
    void HandleAlarmInfo(const unsigned char* record, uint32_t length);
    void HandleTrafficInfo(const unsigned char* record, uint32_t length);
    void HandleTrafficLightInfo(const unsigned char* record, uint32_t length, int command);

    int m_iIndex;
    // The message data of alarm frames, used by the receive thread only.
    AlarmMessage m_AlarmMessage;
    CChannelCore m_Core;
};
