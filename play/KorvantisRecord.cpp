// Recording of a play stream into a file through the stream conversion library, and JPEG and
// BMP snapshots of the current picture.
//
// The recorder is prepared completely (library loaded, head written, output callback set)
// before it is published in m_pFileStreamConvert; from then on the data callback feeds it every
// block under m_RecordLock, and every later change of the recorder holds that lock, so a
// recorder is never fed while it is switched or stopped.
#include "play/KorvantisStream.h"

#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "play/PlayMgr.h"
#include "play/StreamConvert.h"
#include "play/VidoraUnitMgr.h"
#include "runtime/OsaFile.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kConvertHeadSize = 40;

// The conversion library's output record: its second 32-bit word is the byte count.
uint32_t OutputLength(const void* outputRecord)
{
    uint32_t length = 0;
    std::memcpy(&length, static_cast<const unsigned char*>(outputRecord) + sizeof(uint32_t), sizeof(length));
    return length;
}

// Writes n bytes into a new (or truncated) file: 0, or -1 with error 10 or 11.
int WriteWholeFile(const char* fileName, const unsigned char* data, int n)
{
    const OSA_FILE file = OSA_OpenFile(fileName, OSA_WRITE | OSA_CREATE | OSA_TRUNCATE, 0);
    if (file == OSA_INVALID_FILE) {
        SetSDKLastError(KV_ERROR_OPEN_FILE);
        return -1;
    }
    const int rc = OSA_WriteFile(file, data, n, nullptr);
    OSA_CloseFile(file);
    if (rc != 0) {
        SetSDKLastError(KV_ERROR_WRITE_FILE);
        return -1;
    }
    return 0;
}

} // namespace

// ---- Recording -------------------------------------------------------------------------------------

