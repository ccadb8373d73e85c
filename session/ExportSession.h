// Configuration and file export: one request whose answer body, of announced length, goes
// into a local file, on the caller's thread. With the security parameters in the URL the body
// may be the encrypted content format, which is decrypted before it is written; an XML answer
// gets ".xml" after the file name.
#pragma once

#include "http/HttpClient.h"
#include "runtime/OsaFile.h"

class CExportSession {
public:
    // Largest body an export takes: the body is held in memory with its decrypted forms.
    static constexpr int64_t kMaxBody = 1LL << 30;
    // Longest output name, ".xml" included.
    static constexpr size_t kMaxName = 4095;

    CExportSession() = default;
    ~CExportSession();
    CExportSession(const CExportSession&) = delete;
    CExportSession& operator=(const CExportSession&) = delete;

    int ExportDeviceCfg(const char* url, const char* auth, const char* filePath);
    int ExportFile(const char* url, const char* auth, const char* filePath, const char* xml, int type, int decrypt);

private:
    int Export(int method, const char* url, const char* auth, const char* filePath, const char* xml, bool mayDecrypt);

    CHttpclient m_HttpClient;
    OSA_FILE m_hFile = OSA_INVALID_FILE;
};
