// Fisheye views of a play stream: the decoder opening and closing with fisheye correction, the
// nine sub-view records, the sub-view operations and their rebuilding after a reconnect, and
// the exports that reach them.
//
// The records are guarded by m_FecLock for their fields only: every decoder call runs without
// it, because the decoder holds its own lock while it calls the host's draw callbacks, and a
// callback may call back into these operations.
#include "play/KorvantisStream.h"

#include "core/KvErrors.h"
#include "play/PlayMgr.h"
#include "play/VidoraUnitMgr.h"
#include "runtime/OsaWindow.h"

#include <cstring>
#include <type_traits>

// The host's records and callback are the decoding library's own, passed through unchanged.
static_assert(sizeof(KV_FEC_PARAM) == 104 && sizeof(KINET_FEC_PARAM) == 104, "fisheye parameter record");
static_assert(sizeof(KV_FEC_POINT) == 8 && sizeof(KINET_FEC_POINT) == 8, "fisheye point record");
static_assert(std::is_same<KV_FEC_DRAW_CALLBACK, KINET_FEC_DRAW_CB>::value, "fisheye draw callback");

namespace {

// Word 0 of a parameter record is the decoder's update mask: the view values, and the colour.
constexpr unsigned int kFecMaskView = 0x0E;
constexpr unsigned int kFecMaskViewColour = 0x1E;
constexpr int kFecViewWords[4] = {2, 3, 8, 9};
constexpr int kFecColourWord = 10;

CVidoraUnitMgr* Vidora() { return GetVidoraUnitMgr(); }

bool ValidFecIndex(int index) { return index >= 0 && index < CKorvantis::kFecWindows; }

bool ColourSet(uint32_t colour) { return (colour >> 24) != 0; }

void CopyViewWords(KINET_FEC_PARAM* to, const unsigned int* from)
{
    for (int w : kFecViewWords)
        to->word[w] = from[w];
}

KINET_FEC_PARAM* ToDecoder(KV_FEC_PARAM* param) { return reinterpret_cast<KINET_FEC_PARAM*>(param); }

// A failed decoder call's code stays the last error while the sub-port it left is released.
void ReleaseSubPort(int port, int subPort)
{
    const int code = GetSDKLastError();
    Vidora()->FEC_DelSubPort(port, subPort);
    SetSDKLastError(code);
}

} // namespace

// ---- Records -------------------------------------------------------------------------------------

int CKorvantis::FecSubPort(int index) const
{
    COsaMutexGuard guard(m_FecLock);
    return m_stFecWnd[index].iSubPort;
}

FEC_WINDOW_INFO CKorvantis::FecWindow(int index) const
{
    if (!ValidFecIndex(index))
        return FEC_WINDOW_INFO{};
    COsaMutexGuard guard(m_FecLock);
    return m_stFecWnd[index];
}

int CKorvantis::FecDrawType() const
{
    COsaMutexGuard guard(m_FecLock);
    return m_iFecDrawType;
}

// ---- Decoder opening and closing -----------------------------------------------------------------

int CKorvantis::StartFecDecode()
{
    const int port = TakeDecodePort();
    if (port == -1)
        return -1;
    CVidoraUnitMgr* v = Vidora();
    if (v->OpenStream(port, m_byHead.get(), m_iHeadLen, m_iBufSize) != 0) {
        v->FreePort(port);
        return -1;
    }
    if (m_iStreamKind == STREAM_KIND_LIVE)
        v->SetDisplayBuf(port, g_iDisplayBufNum.load());
    const bool entered = port >= 0 && port < kMaxStreams;
    // Entered before Play, as for a normal port, so that the first picture finds its stream.
    if (entered)
        g_StreamByPort[port].store(this, std::memory_order_release);
    if (m_pfnDisplay.load())
        v->SetDisplayCallBack(port, &DisplayCallBack);
    auto abandon = [&](bool playing) {
        if (entered)
            g_StreamByPort[port].store(nullptr);
        v->SetDisplayCallBack(port, nullptr);
        if (playing)
            v->Stop(port);
        v->CloseStream(port);
        v->FreePort(port);
        return -1;
    };
    if (v->Play(port, m_hWnd) != 0)
        return abandon(false);
    ApplyKeptDisplay(port);
    if (v->FEC_Enable(port) != 0)
        return abandon(true);
    if (m_bReconnecting.load())
        RestoreSoundAndDraw(port);
    m_iPlayPort.store(port);
    return 0;
}