int CKorvantis::StartSave(const char* fileName, int targetType)
{
    if (!fileName) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    if (m_bReconnecting.load() || m_pFileStreamConvert.load()) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    std::unique_ptr<CStreamConvert> recorder(new (std::nothrow) CStreamConvert());
    if (!recorder) {
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    if (!CStreamConvert::LoadConvertLib()) {
        SetSDKLastError(KV_ERROR_LOAD_CONVERT_LIB_FAILED);
        return -1;
    }
    // The library takes the first 40 bytes of the stream head; a shorter head is padded with
    // zeros.
    unsigned char head[kConvertHeadSize] = {};
    std::memcpy(head, m_byHead.get(), static_cast<size_t>(std::clamp(m_iHeadLen, 0, kConvertHeadSize)));
    if (recorder->GreateHead(fileName, head, targetType, 1) != 0) {
        CStreamConvert::UnloadConvertLib();
        SetSDKLastError(KV_ERROR_RECORD_HEAD);
        return -1;
    }
    recorder->SetCallBack(&RecordDataCallBack, this);
    bool published = false;
    {
        // Under the lock, so that of two racing starts exactly one recorder is kept and the
        // size belongs to it.
        COsaMutexGuard guard(m_RecordLock);
        if (!m_pFileStreamConvert.load()) {
            m_dwRecordSize.store(static_cast<uint32_t>(m_iHeadLen));
            m_pFileStreamConvert.store(recorder.get(), std::memory_order_release);
            published = true;
        }
    }
    if (!published) {
        recorder->SetCallBack(nullptr, nullptr);
        recorder->Stop();
        CStreamConvert::UnloadConvertLib();
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    recorder.release();
    return 0;
}

void CKorvantis::RecordDataCallBack(void* outputRecord, void* user)
{
    auto* self = static_cast<CKorvantis*>(user);
    if (!self || !outputRecord)
        return;
    self->m_dwRecordSize.fetch_add(OutputLength(outputRecord));
}

int CKorvantis::SwitchFile(const char* fileName)
{
    if (!fileName || !m_pFileStreamConvert.load()) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    COsaMutexGuard guard(m_RecordLock);
    CStreamConvert* recorder = m_pFileStreamConvert.load();
    if (!recorder) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    if (recorder->ManualSwitch(fileName) != 0) {
        SetSDKLastError(KV_ERROR_RECORD_SWITCH);
        return -1;
    }
    m_dwRecordSize.store(static_cast<uint32_t>(m_iHeadLen));
    return 0;
}

bool CKorvantis::EndRecording()
{
    COsaMutexGuard guard(m_RecordLock);
    CStreamConvert* recorder = m_pFileStreamConvert.exchange(nullptr);
    if (!recorder)
        return false;
    recorder->SetCallBack(nullptr, nullptr);
    recorder->Stop();
    CStreamConvert::UnloadConvertLib();
    delete recorder;
    m_dwRecordSize.store(0);
    return true;
}

int CKorvantis::StopSave()
{
    // The converter reports only what it wrote into the file; a file part that got no picture
    // is not kept. A count still at the head's length therefore means no file was written. The
    // count is read under the lock that keeps the data callback out until the recorder is gone.
    COsaMutexGuard guard(m_RecordLock);
    const bool wroteNothing = m_dwRecordSize.load() == static_cast<uint32_t>(m_iHeadLen);
    if (!EndRecording()) {
        SetSDKLastError(KV_ERROR_ORDER);
        return -1;
    }
    if (wroteNothing) {
        SetSDKLastError(KV_ERROR_WRITE_FILE);
        return -1;
    }
    return 0;
}

// ---- Snapshots -------------------------------------------------------------------------------------

int CKorvantis::Capture(const char* fileName, bool jpeg)
{
    if (!fileName) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    CVidoraUnitMgr* v = GetVidoraUnitMgr();
    const int port = m_iPlayPort.load();
    int width = 0;
    int height = 0;
    if (v->GetPictureSize(port, &width, &height) != 0)
        return -1;
    // Half-height pictures are captured at double width.
    if (width == 704 && (height == 288 || height == 240))
        width = 1408;
    const int64_t pixels = static_cast<int64_t>(width) * height;
    const int64_t size = jpeg ? pixels * 3 / 2 : pixels * 4 + 100;
    if (width < 0 || height < 0 || size <= 0)
        return -1;
    if (size > INT_MAX) {
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[static_cast<size_t>(size)]);
    if (!buffer) {
        SetSDKLastError(KV_ERROR_RESOURCE);
        return -1;
    }
    int written = 0;
    const int bufSize = static_cast<int>(size);
    const int rc = jpeg ? v->GetJPEG(port, buffer.get(), bufSize, &written)
                        : v->GetBMP(port, buffer.get(), bufSize, &written);
    if (rc != 0)
        return -1;
    // The picture's length is the decoder's word: used only when it lies inside the buffer.
    if (written <= 0 || written > bufSize) {
        SetSDKLastError(KV_ERROR_DECODE_UNKNOWN);
        return -1;
    }
    return WriteWholeFile(fileName, buffer.get(), written);
}

int CKorvantis::JPEGCapture(const char* fileName) { return Capture(fileName, true); }
int CKorvantis::BMPCapture(const char* fileName) { return Capture(fileName, false); }

// ---- Exports ---------------------------------------------------------------------------------------

extern "C" KV_API int KV_StartSave(int handle, const char* file, int type)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->StartSave(file, type); });
}

extern "C" KV_API int KV_SwitchFile(int handle, const char* file)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->SwitchFile(file); });
}

extern "C" KV_API int KV_StopSave(int handle)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->StopSave(); });
}

extern "C" KV_API unsigned int KV_GetRecordFileSize(int handle)
{
    return WithStream(handle, 0u, [&](CKorvantis* s) { return s->GetRecordFileSize(); });
}

extern "C" KV_API int KV_JPEGCapture(int handle, const char* file)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->JPEGCapture(file); });
}

extern "C" KV_API int KV_BMPCapture(int handle, const char* file)
{
    return WithStream(handle, -1, [&](CKorvantis* s) { return s->BMPCapture(file); });
}
