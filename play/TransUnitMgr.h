// The stream-transport library's adapter: loads libConduix.so, runs its initialisation, binds
// its Conduix_ functions by name and offers one wrapper per function the RTSP transport uses.
//
// Every wrapper answers 0 for success and -1 for failure (CreateSessionEx: the session number
// or -1). A function that is missing, or a library that is not loaded, gives last error 26; a
// failed call leaves the library's code for the session, mapped by SetSDKLastErrorFromTrans
// (26 when the library cannot tell it). No wrapper takes a lock.
#pragma once

#include "siblings/include/ConduixAbi.h"

class CTransUnitMgr {
public:
    // Reference-counted load. On the first load: the library from path (failure: last error 1),
    // its names bound, Conduix_InitLib called (missing: last error 26, the library is freed,
    // false; a non-zero answer: last error 50, but the library stays loaded and true).
    bool LoadTransUnitLib(const char* path);
    // Reference-counted unload; at the last reference Conduix_FiniLib (missing: last error 26),
    // the pause KvTime::TransUnloadPauseMs, then the library is freed. Always true.
    bool UnloadTransUnitLib();
    // Loads not yet matched by an unload.
    int InitCount() const;

    int CreateSessionEx(CONDUIX_MSG_CB msgCb, CONDUIX_DATA_CB dataCb, void* user);
    int DestroySession(int session);
    int Stop(int session);
    // params: the 128-byte parameter block.
    int SetParams(int session, void* params);
    // auth: the host's authorisation text; a text whose Base64 decoding begins with ':' reaches
    // the library as the Base64 form of what follows the colon, any other text unchanged.
    int StartEx(int session, const char* url, const char* userAgent, int mode, const char* auth);
    int PlayEx(int session, const char* startTime, const char* endTime, float speed, int flag);
    int PauseEx(int session);
    int ResumeEx(int session);
    int RandomPlayEx(int session, const char* startTime, const char* endTime);
    int ChangeRateEx(int session, float rate);
};

// The one adapter object (its state is process-wide).
CTransUnitMgr* GetTransUnitMgr();
