#include "session/Upload.h"

#include "codec/ContentCipher.h"
#include "codec/TextUtils.h"
#include "core/DeviceStatus.h"
#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "core/Timeouts.h"
#include "http/DeviceExchange.h"
#include "session/AnswerText.h"
#include "session/HeadOnlyUpload.h"

#include "Korvantis.h"

#include <cstring>
#include <string>

namespace {

// The answer text of the last upload or import whose answer followed the body.
CAnswerText<CUpload::kAnswerSize> g_szImportErrorInfo;

} // namespace

int OpenUploadFileChecked(const char* filePath, OSA_FILE* file, uint32_t* size)
{
    *file = OSA_OpenFile(filePath, OSA_READ, 0);
    if (*file == OSA_INVALID_FILE) {
        SetSDKLastError(KV_ERROR_OPEN_FILE);
        return -1;
    }
    OSA_FILE_STAT info{};
    // The head announces the size with "%d": a file of 2 GiB or more cannot be sent whole.
    if (OSA_FileStat(*file, &info) != 0 || info.size < 0 || info.size > kMaxUploadBody) {
        OSA_CloseFile(*file);
        *file = OSA_INVALID_FILE;
        SetSDKLastError(KV_ERROR_READ_FILE);
        return -1;
    }
    *size = static_cast<uint32_t>(info.size);
    return 0;
}

CUpload::CUpload() : m_pAnswer(new char[kAnswerSize]()) {}

CUpload::~CUpload()
{
    m_HttpClient.Close();
    if (m_hFile != OSA_INVALID_FILE)
        OSA_CloseFile(m_hFile);
    delete[] m_pAnswer;
}

const char* CUpload::GetContentType(const char* filePath)
{
    static const struct {
        const char* ext;
        const char* type;
    } kTypes[] = {{".xml", "application/xml"}, {".bmp", "image/bmp"}, {".jpg", "image/jpeg"}, {".png", "image/png"}};
    const char* dot = filePath ? std::strrchr(filePath, '.') : nullptr;
    if (dot != nullptr) {
        std::string ext(dot);
        StrToLower(&ext[0]);
        for (const auto& t : kTypes) {
            if (ext == t.ext)
                return t.type;
        }
    }
    return "application/octet-stream";
}

int CUpload::GetIpcImportErrorInfo(char* out)
{
    g_szImportErrorInfo.CopyTo(out);
    return 0;
}

int CUpload::OpenUploadFile(const char* filePath)
{
    if (m_hFile != OSA_INVALID_FILE) {
        OSA_CloseFile(m_hFile);
        m_hFile = OSA_INVALID_FILE;
    }
    return OpenUploadFileChecked(filePath, &m_hFile, &m_uFileSize);
}

int CUpload::SendUploadHead(const char* url, const char* auth, const char* filePath, int length,
                            const char* contentType)
{
    const UploadHead head{url, auth, length, contentType != nullptr ? contentType : GetContentType(filePath)};
    return ::SendUploadHead(m_HttpClient, head);
}

int CUpload::SendBody(bool fromFile, int length)
{
    if (!fromFile)
        return ::SendUploadBody(m_HttpClient, reinterpret_cast<const char*>(m_Body.data()), length, false, nullptr);
    // The file goes out piece by piece through one buffer, so memory does not grow with it.
    for (int left = length; left > 0;) {
        const int piece = left < kFilePiece ? left : kFilePiece;
        int got = 0;
        // A short read is a failed read: no byte that was not read from the file is ever sent.
        if (OSA_ReadFile(m_hFile, m_Body.data(), piece, &got) != 0 || got != piece) {
            SetSDKLastError(KV_ERROR_READ_FILE);
            return kUploadReadFailed;
        }
        const int sent = ::SendUploadBody(m_HttpClient, reinterpret_cast<const char*>(m_Body.data()), piece, false,
                                          nullptr);
        if (sent != kUploadSent)
            return sent;
        left -= piece;
    }
    return kUploadSent;
}

