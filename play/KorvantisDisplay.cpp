// Display, sound and overlay operations of a play stream and the trampolines that hand the
// decoder's pictures and drawing to the host with the stream handle.
#include "play/KorvantisStream.h"

#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "play/PlayMgr.h"
#include "play/VidoraUnitMgr.h"

#include <cstdio>

// The picture types reach the host unchanged.
static_assert(KV_DISPLAY_RAW == KINET_DISPLAY_RAW && KV_DISPLAY_I420 == KINET_DISPLAY_I420,
              "display picture types of the public header and the decoding library");

namespace {

CVidoraUnitMgr* Vidora() { return GetVidoraUnitMgr(); }

// The acquire load pairs with the release store made when a port is opened, so a decoder thread
// that finds the stream also sees what was written before it was entered. A port outside the table
// yields null, and its pictures are dropped.
CKorvantis* StreamOfPort(int port)
{
    return port >= 0 && port < CKorvantis::kMaxStreams ? g_StreamByPort[port].load(std::memory_order_acquire) : nullptr;
}

// Reverses HandleAsUser. The pointer is a number in disguise and must not be dereferenced; the
// stream is looked up afresh at each callback, so an emptied table entry gives null.
CKorvantis* StreamOfUser(void* user)
{
    const intptr_t index = reinterpret_cast<intptr_t>(user);
    return index >= 0 && index < CKorvantis::kMaxStreams ? g_StreamByIndex[index].load(std::memory_order_acquire)
                                                         : nullptr;
}

// Index of a private-data type among 1, 2, 4, ... (count bits), or -1.
int BitIndex(int value, int count)
{
    // With count 6, the values 1 to 32 are covered: 4 gives 2 and 32 gives 5, while 0, 3 and 64
    // give -1.
    for (int i = 0; i < count; ++i)
        if (value == (1 << i))
            return i;
    return -1;
}

// Index 0 becomes a null pointer on the usual platforms, so a null user means stream 0 and not a
// missing one.
void* HandleAsUser(int index) { return reinterpret_cast<void*>(static_cast<intptr_t>(index)); }

} // namespace

// The decoder passes no user pointer here, so the stream is found by its port. That is why a port
// must be in g_StreamByPort before playing starts.
void KINET_CALL CKorvantis::DisplayCallBack(int port, char* buf, int size, int width, int height, int stamp, int type,
                                            void* reserved)
{
    (void)reserved;
    CKorvantis* self = StreamOfPort(port);
    if (!self)
        return;
    // Loaded once into a local: if the host clears the callback between the test and the call, the
    // call still has a valid function value.
    KV_DISPLAY_CALLBACK cb = self->m_pfnDisplay.load();
    if (cb)
        cb(self->m_iIndex, buf, size, width, height, stamp, type, self->m_pDisplayUser.load());
}

// Finds its stream by the index given at registration, not by the port, so it does not depend on
// the port table. The host receives the stream's index and its own user value.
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

// Sets or, with a null callback, clears the host's picture callback. The decoder is given the
// trampoline DisplayCallBack; the host's function and user value stay in this object.
int CKorvantis::SetDisplayCallBack(KV_DISPLAY_CALLBACK callback, void* user)
{
    const int port = m_iPlayPort.load();
    if (!callback) {
        m_pfnDisplay.store(nullptr);
        m_pDisplayUser.store(nullptr);
        // Clearing succeeds whether or not a port is open.
        Vidora()->SetDisplayCallBack(port, nullptr);
        return 0;
    }
    // The user value goes in before the callback, so a decoder thread that sees the first callback
    // appear finds its user value already there.
    m_pDisplayUser.store(user);
    m_pfnDisplay.store(callback);
    // A refusal forgets the pair, so a later decoder opening does not register a callback the host
    // was told had failed.
    if (Vidora()->SetDisplayCallBack(port, &DisplayCallBack) != 0) {
        m_pfnDisplay.store(nullptr);
        m_pDisplayUser.store(nullptr);
        return -1;
    }
    return 0;
}

// The callback stays stored when the decoder refuses it: a reconnect registers it again.
int CKorvantis::RigisterDrawFun(KV_DRAW_CALLBACK callback, void* user)
{
    // Null is an error here and does not unregister, unlike in SetDisplayCallBack.
    if (!callback) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    m_pDrawUser.store(user);
    m_pfnDraw.store(callback);
    return Vidora()->RigisterDrawFun(m_iPlayPort.load(), &DrawCallBack, HandleAsUser(m_iIndex));
}

int CKorvantis::RegAdditionFun(int type, KV_ADDITION_CALLBACK callback, void* user)
{
    if (!callback)
        return -1;
    // Type, user value and callback are stored before the decoder is asked, and they stay stored
    // if it refuses.
    m_iAdditionType = type;
    m_pAdditionUser.store(user);
    m_pfnAddition.store(callback);
    return Vidora()->RegisterAdditionDataCB(m_iPlayPort.load(), type, &AdditionDataCallBack, HandleAsUser(m_iIndex));
}

