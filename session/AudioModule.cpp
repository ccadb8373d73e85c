#include "session/AudioModule.h"

#include "core/KvErrors.h"
#include "core/ModulePaths.h"
#include "core/SiblingLib.h"

namespace {

// The wrappers test only their pointer, so the last unload clears the pointers with the handle.
KV_SIBLING_LIBRARY(VOXIO_FUNCTIONS, "VOXIO_", SiblingLibPolicy{KV_ERROR_LOAD_LIB_FAILED, true});

// A call without a handle yet: exactly 1 is success, anything else 600.
template <class F, class... A>
int NoHandleCall(std::size_t index, A... args)
{
    F fn = Lib().Fn<F>(index);
    if (fn != nullptr && fn(args...) == 1)
        return 0;
    SetSDKLastError(KV_ERROR_AUDIO);
    return -1;
}

// A call on a handle: exactly 1 is success; a failure leaves the library's code for the handle.
template <class F, class... A>
int HandleCall(std::size_t index, int handle, A... args)
{
    F fn = Lib().Fn<F>(index);
    if (fn == nullptr) {
        SetSDKLastError(KV_ERROR_AUDIO);
        return -1;
    }
    if (fn(args...) == 1)
        return 0;
    auto getLastError = Lib().Fn<PFN_VOXIO_GetLastError>(kFn_GetLastError);
    SetSDKLastError(getLastError != nullptr ? getLastError(handle) : KV_ERROR_AUDIO);
    return -1;
}

} // namespace

CAudioModule* CAudioModule::GetInstance()
{
    static CAudioModule module;
    return &module;
}

bool CAudioModule::LoadAudioMdLib() { return Lib().Load(GetVoxlanePath()); }

bool CAudioModule::UnloadVoxlaneLib() { return Lib().Unload(); }

int CAudioModule::InitCount() const { return Lib().InitCount(); }

int CAudioModule::GetSoundCardNum(int* count)
{
    return NoHandleCall<PFN_VOXIO_GetSoundCardNum>(kFn_GetSoundCardNum, count);
}

int CAudioModule::GetOneSoundCardInfo(int card, SOUND_CARD_INFO* info)
{
    return NoHandleCall<PFN_VOXIO_GetOneSoundCardInfo>(kFn_GetOneSoundCardInfo, card, info);
}

int CAudioModule::CreateCaptureHandle(int* handle, SOUND_CARD_INFO* info)
{
    return NoHandleCall<PFN_VOXIO_CreateCaptureHandle>(kFn_CreateCaptureHandle, handle, info);
}

int CAudioModule::CreatePlayHandle(int* handle, SOUND_CARD_INFO* info)
{
    return NoHandleCall<PFN_VOXIO_CreatePlayHandle>(kFn_CreatePlayHandle, handle, info);
}

int CAudioModule::RegisterOutputDataCallBackEx(int handle, AUDIO_PARAM* param, VOXIO_CAPTURE_CB callback, void* user)
{
    return HandleCall<PFN_VOXIO_RegisterOutputDataCallBackEx>(kFn_RegisterOutputDataCallBackEx, handle, handle, param,
                                                              callback, user);
}

int CAudioModule::StartCapture(int handle)
{
    return HandleCall<PFN_VOXIO_StartCapture>(kFn_StartCapture, handle, handle);
}

int CAudioModule::StopCapture(int handle) { return HandleCall<PFN_VOXIO_StopCapture>(kFn_StopCapture, handle, handle); }

int CAudioModule::ReleaseCaptureHandle(int handle)
{
    return HandleCall<PFN_VOXIO_ReleaseCaptureHandle>(kFn_ReleaseCaptureHandle, handle, handle);
}

int CAudioModule::OpenStreamEx(int handle, AUDIO_PARAM* param)
{
    return HandleCall<PFN_VOXIO_OpenStreamEx>(kFn_OpenStreamEx, handle, handle, param);
}

int CAudioModule::InputStreamData(int handle, const unsigned char* data, int length)
{
    return HandleCall<PFN_VOXIO_InputStreamData>(kFn_InputStreamData, handle, handle, data, length);
}

int CAudioModule::StartPlay(int handle) { return HandleCall<PFN_VOXIO_StartPlay>(kFn_StartPlay, handle, handle); }

int CAudioModule::StopPlay(int handle) { return HandleCall<PFN_VOXIO_StopPlay>(kFn_StopPlay, handle, handle); }

int CAudioModule::ReleasePlayHandle(int handle)
{
    return HandleCall<PFN_VOXIO_ReleasePlayHandle>(kFn_ReleasePlayHandle, handle, handle);
}
