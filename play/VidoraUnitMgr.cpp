#include "play/VidoraUnitMgr.h"

#include "core/KvErrors.h"
#include "core/ModulePaths.h"
#include "core/SiblingLib.h"

namespace {

// The wrappers test the module handle before any pointer, so the last unload may leave the
// pointers as they are: nothing reaches a freed library through them.
KV_SIBLING_LIBRARY(KINET_FUNCTIONS, "Kinet_", SiblingLibPolicy{KV_ERROR_LOAD_DECODE_LIB_FAILED, false});

// The library's error code for port, or -1 when it cannot be read; sets no error itself.
int LibErrorCode(int port)
{
    auto& lib = Lib();
    if (!lib.IsLoaded())
        return -1;
    auto fn = lib.Fn<PFN_Kinet_GetLastError>(kFn_GetLastError);
    return fn ? fn(port) : -1;
}

// Resolves a bound function: null when the library is not loaded (no error code) or lacks the
// name (error 27).
template <class F>
F Bound(std::size_t index)
{
    auto& lib = Lib();
    if (!lib.IsLoaded())
        return nullptr;
    F fn = lib.Fn<F>(index);
    if (!fn)
        SetSDKLastError(KV_ERROR_DECODE_FUNC_MISSING);
    return fn;
}

// Standard convention: non-zero is success; a zero answer sets 100 + the code for errPort.
template <class F, class... A>
int Standard(std::size_t index, int errPort, A... args)
{
    F fn = Bound<F>(index);
    if (!fn)
        return -1;
    if (fn(args...) != 0)
        return 0;
    SetSDKLastError(KV_ERROR_DECODE_BASE + LibErrorCode(errPort));
    return -1;
}

// Quiet convention: as standard, without an error code for a failed call.
template <class F, class... A>
int Quiet(std::size_t index, A... args)
{
    F fn = Bound<F>(index);
    if (!fn)
        return -1;
    return fn(args...) != 0 ? 0 : -1;
}

// Value convention: the library's answer, or `unavailable`.
template <class F, class R, class... A>
R Value(std::size_t index, R unavailable, A... args)
{
    F fn = Bound<F>(index);
    if (!fn)
        return unavailable;
    return fn(args...);
}

} // namespace

CVidoraUnitMgr* GetVidoraUnitMgr()
{
    static CVidoraUnitMgr mgr;
    return &mgr;
}

bool CVidoraUnitMgr::LoadVidoraLib() { return Lib().Load(GetVidoraPath()); }

bool CVidoraUnitMgr::UnloadVidoraLib() { return Lib().Unload(); }

int CVidoraUnitMgr::InitCount() const { return Lib().InitCount(); }

int CVidoraUnitMgr::GetPort(int* port) { return Standard<PFN_Kinet_GetPort>(kFn_GetPort, -1, port); }

int CVidoraUnitMgr::FreePort(int port) { return Standard<PFN_Kinet_FreePort>(kFn_FreePort, port, port); }

int CVidoraUnitMgr::OpenStream(int port, const unsigned char* head, int headLen, int bufSize)
{
    return Standard<PFN_Kinet_OpenStream>(kFn_OpenStream, port, port, head, headLen, bufSize);
}

int CVidoraUnitMgr::CloseStream(int port) { return Standard<PFN_Kinet_CloseStream>(kFn_CloseStream, port, port); }

int CVidoraUnitMgr::SetStreamOpenMode(int port, int mode)
{
    return Standard<PFN_Kinet_SetStreamOpenMode>(kFn_SetStreamOpenMode, port, port, mode);
}

int CVidoraUnitMgr::SetTimerType(int port, int timerType, int flag)
{
    return Standard<PFN_Kinet_SetTimerType>(kFn_SetTimerType, port, port, timerType, flag);
}

int CVidoraUnitMgr::SetSecreKey(int port, int keyType, const char* key, int keyLenBits)
{
    return Standard<PFN_Kinet_SetSecretKey>(kFn_SetSecretKey, port, port, keyType, key, keyLenBits);
}

int CVidoraUnitMgr::SetEncryptTypeCallBack(int port, int type, KINET_ENCRYPT_TYPE_CB cb, void* user)
{
    return Standard<PFN_Kinet_SetEncryptTypeCallBack>(kFn_SetEncryptTypeCallBack, port, port, type, cb, user);
}

int CVidoraUnitMgr::SetDecodeEngineEx(int port, int engine)
{
    return Standard<PFN_Kinet_SetDecodeEngineEx>(kFn_SetDecodeEngineEx, port, port, engine);
}

int CVidoraUnitMgr::SR_SetConfig(int port, int configType, void* config)
{
    return Standard<PFN_Kinet_SR_SetConfig>(kFn_SR_SetConfig, port, port, configType, config);
}

int CVidoraUnitMgr::SR_Rotate(int port, int rotation)
{
    return Standard<PFN_Kinet_SR_Rotate>(kFn_SR_Rotate, port, port, rotation);
}

int CVidoraUnitMgr::SetDisplayBuf(int port, int count)
{
    return Standard<PFN_Kinet_SetDisplayBuf>(kFn_SetDisplayBuf, port, port, count);
}

