// The library's one HTTP/1.1 client: URL parsing, TCP and TLS connection, byte transport with
// waits, requests with Basic, Digest or session-cookie authorisation, and response heads.
//
// One exchange: Open, SetHeader(...), SendRequest, RecvHead_Ex, body reads (RecvContent,
// RecvExact), Close. The same object may be opened again afterwards.
//
// Transport results: a positive count of bytes moved, 0 for a time-out, -1 for an error, -2 when
// the peer closed the connection (or, for a body read, when the body has ended).
//
// Threads: one owner thread drives the client. Abort() may be called from any thread: it
// shuts the socket down so that a read or write waiting on another thread returns at once,
// and no new connection is made until the owner's Close(). Close() frees the socket and the
// TLS objects and is called only by the owner, after every thread that used the connection
// has been joined; Abort and Close take the connection's lock, so a shutdown never reaches a
// descriptor that has been closed (and perhaps handed out again). A reader and a writer thread
// may share one connection (TLS calls are serialised by a lock of the connection).
#pragma once

#include "http/HttpMsg.h"
#include "runtime/OsaSocket.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

class CHttpclient {
public:
    static constexpr int kHeadBufferSize = 16384;
    static constexpr int kHostSize = 128;
    static constexpr int kTargetSize = 512;
    // Room for the text GetResponseError stores, terminator included.
    static constexpr int kErrorTextSize = 102400;

    // Authorisation modes chosen by Open.
    static constexpr int kAuthBasic = 1;
    static constexpr int kAuthDigest = 2;
    static constexpr int kAuthCookie = 3;

    CHttpclient();
    // Frees the texts; does not close the connection: owners call Close first (a connection
    // still open is closed here as a last resort).
    ~CHttpclient();
    CHttpclient(const CHttpclient&) = delete;
    CHttpclient& operator=(const CHttpclient&) = delete;

    // ---- URL and connection ---------------------------------------------------------------------
    // "http://" or "https://" (any letter case) at the start selects the scheme; without one the
    // authority starts at the beginning and TLS is off. -1 for NULL, an empty host, user
    // information ("user@host"), a bad or out-of-range port, CR or LF, a target of 512
    // characters or more, or a URL ending in its first ';', '?' or '#'.
    int ParseUrl(const char* url);
    int ParseHostPort(const char* authority, char* host, int hostMax, unsigned short* port);
    // Creates the socket, connects (TCP, then TLS when the URL asked for it). Errors 15, 21, 16;
    // a failed handshake or certificate is -1 without a code.
    int Connect(int timeoutMs);
    int ConnectToHost(const char* host, unsigned short port, int timeoutMs);
    // TLS handshake on the connected socket, bounded by the connect time-out, with the
    // certificate chain and the host name (or IP address) verified and SNI sent for names.
    int ConnectSSL();
    // Owner only, after its threads are joined: TLS shut down and freed, socket closed, leftover
    // dropped, an Abort forgotten. 0; harmless when nothing is open.
    int Close();
    // Any thread: wakes every pending wait on the connection; later reads and writes fail, and
    // connects fail (-1 without a code) until the owner's Close.
    void Abort();

    // ---- transport ------------------------------------------------------------------------------
    // One receive of at most size bytes after a wait of timeoutMs (negative: no limit).
    int Recv(char* buffer, int size, int timeoutMs);
    // One send step after a wait for writability.
    int Send(const char* data, int length, int timeoutMs);
    // Whether bytes can be read within timeoutMs, reading none: 1 ready (leftover or decrypted
    // bytes included), 0 not yet, -1 error.
    int WaitReadable(int timeoutMs);
    // Body bytes: the leftover after the head first (without waiting), then the socket. A
    // chunked body is decoded; after HEAD or a 1xx/204/304 answer, or once a chunked body has
    // ended, the result is -2. A chunked body cut short by the peer is -1.
    int RecvContent(char* buffer, int size, int timeoutMs);
    // Exactly count body bytes: count, -1 (error or a wait that timed out), -2 (closed before).
    int RecvExact(char* buffer, int capacity, int timeoutMs, int count);
    int SendData(const char* data, int length, int timeoutMs);

    // ---- requests and answers -------------------------------------------------------------------
    // method: index of the method table (1 GET, 2 POST, 3 HEAD, 5 PUT, 6 DELETE ...); auth: the
    // host's Base64 authorisation text (NULL or empty for none). Error 25 for a bad URL, error 5
    // for a method outside the table, an authorisation that cannot go into a header, or one
    // whose decoded text holds a NUL.
    int Open(int method, const char* url, const char* auth, int connectTimeoutMs);
    int SetHeader(const char* name, const char* value) { return m_HttpMsg.SetHeader(name, value); }
    // Sends one request; error 17 when a send step times out or fails, -1 without a code when
    // the request cannot be laid out (head over 16 KiB).
    int SendRequest(const char* contentType, const char* body, int length, int sendTimeoutMs);
    // Reads and parses the response head, polling in steps of pollMs; timeoutMs / 100 empty
    // polls are allowed (timeoutMs as unsigned: -1 is practically unlimited). quitFlag (may be
    // NULL) is tested before every poll. Interim 1xx heads other than 101 are skipped: the
    // final head is the answer (all heads together within 16383 bytes). Answers a Digest
    // challenge once. -1 for an error, a closed connection, too many empty polls, a set quit
    // flag, heads over 16383 bytes, a status line that does not parse, "Content-Length" values
    // that disagree (a body by length), or a challenge that cannot be answered.
    int RecvHead_Ex(int timeoutMs, const char* quitFlag, int pollMs);
    int RecvHead_Ex(int timeoutMs, const std::atomic<uint8_t>& quitFlag, int pollMs)
    {
        return RecvHeadImpl(timeoutMs, &FlagIsSet, &quitFlag, pollMs);
    }
    const HttpResponseLine* GetResponse() const { return m_HttpMsg.GetResponse(); }
    const char* GetHeader(const char* name) const { return m_HttpMsg.GetHeader(name); }
    // After a head with status 300 or more: reads the answer body (the leftover, else the first
    // piece within three waits of 1000 ms, completed up to its declared length), stores it as
    // the HTTP error text and returns its device status code, else the HTTP status.
    int GetResponseError();
    int GetAuthMode() const { return m_iAuthMode; }
    // The name that TLS verifies and sends as SNI, for a URL whose host the caller has already
    // replaced by an address resolved from that name; NULL or empty: the URL's host.
    void SetTlsName(const char* name) { m_strTlsName = name ? name : ""; }

