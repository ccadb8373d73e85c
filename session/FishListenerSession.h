// The fisheye listener: a GET whose answer carries the frames of the alarm channel; frames of
// type 2 become FISH_INFO_RECORDs for the host's fisheye message callback. A lost listener is
// reopened every 15 s, silently, and given up after a 403.
#pragma once

#include "session/ChannelCore.h"

#include <cstdint>

class CFishListenerSession {
public:
    explicit CFishListenerSession(int index);
    CFishListenerSession(const CFishListenerSession&) = delete;
    CFishListenerSession& operator=(const CFishListenerSession&) = delete;

    int StartFishListener(const char* url, const char* auth, const char* xml);
    CChannelCore& Core() { return m_Core; }

private:
    static void OnFrame(void* owner, uint32_t type, const unsigned char* record, uint32_t length);
    static bool OnEnded(void* owner);
    void HandleFishInfo(const unsigned char* record, uint32_t length);

    int m_iIndex;
    CChannelCore m_Core;
};
