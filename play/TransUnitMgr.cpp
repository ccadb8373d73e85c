#include "play/TransUnitMgr.h"

#include "codec/Base64.h"
#include "core/KvErrors.h"
#include "core/SiblingLib.h"
#include "core/Timeouts.h"

#include <cstdlib>
#include <cstring>

namespace {

// The wrappers test only their pointer, so the last unload clears the pointers with the handle:
// nothing reaches a freed library.
KV_SIBLING_LIBRARY(CONDUIX_FUNCTIONS, "Conduix_", SiblingLibPolicy{KV_ERROR_LOAD_LIB_FAILED, true});

// A failed call: the library's code for the session, mapped; 26 when it cannot be read.
int Failed(int session)
{
    auto getLastError = Lib().Fn<PFN_Conduix_GetLastError>(kFn_GetLastError);
    if (getLastError)
        SetSDKLastErrorFromTrans(getLastError(session));
    else
        SetSDKLastError(KV_ERROR_TRANS_FUNC_MISSING);
    return -1;
}

// One wrapper call: 26 for a missing function, 0 for the answer 0, else the library's code.
template <class F, class... A>
int Call(std::size_t index, int session, A... args)
{
    F fn = Lib().Fn<F>(index);
    if (!fn) {
        SetSDKLastError(KV_ERROR_TRANS_FUNC_MISSING);
        return -1;
    }
    if (fn(args...) == 0)
        return 0;
    return Failed(session);
}

// The library takes "user:password" without the host's scheme marker: a text whose decoded
// form begins with ':' is passed as the Base64 form of the rest. *pass receives the text to
// hand over; *owned, when set, must be freed by the caller. -1 when a buffer cannot be had.
int AuthForLibrary(const char* auth, const char** pass, char** owned)
{
    *pass = auth;
    *owned = nullptr;
    if (auth == nullptr || auth[0] == '\0')
        return 0;
    const size_t max = Base64DecodeMaxSize(std::strlen(auth));
    if (max == 0 || max == static_cast<size_t>(-1))
        return -1;
    unsigned char* decoded = static_cast<unsigned char*>(std::calloc(max + 1, 1));
    if (decoded == nullptr)
        return -1;
    const size_t n = Base64Decode(decoded, max, auth);
    if (n >= 1 && decoded[0] == ':') {
        const char* rest = reinterpret_cast<const char*>(decoded + 1);
        // An empty rest encodes as an empty text (length 0 reads the NUL-terminated text).
        char* encoded = Base64Encode(std::strlen(rest), rest);
        std::free(decoded);
        if (encoded == nullptr)
            return -1;
        *owned = encoded;
        *pass = encoded;
        return 0;
    }
    std::free(decoded);
    return 0;
}

} // namespace

CTransUnitMgr* GetTransUnitMgr()
{
    static CTransUnitMgr mgr;
    return &mgr;
}

bool CTransUnitMgr::LoadTransUnitLib(const char* path)
{
    return Lib().Load(path, [] {
        auto initLib = Lib().Fn<PFN_Conduix_InitLib>(kFn_InitLib);
        if (!initLib) {
            SetSDKLastError(KV_ERROR_TRANS_FUNC_MISSING);
            return false;
        }
        if (initLib() != 0)
            SetSDKLastError(KV_ERROR_TRANS_INIT); // still loaded: the load counts as done
        return true;
    });
}

bool CTransUnitMgr::UnloadTransUnitLib()
{
    return Lib().Unload([] {
        auto finiLib = Lib().Fn<PFN_Conduix_FiniLib>(kFn_FiniLib);
        if (finiLib)
            finiLib();
        else
            SetSDKLastError(KV_ERROR_TRANS_FUNC_MISSING);
        OSA_Sleep(KvGetTime(KvTime::TransUnloadPauseMs));
    });
}

int CTransUnitMgr::InitCount() const { return Lib().InitCount(); }

int CTransUnitMgr::CreateSessionEx(CONDUIX_MSG_CB msgCb, CONDUIX_DATA_CB dataCb, void* user)
{
    auto fn = Lib().Fn<PFN_Conduix_CreateSessionEx>(kFn_CreateSessionEx);
    if (!fn) {
        SetSDKLastError(KV_ERROR_TRANS_FUNC_MISSING);
        return -1;
    }
    const int session = fn(msgCb, dataCb, user);
    if (session != -1)
        return session;
    return Failed(-1);
}

int CTransUnitMgr::DestroySession(int session)
{
    return Call<PFN_Conduix_DestroySession>(kFn_DestroySession, session, session);
}

int CTransUnitMgr::Stop(int session) { return Call<PFN_Conduix_Stop>(kFn_Stop, session, session); }

int CTransUnitMgr::SetParams(int session, void* params)
{
    return Call<PFN_Conduix_SetParams>(kFn_SetParams, session, session, params);
}

int CTransUnitMgr::StartEx(int session, const char* url, const char* userAgent, int mode, const char* auth)
{
    auto fn = Lib().Fn<PFN_Conduix_StartEx>(kFn_StartEx);
    if (!fn) {
        SetSDKLastError(KV_ERROR_TRANS_FUNC_MISSING);
        return -1;
    }
    const char* pass = nullptr;
    char* owned = nullptr;
    if (AuthForLibrary(auth, &pass, &owned) != 0)
        return -1;
    const int answer = fn(session, url, userAgent, mode, pass);
    std::free(owned);
    return answer == 0 ? 0 : Failed(session);
}

int CTransUnitMgr::PlayEx(int session, const char* startTime, const char* endTime, float speed, int flag)
{
    return Call<PFN_Conduix_PlayEx>(kFn_PlayEx, session, session, startTime, endTime, speed, flag);
}

int CTransUnitMgr::PauseEx(int session) { return Call<PFN_Conduix_PauseEx>(kFn_PauseEx, session, session); }

int CTransUnitMgr::ResumeEx(int session) { return Call<PFN_Conduix_ResumeEx>(kFn_ResumeEx, session, session); }

int CTransUnitMgr::RandomPlayEx(int session, const char* startTime, const char* endTime)
{
    return Call<PFN_Conduix_RandomPlayEx>(kFn_RandomPlayEx, session, session, startTime, endTime);
}

int CTransUnitMgr::ChangeRateEx(int session, float rate)
{
    return Call<PFN_Conduix_ChangeRateEx>(kFn_ChangeRateEx, session, session, rate);
}
