// A firmware upgrade: the package is prepared and opened on the caller's thread, then an
// upgrade thread sends it with HTTP PUT (whole, or sub-package by sub-package) while a status
// thread asks the device for its progress once a second.
#pragma once

#include "http/HttpClient.h"
#include "runtime/OsaFile.h"
#include "runtime/OsaThread.h"
#include "runtime/OsaWorker.h"
#include "session/FirmPackage.h"

#include <atomic>
#include <cstdint>
#include <string>

// The state KV_UpgradeStatus reports.
enum UPGRADE_STATE {
    UPGRADE_STATE_RUNNING = 0, // upgrading, or finished when the progress is 100
    UPGRADE_STATE_FAILED = 1,
    UPGRADE_STATE_BAD_LANGUAGE = 2, // 7030
    UPGRADE_STATE_REFUSED_7008 = 3,
    UPGRADE_STATE_BUSY = 4,         // 7003: an upgrade is already running
    UPGRADE_STATE_NO_MEMORY = 5,    // 35
    UPGRADE_STATE_FORMATTING = 6,   // 7032
    UPGRADE_STATE_BAD_DEV_TYPE = 7, // 7029
    UPGRADE_STATE_BAD_VERSION = 8,  // 7028
    UPGRADE_STATE_OTHER = 9,
};

// The state a device status code gives a refused upgrade (code 0: failed).
int UpgradeStateForCode(int code);

class CUpgrade {
public:
    static constexpr int kBufferSize = 102400;

    explicit CUpgrade(int index);
    ~CUpgrade();
    CUpgrade(const CUpgrade&) = delete;
    CUpgrade& operator=(const CUpgrade&) = delete;

    int StartUpgrade(const char* url, const char* statusUrl, const char* auth, const char* path,
                     const char* deviceType);
    int StopUpgrade();
    int GetUpgradeStatus(int* state, int* progress) const;

    int OpenUpgradeFile(const char* path);
    // Reads an answer body into buffer: 0 when at least one byte came, else -1.
    static int RecvHttpBody(CHttpclient& client, char* buffer, int size, int timeoutMs,
                            const std::atomic<uint8_t>& stop);

    const CFirmPackage& Package() const { return m_Package; }

private:
    static unsigned int UpgradeThread(void* arg);
    static unsigned int StatusThread(void* arg);
    void SmallUpgrade();
    void BigUpgrade();
    int QueryUpgradeStatus();
    int RecvUpgradeStatus(CHttpclient& client);

    // Opens the connection and sends the head of one PUT whose body follows in pieces.
    int SendUploadHead(uint32_t length);
    // The early answer after a head: 1 refused (state set), 0 go on (also after an acceptance:
    // the data follows, and only the answer after it decides).
    int CheckEarlyAnswer();
    // Sends length bytes from the file at its position in pieces. 0, or -1 when a read, a send
    // or the stop flag ended it. In single-stream mode each piece is followed by a look for an
    // answer that came before the end.
    int SendFileBytes(uint64_t length, bool probe, bool* refused);
    // A head that has arrived is read whole and kept as the answer, an acceptance only when
    // allSent. 1 a head kept, 0 none waiting (or passed over), -1 the connection failed while
    // reading it.
    int TakeWaitingAnswer(bool allSent);
    // Reads the body of the answer just read and applies it: below 300 the whole stream is done
    // (progress 100), else the refusal mapping.
    void HandleAnswer(bool wholeStream);
    void Refuse(int code);
    bool StopPosted();
    void CloseAll();
    void DeleteTempFile();

    [[maybe_unused]] int m_iIndex; // the slot index; nothing reads it yet
    std::string m_strUrl;
    std::string m_strStatusUrl;
    std::string m_strAuth;
    OSA_FILE m_hFile = OSA_INVALID_FILE;
    COsaWorker m_UpgradeThread;
    COsaWorker m_StatusThread;
    uint32_t m_uFileSize = 0;
    std::atomic<int> m_iState{0};
    std::atomic<int> m_iProgress{0};
    COsaWakeup m_Wakeup;
    char* m_pSendBuf = nullptr;
    char* m_pRecvBuf = nullptr;
    CHttpclient m_HttpClient;
    std::atomic<uint8_t> m_bStop{0};
    CFirmPackage m_Package;
    std::atomic<int> m_nPackageIndex{0};
    std::atomic<uint8_t> m_bSending{0};
    // Set as the upgrade thread ends: the status thread then has nothing left to follow.
    std::atomic<uint8_t> m_bUpgradeDone{0};
    int m_iLastStatus = 0; // HTTP status of the last head read
};