void CKorvantis::StopFecDecode()
{
    // No data reaches the port from here on; the views are taken down on the port kept here.
    const int port = m_iPlayPort.exchange(-1);
    if (port == -1)
        return;
    CVidoraUnitMgr* v = Vidora();
    const bool reconnecting = m_bReconnecting.load();
    // While reconnecting the stream keeps the sound, so that the new port gets it back.
    if (!reconnecting)
        ReleaseSound(false);
    for (int i = 0; i < kFecWindows; ++i) {
        int subPort = -1;
        void* wnd = nullptr;
        {
            COsaMutexGuard guard(m_FecLock);
            subPort = m_stFecWnd[i].iSubPort;
            wnd = m_stFecWnd[i].hWnd;
        }
        if (subPort == -1)
            continue;
        if (!reconnecting) {
            v->FECRigisterDrawFun(port, subPort, nullptr, nullptr);
            v->FEC_DelSubPort(port, subPort);
            COsaMutexGuard guard(m_FecLock);
            m_stFecWnd[i] = FEC_WINDOW_INFO{};
            continue;
        }
        // Saved for the reopen: the view as the decoder has it now, window, types, colour and
        // draw callback.
        KINET_FEC_PARAM now{};
        const bool got = v->FEC_GetParam(port, subPort, &now) == 0;
        v->FECRigisterDrawFun(port, subPort, nullptr, nullptr);
        v->FEC_DelSubPort(port, subPort);
        {
            COsaMutexGuard guard(m_FecLock);
            if (got)
                CopyViewWords(&m_stFecWnd[i].stParam, now.word);
            m_stFecWnd[i].iSubPort = -1;
        }
        // The view shows nothing until it is rebuilt: its window, and the main one, are repainted.
        if (wnd)
            OSA_InvalidateWindow(wnd);
        if (m_hWnd)
            OSA_InvalidateWindow(m_hWnd);
    }
    v->FEC_Disable(port);
    v->SetDisplayCallBack(port, nullptr);
    v->Stop(port);
    v->CloseStream(port);
    v->FreePort(port);
    if (port >= 0 && port < kMaxStreams)
        g_StreamByPort[port].store(nullptr);
    m_bKeyMsgSent.store(0);
}

// ---- Restoration after a reconnect ---------------------------------------------------------------

int CKorvantis::RestoreFecViews()
{
    const int port = m_iPlayPort.load();
    if (port != -1)
        Vidora()->FEC_SetPTZOutLineShowMode(port, FecDrawType());
    for (int i = 0; i < kFecWindows; ++i) {
        bool saved = false;
        {
            COsaMutexGuard guard(m_FecLock);
            saved = m_stFecWnd[i].hWnd && m_stFecWnd[i].iSubPort == -1;
        }
        if (saved && RestoreFecPort(i) != 0)
            return -1;
    }
    return 0;
}

int CKorvantis::RestoreFecPort(int index)
{
    if (!Started())
        return -1;
    FEC_WINDOW_INFO saved;
    {
        COsaMutexGuard guard(m_FecLock);
        if (m_stFecWnd[index].iSubPort != -1 || m_bFecClaimed[index])
            return -1;
        saved = m_stFecWnd[index];
    }
    CVidoraUnitMgr* v = Vidora();
    const int port = m_iPlayPort.load();
    const int subPort = v->FEC_GetSubPort(port, saved.iPlaceType, saved.iCorrectType);
    if (subPort == -1)
        return -1;
    KINET_FEC_PARAM view{};
    view.word[0] = kFecMaskView;
    CopyViewWords(&view, saved.stParam.word);
    if (ColourSet(saved.dwColor)) {
        view.word[0] = kFecMaskViewColour;
        view.word[kFecColourWord] = saved.dwColor;
    }
    v->FEC_SetParam(port, subPort, &view);
    bool bound = saved.hWnd && v->FEC_SetWnd(port, subPort, saved.hWnd) == 0;
    if (bound && saved.pfnDraw)
        bound = v->FECRigisterDrawFun(port, subPort, saved.pfnDraw, saved.pDrawUser) == 0;
    if (!bound) {
        ReleaseSubPort(port, subPort);
        return -1;
    }
    COsaMutexGuard guard(m_FecLock);
    m_stFecWnd[index].iSubPort = subPort;
    return 0;
}