// Both pointers must be non-null; KV_GetPictureSize checks that. They are zeroed after the Started
// test, so a stream that is not started leaves the host's values untouched.
int CKorvantis::GetPictureSize(int* width, int* height)
{
    if (!Started())
        return -1;
    *width = 0;
    *height = 0;
    return Vidora()->GetPictureSize(m_iPlayPort.load(), width, height);
}

int CKorvantis::SetDisplayRegion(int a, int b, int c, int d)
{
    if (!Started())
        return -1;
    return Vidora()->SetDisplayRegion(m_iPlayPort.load(), a, b, c, d);
}

// The window is kept whatever the decoder answers: later decoder openings draw into it.
int CKorvantis::ResetPlayWnd(void* hWnd)
{
    // One port value serves all the calls below, so the printed error belongs to the port that was
    // just given the window, even if the stream's port changes meanwhile.
    const int port = m_iPlayPort.load();
    std::fputs("########## CKorvantis::ResetPlayWnd in ##########\n", stdout);
    const int rc = Vidora()->SetVideoWindow(port, 0, hWnd);
    std::printf("GetVidoraUnitMgr()->SetVideoWindow = %d\n", rc);
    std::printf("GetVidoraUnitMgr()->GetLastError = %d\n", Vidora()->GetLastError(port));
    m_hWnd = hWnd;
    std::fputs("########## CKorvantis::ResetPlayWnd out ##########\n", stdout);
    std::fflush(stdout);
    return rc;
}

int CKorvantis::SR_Rotate(int value)
{
    const int port = m_iPlayPort.load();
    // -1 means that no decoder port is open; the decoder is not asked then.
    if (port == -1)
        return -1;
    return Vidora()->SR_Rotate(port, value);
}

int CKorvantis::GetPlayedTime() { return Vidora()->GetPlayedTime(m_iPlayPort.load()); }

// The decoder's special data packs the picture's time: year - 2000 in bits 31..26, month
// 25..22, day 21..17, hour 16..12, minute 11..6, second 5..0.
int CKorvantis::GetOSDTime(OSD_TIME* time)
{
    if (!time) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    const uint32_t v = Vidora()->GetSpecialData(m_iPlayPort.load());
    // Zero is taken as "no time available", and the host's record is left unwritten.
    if (v == 0)
        return -1;
    // The shift leaves six bits, so years run from 2000 to 2063 without a mask. For the clock
    // fields, low 17 bits of 0xDB5E give hour 13, minute 45 and second 30.
    time->year = static_cast<int>(v >> 26) + 2000;
    time->month = static_cast<int>((v >> 22) & 0xF);
    time->day = static_cast<int>((v >> 17) & 0x1F);
    time->hour = static_cast<int>((v >> 12) & 0x1F);
    time->minute = static_cast<int>((v >> 6) & 0x3F);
    time->second = static_cast<int>(v & 0x3F);
    return 0;
}

// The three overlay choices are remembered (for the types the decoder port opening re-applies)
// before they are passed on, so that they survive a live pause and a reconnect.
int CKorvantis::EnableIVS(int type, int value)
{
    const int port = m_iPlayPort.load();
    // Without a port the call fails before anything is remembered, so a choice made then has to be
    // repeated by the host.
    if (port == -1) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    // Type 4 is kept in slot 2. A type that is not a single bit up to 32 is kept nowhere but still
    // goes to the decoder.
    const int i = BitIndex(type, 6);
    if (i >= 0)
        m_iIVSValue[i] = value;
    return Vidora()->EnableIVS(port, type, value);
}

int CKorvantis::RenderPrivateDataEx(int type, int subType, int value)
{
    const int port = m_iPlayPort.load();
    if (port == -1) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    // Type 16 has four slots for subtypes 1, 2, 4 and 8, type 32 three for 1, 2 and 4. So (16, 8)
    // is kept in slot 3, while (32, 8) is passed on without being kept.
    if (type == 16 && BitIndex(subType, 4) >= 0)
        m_iPriDataEx16[BitIndex(subType, 4)] = value;
    else if (type == 32 && BitIndex(subType, 3) >= 0)
        m_iPriDataEx32[BitIndex(subType, 3)] = value;
    return Vidora()->RenderPrivateDataEx(port, type, subType, value);
}

int CKorvantis::SetOverlayPriInfoFlag(int type, int value)
{
    const int port = m_iPlayPort.load();
    if (port == -1) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    // Type 32 is the one overlay type with a place to be remembered; other types are passed on
    // only.
    if (type == 32)
        m_iOverlayFlag = value;
    return Vidora()->SetOverlayPriInfoFlag(port, type, value);
}

// ---- Sound ----------------------------------------------------------------------------------------
// The owner's handle is the claim: a stream takes the sound by changing it from -1 to its own
// handle in one step, so two streams never both own it. g_bSoundOpened is set once the decoder
// plays the sound.