    // ---- read-only views (for callers and tests) ------------------------------------------------
    const char* GetHost() const { return m_szHost; }
    unsigned short GetPort() const { return m_usPort; }
    const char* GetTarget() const { return m_szTarget; }
    bool IsTls() const { return m_bTls != 0; }
    int GetFamily() const { return m_iFamily; }
    // False after HEAD and for 1xx, 204 and 304 answers: no body follows the last head.
    bool ResponseHasBody() const { return m_iBodyMode != kBodyNone; }
    bool ResponseIsChunked() const { return m_iBodyMode == kBodyChunked; }
    // The "Content-Length" of the last head: -1 without one, -2 when it is not a decimal
    // number; values above kLengthCap read as kLengthCap.
    static constexpr long long kLengthCap = 1LL << 62;
    long long GetContentLength() const { return m_llContentLength; }
    int GetLeftoverCount() const { return m_iLeftoverCount; }
    bool IsConnected() const { return m_hSocket.load() != OSA_INVALID_SOCKET; }
    // Whether the open TLS connection resumed a session kept from an earlier one.
    bool IsTlsResumed();
    // Test seam: takes a connected plain socket (a socket pair end) as the connection, which
    // Close then closes. Lets tests and fuzzers drive the readers without a server.
    void AttachSocketForTest(OSA_SOCKET s)
    {
        Close();
        std::lock_guard<std::mutex> lock(m_ConnLock);
        m_hSocket.store(s);
    }

private:
    enum { kBodyRaw = 0, kBodyChunked = 1, kBodyNone = 2 };
    enum ChunkState { kChunkSize, kChunkData, kChunkDataEnd, kChunkTrailer, kChunkDone, kChunkError };

    static bool FlagIsSet(const void* flag) { return static_cast<const std::atomic<uint8_t>*>(flag)->load() != 0; }
    static bool CharIsSet(const void* flag);
    int RecvHeadImpl(int timeoutMs, bool (*isSet)(const void*), const void* flag, int pollMs);
    // Sets the body mode and the length of the parsed head; false when its lengths disagree.
    bool SetBodyFraming();
    // TLS objects and socket freed, leftover dropped; an Abort stays in force unless
    // forgetAbort.
    void CloseConnection(bool forgetAbort);
    int AnswerDigest(int timeoutMs, bool (*isSet)(const void*), const void* flag);
    // 1 ready, 0 time-out, -1 error. A TLS read counts decrypted bytes held by TLS as ready.
    int Wait(bool forWrite, int timeoutMs);
    int TlsIo(bool write, char* buffer, int size, int timeoutMs, bool timeoutIsError);
    int RecvRaw(char* buffer, int size, int timeoutMs, bool timeoutIsError);
    int RecvChunked(char* buffer, int size, int timeoutMs);
    int TakeLeftover(char* buffer, int size);

    int m_iFamily;
    CHttpMsg m_HttpMsg;
    char m_szHost[kHostSize];
    unsigned short m_usPort;
    char m_szTarget[kTargetSize];
    std::atomic<OSA_SOCKET> m_hSocket;
    int m_iHeadBytes;
    int m_iLeftoverCount;
    char* m_pLeftover;
    int m_iHeadLength;
    uint8_t m_bTls;
    char m_szHeadBuf[kHeadBufferSize];
    std::string m_strCredential;
    std::string m_strContentType;
    uint8_t m_bNoBody;
    std::string m_strBody;
    int m_iSavedLength;
    int m_iConnectTimeout;
    int m_iSendTimeout;
    int m_iDigestRetried;
    int m_iAuthMode;
    ssl_ctx_st* m_pSslCtx;
    ssl_st* m_pSsl;

    // Time-out of the handshake that Connect is running.
    int m_iHandshakeTimeout;
    // Orders Abort's shutdown against every change of the socket; m_bAborted (guarded by it)
    // refuses new connections after an Abort until the owner's Close.
    std::mutex m_ConnLock;
    bool m_bAborted;
    long long m_llContentLength;
    // Serialises every TLS call on this connection.
    std::mutex m_TlsLock;
    bool m_bTlsFailed;
    int m_iBodyMode;
    ChunkState m_eChunkState;
    uint64_t m_ullChunkLeft;
    std::string m_strChunkLine;
    std::string m_strTlsName;
};