// ---- Sub-view operations -------------------------------------------------------------------------

int CKorvantis::FecPlay(void* hWnd, KV_FEC_PARAM* param, int placeType, int correctType)
{
    if (!param)
        return -1;
    if (!Started())
        return -1;
    int index = -1;
    {
        // The lowest free record, claimed so that a FecPlay beside this one takes another.
        COsaMutexGuard guard(m_FecLock);
        for (int i = 0; i < kFecWindows && index < 0; ++i) {
            if (!m_bFecClaimed[i] && m_stFecWnd[i].iSubPort == -1 && !m_stFecWnd[i].hWnd) {
                m_bFecClaimed[i] = true;
                index = i;
            }
        }
    }
    if (index < 0)
        return -1;
    CVidoraUnitMgr* v = Vidora();
    const int port = m_iPlayPort.load();
    const int subPort = v->FEC_GetSubPort(port, placeType, correctType);
    bool bound = false;
    if (subPort != -1) {
        v->FEC_SetParam(port, subPort, ToDecoder(param));
        bound = v->FEC_SetWnd(port, subPort, hWnd) == 0;
        // A view whose window cannot be set is not used: its sub-port goes back at once.
        if (!bound)
            ReleaseSubPort(port, subPort);
    }
    COsaMutexGuard guard(m_FecLock);
    m_bFecClaimed[index] = false;
    if (!bound)
        return -1;
    // A fresh record: nothing of an earlier view of this index comes back with a reconnect.
    FEC_WINDOW_INFO& rec = m_stFecWnd[index];
    rec = FEC_WINDOW_INFO{};
    rec.iSubPort = subPort;
    rec.hWnd = hWnd;
    rec.iPlaceType = placeType;
    rec.iCorrectType = correctType;
    // The view as opened, until the decoder reports it at a reconnect or the host updates it.
    CopyViewWords(&rec.stParam, param->dwWord);
    if (ColourSet(param->dwWord[kFecColourWord]))
        rec.dwColor = param->dwWord[kFecColourWord];
    return index;
}

int CKorvantis::FecGetParam(int index, KV_FEC_PARAM* param)
{
    if (!param || !ValidFecIndex(index))
        return -1;
    return Vidora()->FEC_GetParam(m_iPlayPort.load(), FecSubPort(index), ToDecoder(param));
}

int CKorvantis::FecUpDateParam(int index, KV_FEC_PARAM* param)
{
    if (!param || !ValidFecIndex(index))
        return -1;
    int subPort = -1;
    {
        COsaMutexGuard guard(m_FecLock);
        CopyViewWords(&m_stFecWnd[index].stParam, param->dwWord);
        subPort = m_stFecWnd[index].iSubPort;
    }
    return Vidora()->FEC_SetParam(m_iPlayPort.load(), subPort, ToDecoder(param));
}

int CKorvantis::FecTestScan(int index, int a, int b, int c, int d)
{
    if (!ValidFecIndex(index))
        return -1;
    return Vidora()->FEC_Scan(m_iPlayPort.load(), FecSubPort(index), a, b, c, d);
}

int CKorvantis::FecPTZ2WindowEx(int index1, int index2, const KV_FEC_POINT* point1, const KV_FEC_POINT* point2,
                                const KV_FEC_POINT* point3, int a, int b)
{
    if (!point1 || !point2 || !point3 || a == 0 || !ValidFecIndex(index1) || !ValidFecIndex(index2))
        return -1;
    // Copies go to the decoder; what it writes into them stays there.
    KINET_FEC_POINT copies[3];
    std::memcpy(&copies[0], point1, sizeof copies[0]);
    std::memcpy(&copies[1], point2, sizeof copies[1]);
    std::memcpy(&copies[2], point3, sizeof copies[2]);
    return Vidora()->FEC_PTZ2WindowEx(m_iPlayPort.load(), FecSubPort(index1), FecSubPort(index2), &copies[0],
                                      &copies[1], &copies[2], a, b);
}

