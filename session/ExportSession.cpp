#include "session/ExportSession.h"

#include "codec/ContentCipher.h"
#include "codec/TextUtils.h"
#include "core/ExportGuard.h"
#include "core/KvErrors.h"
#include "session/DeviceFetch.h"

#include "Korvantis.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kReadTimeoutMs = 15000;

// Case-insensitive search of needle in text (ASCII folding).
bool ContainsNoCase(const char* text, const char* needle)
{
    if (text == nullptr)
        return false;
    std::string t(text), n(needle);
    StrToLower(&t[0]);
    StrToLower(&n[0]);
    return t.find(n) != std::string::npos;
}

} // namespace

CExportSession::~CExportSession()
{
    if (m_hFile != OSA_INVALID_FILE)
        OSA_CloseFile(m_hFile);
    m_HttpClient.Close();
}

int CExportSession::ExportDeviceCfg(const char* url, const char* auth, const char* filePath)
{
    if (url == nullptr || filePath == nullptr) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    return Export(kMethodGet, url, auth, filePath, nullptr, true);
}

int CExportSession::ExportFile(const char* url, const char* auth, const char* filePath, const char* xml, int type,
                               int decrypt)
{
    if (url == nullptr || filePath == nullptr || type < -1 || type > 8) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    return Export(kMethodPost, url, auth, filePath, xml, decrypt == 1);
}

int CExportSession::Export(int method, const char* url, const char* auth, const char* filePath, const char* xml,
                           bool mayDecrypt)
{
    int security = 0;
    unsigned char key[16] = {};
    unsigned char iv[16] = {};
    std::string sendUrl;
    // Decryption depends on a key having been read from the URL, never on its bytes.
    const bool keyParsed = ParseSecurityURL(url, &security, key, iv, &sendUrl);
    const bool decrypt = keyParsed && mayDecrypt;

    if (FetchFromDevice(m_HttpClient, method, sendUrl.c_str(), auth, xml, nullptr) != kExchangeOk)
        return -1;

    std::string name(filePath);
    const char* type = m_HttpClient.GetHeader("Content-Type");
    if (ContainsNoCase(type, "application/xml") || ContainsNoCase(type, "text/xml"))
        name += ".xml";
    if (name.size() > kMaxName) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        m_HttpClient.Close();
        return -1;
    }
    m_hFile = OSA_OpenFile(name.c_str(), OSA_WRITE | OSA_CREATE | OSA_TRUNCATE, 0);
    if (m_hFile == OSA_INVALID_FILE) {
        SetSDKLastError(KV_ERROR_OPEN_FILE);
        m_HttpClient.Close();
        return -1;
    }
    const long long length = m_HttpClient.GetContentLength();
    if (length <= 0 || length > kMaxBody) {
        m_HttpClient.Close();
        return -1;
    }

    std::vector<unsigned char> body;
    try {
        body.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        m_HttpClient.Close();
        return -1;
    }
    const int total = static_cast<int>(length);
    int have = 0;
    while (have < total) {
        const int n = m_HttpClient.RecvContent(reinterpret_cast<char*>(body.data()) + have, total - have,
                                               kReadTimeoutMs);
        if (n <= 0) {
            // A time-out, an error, or a device that closed before the announced length: the
            // export failed, and the file stays empty.
            SetSDKLastError(KV_ERROR_NETWORK_RECV_ERROR);
            m_HttpClient.Close();
            return -1;
        }
        have += n;
    }
    m_HttpClient.Close();

    std::vector<unsigned char> plain;
    const std::vector<unsigned char>* out = &body;
    if (decrypt) {
        try {
            if (DecryptContent(body.data(), body.size(), key, iv, &plain) != 0)
                return -1;
        } catch (const std::bad_alloc&) {
            return -1;
        }
        out = &plain;
    }
    int put = 0;
    if (!out->empty() && (OSA_WriteFile(m_hFile, out->data(), static_cast<int>(out->size()), &put) != 0 ||
                          put != static_cast<int>(out->size()))) {
        SetSDKLastError(KV_ERROR_WRITE_FILE);
        return -1;
    }
    return 0;
}

// ---- exports ----

extern "C" KV_API int KV_ExportDeviceConfig(const char* url, const char* auth, const char* filePath)
{
    return KvCallExport([&]() {
        CExportSession session;
        return session.ExportDeviceCfg(url, auth, filePath);
    });
}

extern "C" KV_API int KV_ExportFile(const char* url, const char* auth, const char* filePath, const char* xml, int type,
                                    int decrypt)
{
    return KvCallExport([&]() {
        CExportSession session;
        return session.ExportFile(url, auth, filePath, xml, type, decrypt);
    });
}