int CKorvantis::OpenSound()
{
    // The exchange expects -1, so it also fails for the stream that already owns the sound:
    // opening twice reports busy.
    int none = -1;
    if (g_bSoundOpened.load() || !g_iSoundStreamIndex.compare_exchange_strong(none, m_iIndex)) {
        SetSDKLastError(KV_ERROR_SOUND_BUSY);
        return -1;
    }
    if (Vidora()->PlaySound(m_iPlayPort.load()) != 0) {
        // The claim is handed back when the decoder refuses, or the sound would stay busy for all
        // streams. The exchange resets the owner only while it is still this stream.
        int self = m_iIndex;
        g_iSoundStreamIndex.compare_exchange_strong(self, -1);
        return -1;
    }
    g_bSoundOpened.store(1);
    return 0;
}

// Acts on the shared sound whichever stream owns it. If the decoder refuses to stop, flag and
// owner stay as they are and the sound still counts as open.
int CKorvantis::CloseSound()
{
    if (Vidora()->StopSound() != 0)
        return -1;
    g_bSoundOpened.store(0);
    g_iSoundStreamIndex.store(-1);
    return 0;
}

// Gives up the sound if this stream owns it and it is playing, otherwise does nothing. With force,
// ownership ends even when the decoder refuses to stop.
void CKorvantis::ReleaseSound(bool force)
{
    if (!g_bSoundOpened.load() || g_iSoundStreamIndex.load() != m_iIndex)
        return;
    if (Vidora()->StopSound() != 0 && !force)
        return;
    // Another thread may have closed the sound and a different stream taken it since the test
    // above. The exchange then fails, and the new owner's flag is not cleared.
    int self = m_iIndex;
    if (g_iSoundStreamIndex.compare_exchange_strong(self, -1))
        g_bSoundOpened.store(0);
}

int CKorvantis::SetVolume(unsigned short volume)
{
    if (Vidora()->SetVolume(m_iPlayPort.load(), volume) != 0)
        return -1;
    // Kept after the decoder has accepted it, so a refused volume does not replace the last good
    // one.
    m_wVolume = volume;
    return 0;
}

// Asks the decoder and does not return the kept m_wVolume.
unsigned short CKorvantis::GetVolume() { return Vidora()->GetVolume(m_iPlayPort.load()); }

// ---- Exports ---------------------------------------------------------------------------------------

extern "C" KV_API int KV_ResetPlayWnd(int handle, void* hWnd)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->ResetPlayWnd(hWnd); });
}

extern "C" KV_API int KV_GetPlayedTime(int handle)
{
    return WithStream(handle, 0, [&](CKorvantis* s) { return s->GetPlayedTime(); });
}

extern "C" KV_API int KV_GetOSDTime(int handle, OSD_TIME* time)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->GetOSDTime(time); });
}

extern "C" KV_API int KV_OpenSound(int handle)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->OpenSound(); });
}

extern "C" KV_API int KV_CloseSound(void)
{
    // Takes no handle because the sound is shared by all streams; it closes the sound of whichever
    // stream has it.
    return KvCallExport([&] { return CKorvantis::CloseSound(); });
}

extern "C" KV_API int KV_SetVolume(int handle, unsigned short volume)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->SetVolume(volume); });
}

extern "C" KV_API unsigned short KV_GetVolume(int handle)
{
    // The cast gives the 0 the same type as the lambda's result, unsigned short.
    return WithStream(handle, static_cast<unsigned short>(0), [&](CKorvantis* s) { return s->GetVolume(); });
}

extern "C" KV_API int KV_SetDisplayRegion(int handle, int a, int b, int c, int d)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->SetDisplayRegion(a, b, c, d); });
}

extern "C" KV_API int KV_GetPictureSize(int handle, int* width, int* height)
{
    return WithStream(handle, -1, [&](CKorvantis* s) {
        // Checked here because the method writes through both pointers without testing them.
        if (!width || !height) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        return s->GetPictureSize(width, height);
    });
}

extern "C" KV_API int KV_SetDisplayCallBack(int handle, KV_DISPLAY_CALLBACK callback, void* user)
{
    // A null callback is valid and clears the registration.
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->SetDisplayCallBack(callback, user); });
}

extern "C" KV_API int KV_RigisterDrawFun(int handle, KV_DRAW_CALLBACK callback, void* user)
{
    // A null callback is rejected with a parameter error, so this export cannot remove a drawing
    // callback.
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->RigisterDrawFun(callback, user); });
}

extern "C" KV_API int KV_RegAdditionFun(int handle, int type, KV_ADDITION_CALLBACK callback, void* user)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->RegAdditionFun(type, callback, user); });
}

extern "C" KV_API int KV_EnableIVS(int handle, int type, int value)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->EnableIVS(type, value); });
}

extern "C" KV_API int KV_RenderPrivateDataEx(int handle, int type, int subType, int value)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->RenderPrivateDataEx(type, subType, value); });
}

extern "C" KV_API int KV_SetOverlayPriInfoFlag(int handle, int type, int value)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->SetOverlayPriInfoFlag(type, value); });
}

extern "C" KV_API int KV_SR_Rotate(int handle, int value)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->SR_Rotate(value); });
}
