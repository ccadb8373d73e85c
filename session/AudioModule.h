// The audio intercom library's adapter: loads libVoxlane.so, binds its VOXIO_ functions by
// name and offers one wrapper per function voice talk uses.
//
// Every wrapper answers 0 when the library answers exactly 1, else -1 with a last error: 600
// for a missing function (also before the first load and after the last unload, when every
// pointer is null) and for a failure of the four calls that have no handle yet; the library's
// own code for the handle passed, unchanged, for the others (600 when it cannot be read).
// No wrapper takes a lock.
#pragma once

#include "siblings/include/VoxlaneAbi.h"

class CAudioModule {
public:
    // The one adapter object (its state is process-wide).
    static CAudioModule* GetInstance();

    // Reference-counted load from GetVoxlanePath(); false with last error 1 when the file cannot
    // be loaded. Caller: KV_InitLib.
    bool LoadAudioMdLib();
    // Reference-counted unload; the last one clears every pointer. Always true. Caller: KV_FiniLib.
    bool UnloadVoxlaneLib();
    // Loads not yet matched by an unload.
    int InitCount() const;

    int GetSoundCardNum(int* count);
    int GetOneSoundCardInfo(int card, SOUND_CARD_INFO* info);
    int CreateCaptureHandle(int* handle, SOUND_CARD_INFO* info);
    int CreatePlayHandle(int* handle, SOUND_CARD_INFO* info);
    int RegisterOutputDataCallBackEx(int handle, AUDIO_PARAM* param, VOXIO_CAPTURE_CB callback, void* user);
    int StartCapture(int handle);
    int StopCapture(int handle);
    int ReleaseCaptureHandle(int handle);
    int OpenStreamEx(int handle, AUDIO_PARAM* param);
    int InputStreamData(int handle, const unsigned char* data, int length);
    int StartPlay(int handle);
    int StopPlay(int handle);
    int ReleasePlayHandle(int handle);
};