int CVidoraUnitMgr::SetSycGroup(int port, int group)
{
    return Standard<PFN_Kinet_SetSycGroup>(kFn_SetSycGroup, port, port, group);
}

int CVidoraUnitMgr::Play(int port, void* wnd) { return Standard<PFN_Kinet_Play>(kFn_Play, port, port, wnd); }

int CVidoraUnitMgr::InputData(int port, const unsigned char* data, int length)
{
    return Quiet<PFN_Kinet_InputData>(kFn_InputData, port, data, length);
}

int CVidoraUnitMgr::Stop(int port) { return Standard<PFN_Kinet_Stop>(kFn_Stop, port, port); }

int CVidoraUnitMgr::Pause(int port, int pause) { return Standard<PFN_Kinet_Pause>(kFn_Pause, port, port, pause); }

int CVidoraUnitMgr::Fast(int port) { return Standard<PFN_Kinet_Fast>(kFn_Fast, port, port); }

int CVidoraUnitMgr::Slow(int port) { return Standard<PFN_Kinet_Slow>(kFn_Slow, port, port); }

int CVidoraUnitMgr::OneByOne(int port) { return Standard<PFN_Kinet_OneByOne>(kFn_OneByOne, port, port); }

int CVidoraUnitMgr::ReversePlay(int port) { return Standard<PFN_Kinet_ReversePlay>(kFn_ReversePlay, port, port); }

int CVidoraUnitMgr::RefreshPlay(int port) { return Standard<PFN_Kinet_RefreshPlay>(kFn_RefreshPlay, port, port); }

int CVidoraUnitMgr::ResetSourceBuffer(int port)
{
    return Standard<PFN_Kinet_ResetSourceBuffer>(kFn_ResetSourceBuffer, port, port);
}

int CVidoraUnitMgr::SetDecodeFrameType(int port, int frameType)
{
    return Standard<PFN_Kinet_SetDecodeFrameType>(kFn_SetDecodeFrameType, port, port, frameType);
}

int CVidoraUnitMgr::GetSourceBufferRemain(int port)
{
    return Value<PFN_Kinet_GetSourceBufferRemain>(kFn_GetSourceBufferRemain, 0, port);
}

int CVidoraUnitMgr::GetBufferValue(int port, int which)
{
    return Value<PFN_Kinet_GetBufferValue>(kFn_GetBufferValue, 0, port, which);
}

int CVidoraUnitMgr::GetPlayedTime(int port) { return Value<PFN_Kinet_GetPlayedTime>(kFn_GetPlayedTime, 0, port); }

unsigned int CVidoraUnitMgr::GetSpecialData(int port)
{
    return Value<PFN_Kinet_GetSpecialData>(kFn_GetSpecialData, 0u, port);
}

int CVidoraUnitMgr::PlaySound(int port) { return Standard<PFN_Kinet_PlaySound>(kFn_PlaySound, port, port); }

int CVidoraUnitMgr::StopSound() { return Standard<PFN_Kinet_StopSound>(kFn_StopSound, -1); }

unsigned short CVidoraUnitMgr::GetVolume(int port)
{
    return Value<PFN_Kinet_GetVolume>(kFn_GetVolume, static_cast<unsigned short>(0), port);
}

int CVidoraUnitMgr::SetVolume(int port, unsigned short volume)
{
    return Standard<PFN_Kinet_SetVolume>(kFn_SetVolume, port, port, static_cast<unsigned int>(volume));
}

int CVidoraUnitMgr::GetJPEG(int port, unsigned char* buf, int size, int* picSize)
{
    return Standard<PFN_Kinet_GetJPEG>(kFn_GetJPEG, port, port, buf, size, picSize);
}

int CVidoraUnitMgr::GetBMP(int port, unsigned char* buf, int size, int* picSize)
{
    return Standard<PFN_Kinet_GetBMP>(kFn_GetBMP, port, port, buf, size, picSize);
}

int CVidoraUnitMgr::GetPictureSize(int port, int* width, int* height)
{
    return Standard<PFN_Kinet_GetPictureSize>(kFn_GetPictureSize, port, port, width, height);
}

int CVidoraUnitMgr::SetVideoWindow(int port, int region, void* wnd)
{
    return Standard<PFN_Kinet_SetVideoWindow>(kFn_SetVideoWindow, port, port, region, wnd);
}

int CVidoraUnitMgr::SetDisplayRegion(int port, int a, int b, int c, int d)
{
    return Standard<PFN_Kinet_SetDisplayRegion>(kFn_SetDisplayRegion, port, port, a, b, c, d);
}

int CVidoraUnitMgr::SetDisplayCallBack(int port, KINET_DISPLAY_CB cb)
{
    return Standard<PFN_Kinet_SetDisplayCallBack>(kFn_SetDisplayCallBack, port, port, cb);
}

int CVidoraUnitMgr::RigisterDrawFun(int port, KINET_DRAW_CB cb, void* user)
{
    return Standard<PFN_Kinet_RigisterDrawFun>(kFn_RigisterDrawFun, port, port, cb, user);
}

