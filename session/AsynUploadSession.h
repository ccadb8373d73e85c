// Asynchronous upload: one local file sent unchanged to a device with one PUT. The start
// connects, sends the head and waits about one second for an early refusal on the caller's
// thread; an upload thread sends the body in 10240-byte pieces and reads the answer; with a
// status URL, a status thread asks it once a second. The answers replace the process-wide
// upload answer text of KV_GetUploadErrorInfo. A session keeps its slot of g_AsynUploadMgr
// until KV_StopAsynUpload.
#pragma once

#include "http/HttpClient.h"
#include "runtime/OsaFile.h"
#include "runtime/OsaThread.h"
#include "runtime/OsaWorker.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CAsynUploadSession {
public:
    static constexpr int kPieceSize = 10240;
    // Room of the upload answer text, terminator included.
    static constexpr int kAnswerSize = 10240;

    explicit CAsynUploadSession(int index);
    virtual ~CAsynUploadSession();
    CAsynUploadSession(const CAsynUploadSession&) = delete;
    CAsynUploadSession& operator=(const CAsynUploadSession&) = delete;

    int StartAsynUpload(const char* url, const char* statusUrl, const char* auth, const char* filePath,
                        const char* contentType);
    int StopUpload();
    int OpenUploadFile(const char* filePath);
    int OpenHttpConnection(const char* url, const char* auth, const char* filePath, const char* contentType);
    // One status request: 0, or -1 when it could not be opened or sent.
    int GetUploadStatus();
    static int GetUploadErrorInfo(char* out);
    int Index() const { return m_iIndex; }

private:
    void DoUpload();
    void DoGetUploadStatus();
    // Reads an answer body: with parse it becomes the last error, otherwise it replaces the
    // upload answer text (unless final is false and the upload's own answer is stored already).
    int RecvHttpBody(CHttpclient& client, bool parse, bool final);
    void CloseFile();

    int m_iIndex;
    std::atomic<uint8_t> m_bStop{0};
    std::atomic<uint8_t> m_bSuccess{0};
    std::string m_strStatusUrl;
    std::string m_strAuth;
    CHttpclient m_HttpClient;
    COsaWakeup m_Wakeup;
    char m_SendBuf[kPieceSize] = {};
    OSA_FILE m_hFile = OSA_INVALID_FILE;
    COsaWorker m_UploadThread;
    COsaWorker m_StatusThread;
    uint32_t m_uFileSize = 0;
    // Orders the start (threads and their handles) against the stop.
    COsaMutex m_StartLock;
    // Once the upload thread has stored the device's answer to the body, the status thread
    // stores nothing more.
    std::mutex m_AnswerLock;
    bool m_bFinalStored = false;
};