int CUpload::SendUploadBody(bool fromFile, int length)
{
    const int sent = SendBody(fromFile, length);
    if (sent == kUploadTimedOut || sent == kUploadReadFailed)
        return -1; // the answer is not read: the body is incomplete
    // A failed step (error 17) still lets the device answer.
    if (RecvDeviceHead(m_HttpClient, KvGetTime(KvTime::UploadAnswerWaitMs), nullptr) != 0)
        return -1;
    ReadUploadAnswer(m_HttpClient, m_pAnswer, kAnswerSize, nullptr);
    g_szImportErrorInfo.Store(m_pAnswer);
    const int status = m_HttpClient.GetResponse()->iStatusCode;
    if (status < 300)
        return 0;
    SetHTTPLastError(m_pAnswer);
    const int code = ParseResponseStatus(m_pAnswer);
    SetSDKLastError(code != 0 ? code : status);
    return -1;
}

int CUpload::Upload(const char* url, const char* auth, const char* filePath, const char* contentType)
{
    if (OpenUploadFile(filePath) != 0)
        return -1;
    if (m_uFileSize == 0)
        return -1;

    int security = 0;
    unsigned char key[16] = {};
    unsigned char iv[16] = {};
    std::string sendUrl;
    // Encryption depends on a key having been read from the URL, never on its bytes: no key
    // sends the file in the clear.
    const bool encrypted = ParseSecurityURL(url, &security, key, iv, &sendUrl);
    int length = static_cast<int>(m_uFileSize);
    try {
        if (encrypted) {
            // The encrypted content is made whole before the head, which announces its size.
            std::vector<unsigned char> bytes;
            if (EncryptedContentSize(m_uFileSize) <= static_cast<size_t>(kMaxUploadBody))
                bytes.resize(m_uFileSize);
            int got = 0;
            if (bytes.empty() || OSA_ReadFile(m_hFile, bytes.data(), length, &got) != 0 || got != length) {
                std::memset(key, 0, sizeof key);
                SetSDKLastError(KV_ERROR_READ_FILE);
                return -1;
            }
            const int made = EncryptContent(bytes.data(), bytes.size(), key, iv, &m_Body);
            std::memset(key, 0, sizeof key);
            if (made != 0)
                return -1;
            length = static_cast<int>(m_Body.size());
        } else {
            m_Body.resize(m_uFileSize < static_cast<uint32_t>(kFilePiece) ? m_uFileSize : kFilePiece);
        }
    } catch (const std::bad_alloc&) {
        std::memset(key, 0, sizeof key);
        return -1;
    }

    if (SendUploadHead(sendUrl.c_str(), auth, filePath, length, contentType) != 0)
        return -1;
    if (WaitEarlyRefusal(m_HttpClient)) {
        SetSDKLastError(m_HttpClient.GetResponseError());
        m_HttpClient.Close();
        return -1;
    }
    const int result = SendUploadBody(!encrypted, length);
    m_HttpClient.Close();
    return result;
}

// ---- exports ----

extern "C" KV_API int KV_Upload(const char* url, const char* auth, const char* filePath, const char* contentType,
                                int reserved)
{
    (void)reserved;
    return KvCallExport([&]() {
        if (url == nullptr || filePath == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        CUpload upload;
        return upload.Upload(url, auth, filePath, contentType);
    });
}

extern "C" KV_API int KV_ImportDeviceConfig(const char* url, const char* auth, const char* filePath)
{
    return KvCallExport([&]() {
        if (url == nullptr || filePath == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        CUpload upload;
        return upload.Upload(url, auth, filePath, nullptr);
    });
}

extern "C" KV_API int KV_GetIpcImportErrorInfo(char* out)
{
    return KvCallExport([&]() {
        if (out == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        return CUpload::GetIpcImportErrorInfo(out);
    });
}
