// The decoding library's adapter: loads libVidora.so, binds its Kinet_ functions by name and
// offers one wrapper per function, so that the stream code never calls the library itself and
// every failure of the library becomes an SDK last error.
//
// Answer conventions of the wrappers:
//  - standard: 0 when the library answers non-zero; -1 and last error 100 + the library's code
//    for the port (99 when that code cannot be read) when it answers 0;
//  - quiet (InputData, FEC_Scan, FEC_PTZ2WindowEx): 0 or -1, the last error left alone;
//  - value getters: the library's answer as it is.
// Library not loaded: -1 (getters 0, GetLastError -1), last error untouched. Function missing
// from the library: last error 27 and the same answers. No wrapper takes a lock.
#pragma once

#include "siblings/include/VidoraAbi.h"

class CVidoraUnitMgr {
public:
    // Reference-counted load from GetVidoraPath(); false with last error 2 when the file cannot
    // be loaded. Caller: KV_InitLib.
    bool LoadVidoraLib();
    // Reference-counted unload; always true. Caller: KV_FiniLib.
    bool UnloadVidoraLib();
    // Loads not yet matched by an unload.
    int InitCount() const;

    int GetPort(int* port);
    int FreePort(int port);
    int OpenStream(int port, const unsigned char* head, int headLen, int bufSize);
    int CloseStream(int port);
    int SetStreamOpenMode(int port, int mode);
    int SetTimerType(int port, int timerType, int flag);
    int SetSecreKey(int port, int keyType, const char* key, int keyLenBits);
    int SetEncryptTypeCallBack(int port, int type, KINET_ENCRYPT_TYPE_CB cb, void* user);
    int SetDecodeEngineEx(int port, int engine);
    int SR_SetConfig(int port, int configType, void* config);
    int SR_Rotate(int port, int rotation);
    int SetDisplayBuf(int port, int count);
    int SetSycGroup(int port, int group);
    int Play(int port, void* wnd);
    int InputData(int port, const unsigned char* data, int length);
    int Stop(int port);
    int Pause(int port, int pause);
    int Fast(int port);
    int Slow(int port);
    int OneByOne(int port);
    int ReversePlay(int port);
    int RefreshPlay(int port);
    int ResetSourceBuffer(int port);
    int SetDecodeFrameType(int port, int frameType);
    int GetSourceBufferRemain(int port);
    int GetBufferValue(int port, int which);
    int GetPlayedTime(int port);
    unsigned int GetSpecialData(int port);
    int PlaySound(int port);
    int StopSound();
    unsigned short GetVolume(int port);
    int SetVolume(int port, unsigned short volume);
    int GetJPEG(int port, unsigned char* buf, int size, int* picSize);
    int GetBMP(int port, unsigned char* buf, int size, int* picSize);
    int GetPictureSize(int port, int* width, int* height);
    int SetVideoWindow(int port, int region, void* wnd);
    int SetDisplayRegion(int port, int a, int b, int c, int d);
    int SetDisplayCallBack(int port, KINET_DISPLAY_CB cb);
    int RigisterDrawFun(int port, KINET_DRAW_CB cb, void* user);
    int RegisterAdditionDataCB(int port, int dataType, KINET_ADDITION_CB cb, void* user);
    int EnableIVS(int port, int type, int value);
    int RenderPrivateDataEx(int port, int type, int subType, int value);
    int SetOverlayPriInfoFlag(int port, int type, int value);
    // The library's error code for the port; -1 when it cannot be read.
    int GetLastError(int port);

    int FEC_Enable(int port);
    int FEC_Disable(int port);
    // The new sub-port (the library must answer exactly 1), or -1.
    int FEC_GetSubPort(int port, int placement, int correction);
    int FEC_DelSubPort(int port, int subPort);
    int FEC_SetParam(int port, int subPort, KINET_FEC_PARAM* param);
    int FEC_GetParam(int port, int subPort, KINET_FEC_PARAM* param);
    int FEC_SetWnd(int port, int subPort, void* wnd);
    int FECRigisterDrawFun(int port, int subPort, KINET_FEC_DRAW_CB cb, void* user);
    int FEC_GetCurrentPTZPort(int port, int x, int y, int* subPort);
    int FEC_SetCurrentPTZPort(int port, int subPort);
    int FEC_SetPTZOutLineShowMode(int port, int mode);
    int FEC_Capture(int port, int subPort, int kind, const char* fileName);
    int FEC_Scan(int port, int subPort, int a, int b, int c, int d);
    // The three point records are copied and passed by value; what the library writes into the
    // copies is not handed back. A null record gives -1.
    int FEC_PTZ2WindowEx(int port, int subPort1, int subPort2, const KINET_FEC_POINT* p1, const KINET_FEC_POINT* p2,
                         const KINET_FEC_POINT* p3, int a, int b);
};

// The one adapter object (its state is process-wide).
CVidoraUnitMgr* GetVidoraUnitMgr();
