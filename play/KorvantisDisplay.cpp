// Display, sound and overlay operations of a play stream and the trampolines that hand the
// decoder's pictures and drawing to the host with the stream handle.
#include "play/KorvantisStream.h"

#include "core/KvErrors.h"
#include "play/VidoraUnitMgr.h"

namespace {

CVidoraUnitMgr* Vidora() { return GetVidoraUnitMgr(); }

CKorvantis* StreamOfPort(int port)
{
    return port >= 0 && port < CKorvantis::kMaxStreams ? g_StreamByPort[port].load(std::memory_order_acquire) : nullptr;
}

CKorvantis* StreamOfUser(void* user)
{
    const intptr_t index = reinterpret_cast<intptr_t>(user);
    return index >= 0 && index < CKorvantis::kMaxStreams ? g_StreamByIndex[index].load(std::memory_order_acquire)
                                                         : nullptr;
}

// Index of a private-data type among 1, 2, 4, ... (bits), or -1.
int BitIndex(int value, int count)
{
    for (int i = 0; i < count; ++i)
        if (value == (1 << i))
            return i;
    return -1;
}

} // namespace

void KINET_CALL CKorvantis::DisplayCallBack(int port, char* buf, int size, int width, int height, int stamp, int type,
                                            void* reserved)
{
    (void)reserved;
    CKorvantis* self = StreamOfPort(port);
    if (!self)
        return;
    KV_DISPLAY_CALLBACK cb = self->m_pfnDisplay.load();
    if (cb)
        cb(self->m_iIndex, buf, size, width, height, stamp, type, self->m_pDisplayUser.load());
}

void KINET_CALL CKorvantis::DrawCallBack(int port, void* dc, void* user)
{
    (void)port;
    CKorvantis* self = StreamOfUser(user);
    if (!self)
        return;
    KV_DRAW_CALLBACK cb = self->m_pfnDraw.load();
    if (cb)
        cb(self->m_iIndex, dc, self->m_pDrawUser.load());
}

void KINET_CALL CKorvantis::AdditionDataCallBack(int port, const KINET_ADDITION_DATA* data, void* user)
{
    (void)port;
    CKorvantis* self = StreamOfUser(user);
    if (!self)
        return;
    KV_ADDITION_CALLBACK cb = self->m_pfnAddition.load();
    if (cb)
        cb(self->m_iIndex, data, self->m_pAdditionUser.load());
}

int CKorvantis::SetDisplayCallBack(KV_DISPLAY_CALLBACK callback, void* user)
{
    const int port = m_iPlayPort.load();
    if (!callback) {
        m_pfnDisplay.store(nullptr);
        m_pDisplayUser.store(nullptr);
        Vidora()->SetDisplayCallBack(port, nullptr);
        return 0;
    }
    m_pDisplayUser.store(user);
    m_pfnDisplay.store(callback);
    if (Vidora()->SetDisplayCallBack(port, &DisplayCallBack) != 0) {
        m_pfnDisplay.store(nullptr);
        m_pDisplayUser.store(nullptr);
        return -1;
    }
    return 0;
}

int CKorvantis::RigisterDrawFun(KV_DRAW_CALLBACK callback, void* user)
{
    m_pDrawUser.store(user);
    m_pfnDraw.store(callback);
    return Vidora()->RigisterDrawFun(m_iPlayPort.load(), callback ? &DrawCallBack : nullptr,
                                     reinterpret_cast<void*>(static_cast<intptr_t>(m_iIndex)));
}

int CKorvantis::RegAdditionFun(int type, KV_ADDITION_CALLBACK callback, void* user)
{
    m_iAdditionType = type;
    m_pAdditionUser.store(user);
    m_pfnAddition.store(callback);
    return Vidora()->RegisterAdditionDataCB(m_iPlayPort.load(), type, callback ? &AdditionDataCallBack : nullptr,
                                            reinterpret_cast<void*>(static_cast<intptr_t>(m_iIndex)));
}

int CKorvantis::GetPictureSize(int* width, int* height)
{
    if (!m_bStarted.load()) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    *width = 0;
    *height = 0;
    return Vidora()->GetPictureSize(m_iPlayPort.load(), width, height);
}

int CKorvantis::SetDisplayRegion(int a, int b, int c, int d)
{
    if (!m_bStarted.load()) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    return Vidora()->SetDisplayRegion(m_iPlayPort.load(), a, b, c, d);
}

int CKorvantis::ResetPlayWnd(void* hWnd)
{
    const int rc = Vidora()->SetVideoWindow(m_iPlayPort.load(), 0, hWnd);
    if (rc == 0)
        m_hWnd = hWnd;
    return rc;
}

int CKorvantis::SR_Rotate(int value) { return Vidora()->SR_Rotate(m_iPlayPort.load(), value); }

int CKorvantis::GetPlayedTime() { return Vidora()->GetPlayedTime(m_iPlayPort.load()); }

int CKorvantis::GetOSDTime(OSD_TIME* time)
{
    (void)time;
    SetSDKLastError(KV_ERROR_NOT_SUPPORT);
    return -1;
}

int CKorvantis::EnableIVS(int type, int value)
{
    const int i = BitIndex(type, 6);
    const int port = m_iPlayPort.load();
    if (i < 0 || port == -1) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    if (Vidora()->EnableIVS(port, type, value) != 0)
        return -1;
    m_iIVSValue[i] = value;
    return 0;
}

int CKorvantis::RenderPrivateDataEx(int type, int subType, int value)
{
    const int port = m_iPlayPort.load();
    int* slot = nullptr;
    if (type == 16 && BitIndex(subType, 4) >= 0)
        slot = &m_iPriDataEx16[BitIndex(subType, 4)];
    else if (type == 32 && BitIndex(subType, 3) >= 0)
        slot = &m_iPriDataEx32[BitIndex(subType, 3)];
    if (!slot || port == -1) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    if (Vidora()->RenderPrivateDataEx(port, type, subType, value) != 0)
        return -1;
    *slot = value;
    return 0;
}

int CKorvantis::SetOverlayPriInfoFlag(int type, int value)
{
    const int port = m_iPlayPort.load();
    if (type != 32 || port == -1) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    if (Vidora()->SetOverlayPriInfoFlag(port, type, value) != 0)
        return -1;
    m_iOverlayFlag = value;
    return 0;
}

int CKorvantis::OpenSound()
{
    if (g_bSoundOpened.load()) {
        SetSDKLastError(KV_ERROR_SOUND_BUSY);
        return -1;
    }
    if (Vidora()->PlaySound(m_iPlayPort.load()) != 0)
        return -1;
    g_bSoundOpened.store(1);
    g_iSoundStreamIndex.store(m_iIndex);
    return 0;
}

int CKorvantis::CloseSound()
{
    if (Vidora()->StopSound() != 0)
        return -1;
    g_bSoundOpened.store(0);
    g_iSoundStreamIndex.store(-1);
    return 0;
}

int CKorvantis::SetVolume(unsigned short volume)
{
    if (Vidora()->SetVolume(m_iPlayPort.load(), volume) != 0)
        return -1;
    m_wVolume = volume;
    return 0;
}

unsigned short CKorvantis::GetVolume() { return Vidora()->GetVolume(m_iPlayPort.load()); }
