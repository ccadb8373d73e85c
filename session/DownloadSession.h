// Downloads: one HTTP GET whose body goes into a local file while the host polls the progress.
// The start (connect, request, answer head) runs on the caller's thread; the body is received
// on the session's transfer thread. A plain download writes the body into the host's file,
// in pieces of 1 GiB ("base_1.ext", "base_2.ext", ...) when it is 2 GiB or larger; a converted
// download (kind 5) reads a 40-byte stream head and feeds the stream to the conversion
// library, which writes the file. A session keeps its slot of g_DownloadMgr, finished or
// failed, until KV_StopDownload.
#pragma once

#include "http/HttpClient.h"
#include "runtime/OsaFile.h"
#include "runtime/OsaThread.h"
#include "runtime/OsaWorker.h"

#include <atomic>
#include <cstdint>

class CStreamConvert;

class CDownloadSession {
public:
    static constexpr int kConvertKind = 5;
    static constexpr int kRecvSize = 204800;
    static constexpr int kStreamHeadSize = 40;
    static constexpr int kBaseSize = 512;
    static constexpr int kExtSize = 100;
    static constexpr int kNameSize = 1024;

    explicit CDownloadSession(int index);
    ~CDownloadSession();
    CDownloadSession(const CDownloadSession&) = delete;
    CDownloadSession& operator=(const CDownloadSession&) = delete;

    int StartDownload(const char* url, const char* auth, const char* fileName, const char* xml);
    int StartDownloadEx(const char* url, const char* auth, const char* fileName, int kind, const char* xml);
    // Stops the transfer (joining its thread), ends a conversion, closes the piece. 0.
    int StopDownload();
    int GetDownloadStatus(int* state, int* percent) const;

    // The piece-name steps: the host's name split at its last '.', and the name of the piece
    // m_uPieceNo. 0, or -1 for a name without extension or beyond the name limits.
    int SplitFileName(const char* name);
    int GetNewPackageName();
    int Index() const { return m_iIndex; }
    const char* PieceName() const { return m_szPieceName; }
    unsigned int PieceCount() const { return m_uPieceCount; }

private:
    void DoDownload();
    // Answer head and its checks, common to both kinds: 0 with m_llTotal set, or -1 (closed).
    int OpenAndReadHead(const char* url, const char* auth, const char* xml);
    int StartConverted(const char* url, const char* auth, const char* fileName, const char* xml);
    // Starts the transfer thread unless a stop came first: 0, or -1.
    int StartThread();
    void EndConverter();
    bool OpenPiece();

    int m_iIndex;
    int m_iKind = 2;
    int64_t m_llTotal = 0;
    int64_t m_llReceived = 0;
    OSA_FILE m_hFile = OSA_INVALID_FILE;
    std::atomic<int> m_iState{0};
    std::atomic<int> m_iPercent{0};
    CHttpclient m_HttpClient;
    std::atomic<uint8_t> m_bStop{0};
    COsaWorker m_Thread;
    char* m_pRecvBuf;
    unsigned char m_StreamHead[kStreamHeadSize] = {};
    CStreamConvert* m_pConverter = nullptr;
    unsigned int m_uPieceCount = 0;
    unsigned int m_uPieceNo = 0;
    int64_t m_llPieceBytes = 0;
    int64_t m_llPieceSize = 0;
    char m_szBaseName[kBaseSize] = {};
    char m_szExtName[kExtSize] = {};
    char m_szPieceName[kNameSize] = {};
    // Held for the whole start: a stop waits for the start to end before it touches anything.
    COsaMutex m_StartLock;
};