int CVidoraUnitMgr::RegisterAdditionDataCB(int port, int dataType, KINET_ADDITION_CB cb, void* user)
{
    return Standard<PFN_Kinet_SetAdditionDataCallBack>(kFn_SetAdditionDataCallBack, port, port, dataType, cb, user);
}

int CVidoraUnitMgr::EnableIVS(int port, int type, int value)
{
    return Standard<PFN_Kinet_RenderPrivateData>(kFn_RenderPrivateData, port, port, type, value);
}

int CVidoraUnitMgr::RenderPrivateDataEx(int port, int type, int subType, int value)
{
    return Standard<PFN_Kinet_RenderPrivateDataEx>(kFn_RenderPrivateDataEx, port, port, type, subType, value);
}

int CVidoraUnitMgr::SetOverlayPriInfoFlag(int port, int type, int value)
{
    return Standard<PFN_Kinet_SetOverlayPriInfoFlag>(kFn_SetOverlayPriInfoFlag, port, port, type, value);
}

int CVidoraUnitMgr::GetLastError(int port) { return Value<PFN_Kinet_GetLastError>(kFn_GetLastError, -1, port); }

int CVidoraUnitMgr::FEC_Enable(int port) { return Standard<PFN_Kinet_FEC_Enable>(kFn_FEC_Enable, port, port); }

int CVidoraUnitMgr::FEC_Disable(int port) { return Standard<PFN_Kinet_FEC_Disable>(kFn_FEC_Disable, port, port); }

int CVidoraUnitMgr::FEC_GetSubPort(int port, int placement, int correction)
{
    auto fn = Bound<PFN_Kinet_FEC_GetPort>(kFn_FEC_GetPort);
    if (!fn)
        return -1;
    int subPort = -1;
    // Only the answer 1 is success here; any other answer, zero or not, is a failure.
    if (fn(port, &subPort, placement, correction) == 1)
        return subPort;
    SetSDKLastError(KV_ERROR_DECODE_BASE + LibErrorCode(port));
    return -1;
}

int CVidoraUnitMgr::FEC_DelSubPort(int port, int subPort)
{
    return Standard<PFN_Kinet_FEC_DelPort>(kFn_FEC_DelPort, port, port, subPort);
}

int CVidoraUnitMgr::FEC_SetParam(int port, int subPort, KINET_FEC_PARAM* param)
{
    return Standard<PFN_Kinet_FEC_SetParam>(kFn_FEC_SetParam, port, port, subPort, param);
}

int CVidoraUnitMgr::FEC_GetParam(int port, int subPort, KINET_FEC_PARAM* param)
{
    return Standard<PFN_Kinet_FEC_GetParam>(kFn_FEC_GetParam, port, port, subPort, param);
}

int CVidoraUnitMgr::FEC_SetWnd(int port, int subPort, void* wnd)
{
    return Standard<PFN_Kinet_FEC_SetWnd>(kFn_FEC_SetWnd, port, port, subPort, wnd);
}

int CVidoraUnitMgr::FECRigisterDrawFun(int port, int subPort, KINET_FEC_DRAW_CB cb, void* user)
{
    return Standard<PFN_Kinet_FEC_SetCallBack>(kFn_FEC_SetCallBack, port, port, subPort, cb, user);
}

int CVidoraUnitMgr::FEC_GetCurrentPTZPort(int port, int x, int y, int* subPort)
{
    return Standard<PFN_Kinet_FEC_GetCurrentPTZPort>(kFn_FEC_GetCurrentPTZPort, port, port, x, y, subPort);
}

int CVidoraUnitMgr::FEC_SetCurrentPTZPort(int port, int subPort)
{
    return Standard<PFN_Kinet_FEC_SetCurrentPTZPort>(kFn_FEC_SetCurrentPTZPort, port, port, subPort);
}

int CVidoraUnitMgr::FEC_SetPTZOutLineShowMode(int port, int mode)
{
    return Standard<PFN_Kinet_FEC_SetPTZOutLineShowMode>(kFn_FEC_SetPTZOutLineShowMode, port, port, mode);
}

int CVidoraUnitMgr::FEC_Capture(int port, int subPort, int kind, const char* fileName)
{
    return Standard<PFN_Kinet_FEC_Capture>(kFn_FEC_Capture, port, port, subPort, kind, fileName);
}

int CVidoraUnitMgr::FEC_Scan(int port, int subPort, int a, int b, int c, int d)
{
    return Quiet<PFN_Kinet_FEC_Scan>(kFn_FEC_Scan, port, subPort, a, b, c, d);
}

int CVidoraUnitMgr::FEC_PTZ2WindowEx(int port, int subPort1, int subPort2, const KINET_FEC_POINT* p1,
                                     const KINET_FEC_POINT* p2, const KINET_FEC_POINT* p3, int a, int b)
{
    auto fn = Bound<PFN_Kinet_FEC_PTZ2WindowEx>(kFn_FEC_PTZ2WindowEx);
    if (!fn || !p1 || !p2 || !p3)
        return -1;
    return fn(port, subPort1, subPort2, *p1, *p2, *p3, a, b) != 0 ? 0 : -1;
}
