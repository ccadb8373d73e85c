// Upload and configuration import: one local file sent to a device with one PUT on the
// caller's thread, as a head-only upload (head, early refusal, body, answer). With the
// security parameters in the URL the file goes in the encrypted content format; the key never
// leaves in the URL. The answer text after the body is kept for KV_GetIpcImportErrorInfo.
#pragma once

#include "http/HttpClient.h"
#include "runtime/OsaFile.h"

#include <cstdint>
#include <vector>

class CUpload {
public:
    // Room of the answer text, terminator included.
    static constexpr int kAnswerSize = 102400;

    CUpload();
    virtual ~CUpload();
    CUpload(const CUpload&) = delete;
    CUpload& operator=(const CUpload&) = delete;

    int Upload(const char* url, const char* auth, const char* filePath, const char* contentType);
    // Opens the file for reading and takes its size: 0, or -1 with error 10 (not opened) or
    // 12 (size unreadable, or 2 GiB and more: the head announces it as a 32-bit number).
    int OpenUploadFile(const char* filePath);
    int SendUploadHead(const char* url, const char* auth, const char* filePath, int length, const char* contentType);
    // Sends the body, the prepared bytes or (fromFile) the file itself in pieces, and reads the
    // answer that follows it: 0 for an answer below 300, else -1 with the code set.
    int SendUploadBody(bool fromFile, int length);
    // "Content-Type" by the extension of filePath (the text from its last '.').
    static const char* GetContentType(const char* filePath);
    // Copies the answer text of the last upload or import, terminator included. 0.
    static int GetIpcImportErrorInfo(char* out);

    uint32_t FileSize() const { return m_uFileSize; }

private:
    // Piece of a plain file read and sent at a time.
    static constexpr int kFilePiece = 1 << 20;
    // SendBody's answer when the file could not be read on (error 12), besides UploadSendResult.
    static constexpr int kUploadReadFailed = -4;
    int SendBody(bool fromFile, int length);

    CHttpclient m_HttpClient;
    std::vector<unsigned char> m_Body; // the encrypted content, or the piece buffer of a plain file
    char* m_pAnswer;
    OSA_FILE m_hFile = OSA_INVALID_FILE;
    uint32_t m_uFileSize = 0;
};

// Opens filePath for reading and takes its size into *size. 0, or -1 with error 10 (not
// opened) or 12 (size unreadable, or 2 GiB and more); *file stays closed on failure.
int OpenUploadFileChecked(const char* filePath, OSA_FILE* file, uint32_t* size);