int CKorvantis::FecIsInFinshDraw(int x, int y, int* index)
{
    if (!index)
        return -1;
    int subPort = -1;
    if (Vidora()->FEC_GetCurrentPTZPort(m_iPlayPort.load(), x, y, &subPort) != 0 || subPort == -1)
        return -1;
    COsaMutexGuard guard(m_FecLock);
    for (int i = 0; i < kFecWindows; ++i) {
        if (m_stFecWnd[i].iSubPort == subPort) {
            *index = i;
            return 0;
        }
    }
    return -1;
}

int CKorvantis::FecSetFinshDraw(int index)
{
    if (!ValidFecIndex(index))
        return -1;
    return Vidora()->FEC_SetCurrentPTZPort(m_iPlayPort.load(), FecSubPort(index));
}

int CKorvantis::FecCapturePic(int kind, int index, const char* fileName)
{
    if (!fileName || !ValidFecIndex(index)) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    return Vidora()->FEC_Capture(m_iPlayPort.load(), FecSubPort(index), kind, fileName);
}

int CKorvantis::FecSetDrawType(int type)
{
    const int port = m_iPlayPort.load();
    if (port == -1 || Vidora()->FEC_SetPTZOutLineShowMode(port, type) != 0)
        return -1;
    COsaMutexGuard guard(m_FecLock);
    m_iFecDrawType = type;
    return 0;
}

int CKorvantis::FecRigisterDrawFun(int index, KINET_FEC_DRAW_CB callback, void* user)
{
    if (!callback || !user) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    if (!ValidFecIndex(index))
        return -1;
    int subPort = -1;
    {
        COsaMutexGuard guard(m_FecLock);
        m_stFecWnd[index].pfnDraw = callback;
        m_stFecWnd[index].pDrawUser = user;
        subPort = m_stFecWnd[index].iSubPort;
    }
    return Vidora()->FECRigisterDrawFun(m_iPlayPort.load(), subPort, callback, user);
}

// ---- Exports -------------------------------------------------------------------------------------

extern "C" KV_API int KV_FEC_Play(int handle, void* hWnd, KV_FEC_PARAM* param, int placeType, int correctType)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->FecPlay(hWnd, param, placeType, correctType); });
}

extern "C" KV_API int KV_FEC_IsInFinshDraw(int handle, int x, int y, int* window)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->FecIsInFinshDraw(x, y, window); });
}

extern "C" KV_API int KV_FEC_SetFinshDraw(int handle, int window)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->FecSetFinshDraw(window); });
}

extern "C" KV_API int KV_FEC_GetParam(int handle, int window, KV_FEC_PARAM* param)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->FecGetParam(window, param); });
}

extern "C" KV_API int KV_FEC_UpDateParam(int handle, int window, KV_FEC_PARAM* param)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->FecUpDateParam(window, param); });
}

extern "C" KV_API int KV_FEC_TestScan(int handle, int window, int a, int b, int c, int d)
{
    // b and c are required: 0 stands for an absent value.
    return WithStream(handle, -1,
                      [&](CKorvantis* s) { return b == 0 || c == 0 ? -1 : s->FecTestScan(window, a, b, c, d); });
}

extern "C" KV_API int KV_FEC_PTZ2WindowEx(int handle, int window1, int window2, const KV_FEC_POINT* point1,
                                          const KV_FEC_POINT* point2, const KV_FEC_POINT* point3, int a, int b)
{
    return WithStream(
        handle, -1, [&](CKorvantis* s) { return s->FecPTZ2WindowEx(window1, window2, point1, point2, point3, a, b); });
}

extern "C" KV_API int KV_FEC_CapturePIC(int kind, int handle, int window, const char* file)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->FecCapturePic(kind, window, file); });
}

extern "C" KV_API int KV_FEC_SetDrawType(int handle, int type)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->FecSetDrawType(type); });
}

extern "C" KV_API int KV_FECRigisterDrawFun(int handle, int window, KV_FEC_DRAW_CALLBACK callback, void* user)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->FecRigisterDrawFun(window, callback, user); });
}
