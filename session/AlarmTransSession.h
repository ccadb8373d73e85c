// The alarm stream: a GET whose answer body the device keeps sending; every piece that arrives
// goes to the host's data callback as it is. A lost stream is reopened every 15 s until it
// succeeds or the host stops it; the host is not told of losses.
#pragma once

#include "Korvantis.h"
#include "session/ChannelCore.h"

class CAlarmTransSession {
public:
    explicit CAlarmTransSession(int index);
    virtual ~CAlarmTransSession() = default;
    CAlarmTransSession(const CAlarmTransSession&) = delete;
    CAlarmTransSession& operator=(const CAlarmTransSession&) = delete;

    int StartAlarmTrans(const char* url, const char* auth, const char* reserved, ALARM_TRANS_CALLBACK callback,
                        void* user);
    CChannelCore& Core() { return m_Core; }

private:
    static void OnPiece(void* owner, char* data, int length);
    static bool OnEnded(void* owner);

    int m_iIndex;
    ALARM_TRANS_CALLBACK m_pfnCallBack = nullptr;
    void* m_pUser = nullptr;
    CChannelCore m_Core;
};
