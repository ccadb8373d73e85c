/*
 * Carries HTTP requests and answers over a plain or TLS socket. Open prepares credential and
 * target and connects, SendRequest keeps the body for a possible second try and writes the
 * request, and the head reader settles how the body is framed, reconnecting once on a Digest
 * challenge. Body readers use up the bytes that came with the head before they touch the socket.
 * Those bytes lie in the head buffer, so reading a new head discards them. One lock guards the TLS
 * objects, another the socket handle and abort flag, so that Abort can act from another thread.
 */
#include "http/HttpClient.h"

#include "codec/Base64.h"
#include "codec/Md5.h"
#include "core/DeviceStatus.h"
#include "core/KvErrors.h"
#include "core/Timeouts.h"
#include "http/DeviceExchange.h"
#include "http/HttpTls.h"
#include "runtime/OsaString.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr int kSocketBufferBytes = 262144;
// Bounds of a chunked body's framing: one size line, and the whole trailer.
constexpr int kChunkLineMax = 4096;
constexpr size_t kTrailerMax = 16384;

// EINTR counts too: the callers go back to their wait instead of giving up the connection.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Case-insensitive prefix test.
bool HasPrefix(const char* text, const char* prefix)
{
    return OSA_StrNCaseCmp(text, prefix, static_cast<int>(std::strlen(prefix))) == 0;
}

// Earliest end of a response head in the bytes read so far: the end of "\r\n\r\n", "\n\n" or
// "\n\r\n", whichever closes first. 0 when none is there yet.
int FindHeadEnd(const char* data, int length)
{
    // Four characters followed by CR LF CR LF have their first LF at index 5; the third case
    // matches there and returns 8, the head's length with its blank line. Matches start at an LF
    // and need at most three bytes.
    for (int i = 0; i < length; ++i) {
        if (data[i] != '\n')
            continue;
        if (i + 1 < length && data[i + 1] == '\n')
            return i + 2;
        if (i + 2 < length && data[i + 1] == '\r' && data[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

void MsWaitToTimeval(int timeoutMs, OSA_TIMEVAL* tv)
{
    // 2500 ms becomes 2 s and 500000 us. A negative time has no meaning here, so callers that
    // allow one pass a null pointer to the select call instead.
    tv->tv_sec = timeoutMs / 1000;
    tv->tv_usec = (timeoutMs % 1000) * 1000L;
}

// The text between `key"` and the next '"' in value, searched from its start.
bool QuotedParam(const char* value, const char* key, std::string* out)
{
    // For key realm= and the text realm="cam",nonce="9" the result is cam. An empty value counts
    // as found; without a closing quote out is left as it was.
    std::string needle = std::string(key) + "\"";
    const char* start = std::strstr(value, needle.c_str());
    if (!start)
        return false;
    start += needle.size();
    const char* end = std::strchr(start, '"');
    if (!end)
        return false;
    out->assign(start, end);
    return true;
}

// Bytes a Base64 text encodes: 6 bits for every character of the alphabet. The decoder fills
// a short last group with zero bits, which belong to no byte of the text.
size_t EncodedBytes(const char* text)
{
    size_t symbols = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')
            ++symbols;
    }
    // YWI= has three characters of the alphabet, thus 18 bits: 2 whole bytes, with 2 bits dropped
    // by the division. The = sign is not counted.
    return symbols * 6 / 8;
}

std::string TrimBlanks(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Md5HexOf(const std::string& text)
{
    char hex[33];
    Md5Hex(text.data(), text.size(), hex);
    return std::string(hex, 32);
}

} // namespace

// Starts with no socket and no TLS objects, so closing a client that was never opened releases
// nothing. A content length of -1 stands for none declared.
CHttpclient::CHttpclient()
    : m_iFamily(OSA_AF_INET),
      m_usPort(0),
      m_hSocket(OSA_INVALID_SOCKET),
      m_iHeadBytes(0),
      m_iLeftoverCount(0),
      m_pLeftover(nullptr),
      m_iHeadLength(0),
      m_bTls(0),
      m_bNoBody(0),
      m_iSavedLength(0),
      m_iConnectTimeout(0),
      m_iSendTimeout(0),
      m_iDigestRetried(0),
      m_iAuthMode(0),
      m_pSslCtx(nullptr),
      m_pSsl(nullptr),
      m_iHandshakeTimeout(0),
      m_bAborted(false),
      m_llContentLength(-1),
      m_bTlsFailed(false),
      m_iBodyMode(kBodyRaw),
      m_eChunkState(kChunkSize),
      m_ullChunkLeft(0)
{
    std::memset(m_szHost, 0, sizeof(m_szHost));
    std::memset(m_szTarget, 0, sizeof(m_szTarget));
    std::memset(m_szHeadBuf, 0, sizeof(m_szHeadBuf));
}

CHttpclient::~CHttpclient()
{
    // Owners close first; this only keeps a forgotten connection from leaking.
    Close();
}

// ---- URL ------------------------------------------------------------------------------------------

int CHttpclient::ParseUrl(const char* url)
{
    // A CR or LF in the URL would end the request line early and turn the rest into header lines.
    if (!url || std::strpbrk(url, "\r\n"))
        return -1;
    const char* authority = url;
    if (HasPrefix(url, "http://")) {
        authority = url + 7;
        m_bTls = 0;
    } else if (HasPrefix(url, "https://")) {
        authority = url + 8;
        m_bTls = 1;
    } else {
        // Without one of the two schemes the whole text is read as host and path over plain HTTP.
        m_bTls = 0;
    }
    m_usPort = m_bTls ? 443 : 80;

    // Parsed into locals first, so that a URL refused below leaves the stored host and target as
    // they were. The TLS flag and the default port have already changed by then.
    char host[kHostSize];
    unsigned short port = m_usPort;
    if (ParseHostPort(authority, host, kHostSize - 1, &port) != 0)
        return -1;

    const char* slash = std::strchr(authority, '/');
    const char* target = slash ? slash : "/";
    if (std::strlen(target) >= sizeof(m_szTarget))
        return -1;
    // The first ';', the first '?' and the first '#' may none of them end the URL.
    for (const char sep : {';', '?', '#'}) {
        // So /a? is refused, but /a?b? passes, because its first question mark is followed by a
        // character.
        const char* first = std::strchr(authority, sep);
        if (first && first[1] == '\0')
            return -1;
    }

    std::memset(m_szHost, 0, sizeof(m_szHost));
    std::strcpy(m_szHost, host);
    m_usPort = port;
    std::memset(m_szTarget, 0, sizeof(m_szTarget));
    std::strcpy(m_szTarget, target);
    return 0;
}

// Splits host and port and sets the address family from the form of the host. hostMax counts
// characters without the terminator, so host needs room for one byte more. *port must hold the
// default on entry, since it stays when the text names no port.
int CHttpclient::ParseHostPort(const char* authority, char* host, int hostMax, unsigned short* port)
{
    if (!authority || !host || !port || hostMax < 0)
        return -1;
    const char* hostEnd;
    const char* portText = nullptr;
    int family;
    if (authority[0] == '[') {
        const char* close = std::strchr(authority, ']');
        if (!close || close == authority + 1)
            return -1;
        // The brackets remain part of the host: [::1]:8080/ gives host [::1] and port 8080.
        // ConnectToHost takes them off before it resolves the name.
        hostEnd = close + 1;
        if (*hostEnd == ':')
            portText = hostEnd + 1;
        else if (*hostEnd != '/' && *hostEnd != '\0')
            return -1;
        family = OSA_AF_INET6;
    } else {
        const char* slash = std::strchr(authority, '/');
        if (!slash)
            return -1;
        // The search stops at the slash, so a colon in the path, as in cam/a:b, does not start a
        // port.
        const char* colon = static_cast<const char*>(
            std::memchr(authority, ':', static_cast<size_t>(slash - authority)));
        hostEnd = colon ? colon : slash;
        if (colon)
            portText = colon + 1;
        family = OSA_AF_INET;
    }
    const size_t hostLen = static_cast<size_t>(hostEnd - authority);
    // User information is refused: it would be sent in clear and is not a host.
    const char* authEnd = authority + std::strcspn(authority, "/");
    if (hostLen == 0 || std::memchr(authority, '@', static_cast<size_t>(authEnd - authority)))
        return -1;
    if (hostLen > static_cast<size_t>(hostMax))
        return -1;

    unsigned short value = *port;
    if (portText) {
        const char* portEnd = std::strchr(portText, '/');
        // A port has to be followed by a slash, also after a bracketed host.
        if (!portEnd)
            return -1;
        const size_t len = static_cast<size_t>(portEnd - portText);
        // At most 15 characters, leading zeros allowed; the value must be a port (1..65535).
        if (len == 0 || len > 15)
            return -1;
        unsigned long v = 0;
        for (size_t i = 0; i < len; ++i) {
            if (portText[i] < '0' || portText[i] > '9')
                return -1;
            v = v * 10 + static_cast<unsigned long>(portText[i] - '0');
        }
        if (v == 0 || v > 65535)
            return -1;
        value = static_cast<unsigned short>(v);
    }
    // Written only after the tests above have passed, so a refused text leaves host, port and
    // family untouched.
    std::memcpy(host, authority, hostLen);
    host[hostLen] = '\0';
    *port = value;
    m_iFamily = family;
    return 0;
}

// ---- connection -----------------------------------------------------------------------------------

int CHttpclient::Connect(int timeoutMs)
{
    // A connection left open by its owner is not leaked.
    if (m_hSocket.load() != OSA_INVALID_SOCKET)
        CloseConnection(false);
    OSA_SOCKET s = OSA_CreateSocket(m_iFamily, OSA_SOCK_STREAM, OSA_IPPROTO_TCP);
    if (s == OSA_INVALID_SOCKET) {
        SetSDKLastError(KV_ERROR_CREATE_SOCKET);
        return -1;
    }
    // Sizes are set before connecting, because TCP settles its window scaling in the handshake.
    OSA_SetBuffSize(s, kSocketBufferBytes, kSocketBufferBytes);
    OSA_SetNoDelay(s, 1);
    {
        // Published under the lock, so that an Abort from now on reaches this socket; after
        // an Abort no connection is made at all.
        std::lock_guard<std::mutex> lock(m_ConnLock);
        if (m_bAborted) {
            OSA_CloseSocket(s, 0);
            return -1;
        }
        m_hSocket.store(s);
    }
    // Buffered bytes and framing of an earlier connection must not reach readers of the new one.
    m_iLeftoverCount = 0;
    m_pLeftover = nullptr;
    m_iBodyMode = kBodyRaw;
    m_llContentLength = -1;

    if (ConnectToHost(m_szHost, m_usPort, timeoutMs) != 0) {
        // Passing false keeps a pending Abort in force, so another Connect on this client still
        // gives up until Close clears the flag.
        CloseConnection(false);
        return -1;
    }
    // Non-blocking from here on: every read and write waits in a poll first, and a send moves
    // what the socket takes instead of blocking past its time-out.
    OSA_SetNonBlock(s, 1);
    if (m_bTls) {
        // The handshake gets the connect time-out afresh, so a TLS connect may take up to twice
        // timeoutMs, besides the name lookup.
        m_iHandshakeTimeout = timeoutMs;
        if (ConnectSSL() != 0) {
            CloseConnection(false);
            return -1;
        }
    }
    return 0;
}

int CHttpclient::ConnectToHost(const char* host, unsigned short port, int timeoutMs)
{
    if (!host)
        return -1;
    // The resolver expects a bare IPv6 address, so the brackets kept by ParseHostPort are removed
    // here.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    OSA_ADDR_INFO* list = nullptr;
    // Explicit hints (stream sockets, no flags): without them the resolver asks the kernel for
    // the configured address families on every request, which costs more than the connect.
    OSA_ADDR_INFO hints{};
    hints.sockType = OSA_SOCK_STREAM;
    if (name.empty() || OSA_GetAddressInfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) {
        OSA_FreeAddressInfo(list);
        SetSDKLastError(KV_ERROR_RESOLVE_ADDRESS);
        return -1;
    }
    // The first address of the socket's family other than the IPv6 loopback.
    std::string text;
    for (OSA_ADDR_INFO* node = list; node; node = node->next) {
        // The hints name no family, so the list may mix IPv4 and IPv6, and the socket already
        // exists for one of them.
        if (node->family != m_iFamily)
            continue;
        const char* t = OSA_GetAddrString(&node->addr);
        if (t && std::strcmp(t, "::1") != 0) {
            text = t;
            break;
        }
    }
    OSA_FreeAddressInfo(list);

    OSA_ADDR addr;
    std::memset(&addr, 0, sizeof(addr));
    // Stays -1 when the list held no usable address, which is then reported as a failed connect
    // rather than a failed lookup.
    int result = -1;
    if (!text.empty() && OSA_MakeAddrByString(m_iFamily, text.c_str(), port, &addr) == 0)
        result = OSA_ConnectWithTimeOut(m_hSocket.load(), &addr,
                                        timeoutMs < 0 ? OSA_INFINITE : static_cast<unsigned>(timeoutMs));
    if (result < 0) {
        SetSDKLastError(KV_ERROR_NETWORK_CONNECT);
        return -1;
    }
    return 0;
}

int CHttpclient::ConnectSSL()
{
    // Held for the whole handshake, so a CloseConnection or a read on another thread waits until
    // it ends. Abort takes only the other lock and can still shut the socket down, which makes the
    // handshake fail.
    std::lock_guard<std::mutex> lock(m_TlsLock);
    if (m_pSsl)
        return -1;
    SSL_CTX* ctx = KvTlsClientContext();
    // Takes a reference of this connection's own to the context. Failures below give it back;
    // after success it is stored, and CloseConnection frees it.
    if (!ctx || SSL_CTX_up_ref(ctx) != 1)
        return -1;
    const OSA_SOCKET s = m_hSocket.load();
    SSL* ssl = KvTlsNewConnection(ctx, s, m_strTlsName.empty() ? m_szHost : m_strTlsName.c_str(), m_usPort);
    if (!ssl) {
        SSL_CTX_free(ctx);
        return -1;
    }
    // The socket is non-blocking (Connect), so the connect time-out bounds the handshake.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(m_iHandshakeTimeout < 0 ? 0 : m_iHandshakeTimeout);
    int result = -1;
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an old entry left there would
        // be taken for a failure of this call.
        ERR_clear_error();
        const int r = SSL_connect(ssl);
        if (r == 1) {
            result = 0;
            break;
        }
        const int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            break;
        int waitMs = -1;
        // Waits only for what remains of the deadline: with 10000 ms allowed and 3000 spent, the
        // select gets 7000. Many small steps therefore cannot stretch the handshake. A negative
        // time-out sets no deadline.
        if (m_iHandshakeTimeout >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                break;
            waitMs = static_cast<int>(left);
        }
        OSA_FDSET set;
        OSA_FdZero(&set);
        OSA_FdAdd(s, &set);
        OSA_TIMEVAL tv;
        MsWaitToTimeval(waitMs, &tv);
        // Waits in the direction OpenSSL asked for; waiting for writability when it needs data
        // would return at once and spin.
        const int ready = OSA_Select(0, err == SSL_ERROR_WANT_READ ? &set : nullptr,
                                     err == SSL_ERROR_WANT_WRITE ? &set : nullptr, nullptr, waitMs < 0 ? nullptr : &tv);
        if (ready <= 0)
            break;
    }
    if (result != 0) {
        KvTlsForgetSession(ssl); // a stale session must not fail the next attempt too
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return -1;
    }
    // Stored only after success, since a non-null m_pSsl makes Send and RecvRaw use TLS.
    m_pSsl = ssl;
    m_pSslCtx = ctx;
    m_bTlsFailed = false;
    return 0;
}

bool CHttpclient::IsTlsResumed()
{
    std::lock_guard<std::mutex> lock(m_TlsLock);
    return KvTlsSessionReused(m_pSsl);
}

int CHttpclient::Close()
{
    CloseConnection(true);
    return 0;
}

// Releases TLS before the socket, because SSL_shutdown writes its last record through that socket.
// With forgetAbort false an Abort stays in force, which the reconnect of a Digest retry relies on.
// A second call finds the members cleared and releases nothing.
void CHttpclient::CloseConnection(bool forgetAbort)
{
    {
        std::lock_guard<std::mutex> lock(m_TlsLock);
        if (m_pSsl) {
            // One close_notify attempt on the non-blocking socket; never after a fatal error.
            if (!m_bTlsFailed)
                SSL_shutdown(m_pSsl);
            SSL_free(m_pSsl);
            m_pSsl = nullptr;
            ERR_clear_error();
        }
        if (m_pSslCtx) {
            SSL_CTX_free(m_pSslCtx);
            m_pSslCtx = nullptr;
        }
        m_bTlsFailed = false;
    }
    {
        // Under the lock: an Abort shuts this socket down before it is closed, or finds none.
        std::lock_guard<std::mutex> lock(m_ConnLock);
        // The handle is swapped out before the close, so other calls load either the open socket
        // or the invalid value.
        const OSA_SOCKET s = m_hSocket.exchange(OSA_INVALID_SOCKET);
        if (s != OSA_INVALID_SOCKET)
            OSA_CloseSocket(s, 0);
        if (forgetAbort)
            m_bAborted = false;
    }
    m_iLeftoverCount = 0;
    m_pLeftover = nullptr;
}

// Shuts the socket down without closing it: a thread waiting on it wakes up, and the handle cannot
// be given to another connection while that thread still uses it. The owner still has to call
// Close. Without a socket the flag alone makes the next Connect give up.
void CHttpclient::Abort()
{
    std::lock_guard<std::mutex> lock(m_ConnLock);
    m_bAborted = true;
    const OSA_SOCKET s = m_hSocket.load();
    if (s != OSA_INVALID_SOCKET)
        OSA_ShutDown(s, 2);
}

// ---- transport ------------------------------------------------------------------------------------

int CHttpclient::Wait(bool forWrite, int timeoutMs)
{
    const OSA_SOCKET s = m_hSocket.load();
    if (s == OSA_INVALID_SOCKET)
        return -1;
    if (!forWrite) {
        std::lock_guard<std::mutex> lock(m_TlsLock);
        // Bytes already decrypted inside OpenSSL do not make the socket readable, so a select
        // would wait although data is there.
        if (m_pSsl && SSL_pending(m_pSsl) > 0)
            return 1;
    }
    OSA_FDSET set;
    OSA_FdZero(&set);
    OSA_FdAdd(s, &set);
    OSA_TIMEVAL tv;
    MsWaitToTimeval(timeoutMs, &tv);
    const int r = OSA_Select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr,
                             timeoutMs < 0 ? nullptr : &tv);
    if (r == 0)
        return 0;
    if (r < 0 || !OSA_FdIsSet(s, &set))
        return -1;
    return 1;
}

// One TLS read or write with its waits; the lock is held only around the TLS calls, so that a
// reader waiting for data never blocks a writer on the same connection.
int CHttpclient::TlsIo(bool write, char* buffer, int size, int timeoutMs, bool timeoutIsError)
{
    // A TLS read may need the socket writable and a TLS write may need it readable. wantWrite
    // follows what OpenSSL asked for last, while write keeps the operation itself, repeated with
    // the same buffer and size as SSL_write demands.
    bool wantWrite = write;
    for (;;) {
        // The time-out bounds each wait, not the whole call, so a pass that ends in another wait
        // gets the full time again.
        const int ready = Wait(wantWrite, timeoutMs);
        if (ready == 0)
            return timeoutIsError ? -1 : 0;
        if (ready < 0)
            return -1;
        std::unique_lock<std::mutex> lock(m_TlsLock);
        // Tested again under the lock, because another thread may have closed the connection
        // during the wait.
        if (!m_pSsl || m_bTlsFailed)
            return -1;
        ERR_clear_error();
        const int r = write ? SSL_write(m_pSsl, buffer, size) : SSL_read(m_pSsl, buffer, size);
        if (r > 0)
            return r;
        const int err = SSL_get_error(m_pSsl, r);
        if (err == SSL_ERROR_WANT_READ) {
            wantWrite = false;
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            wantWrite = true;
            continue;
        }
        // The peer's close_notify is an orderly end, reported as -2 like the end of a plain
        // connection in RecvRaw.
        if (err == SSL_ERROR_ZERO_RETURN)
            return -2;
        // OpenSSL allows no further calls after these two errors, not even SSL_shutdown. The flag
        // makes later transfers fail and CloseConnection skip the shutdown.
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL)
            m_bTlsFailed = true;
        ERR_clear_error();
        return -1;
    }
}

// Returns the first bytes that arrive, often fewer than size. Otherwise 0 is a time-out, or -1
// when timeoutIsError is set, -1 is also a failure, and -2 means the peer ended the connection.
int CHttpclient::RecvRaw(char* buffer, int size, int timeoutMs, bool timeoutIsError)
{
    if (!buffer || size <= 0)
        return -1;
    bool tls;
    {
        // The lock covers only this look at the pointer: std::mutex is not recursive and TlsIo
        // takes it again.
        std::lock_guard<std::mutex> lock(m_TlsLock);
        tls = m_pSsl != nullptr;
    }
    if (tls)
        return TlsIo(false, buffer, size, timeoutMs, timeoutIsError);
    for (;;) {
        const int ready = Wait(false, timeoutMs);
        if (ready == 0)
            return timeoutIsError ? -1 : 0;
        if (ready < 0)
            return -1;
        const int n = OSA_Recv(m_hSocket.load(), buffer, size);
        if (n == 0)
            return -2;
        if (n > 0)
            return n;
        // A socket reported as readable may still have nothing to give; the loop then waits again
        // with the full time-out.
        if (!WouldBlock(OSA_GetLastSocketError()))
            return -1;
    }
}

int CHttpclient::Recv(char* buffer, int size, int timeoutMs) { return RecvRaw(buffer, size, timeoutMs, false); }

// May send only part of the data, so the caller has to loop with the rest. 0 means that no byte
// was taken within the time-out.
int CHttpclient::Send(const char* data, int length, int timeoutMs)
{
    if (!data || length <= 0)
        return -1;
    bool tls;
    {
        std::lock_guard<std::mutex> lock(m_TlsLock);
        tls = m_pSsl != nullptr;
    }
    if (tls)
        return TlsIo(true, const_cast<char*>(data), length, timeoutMs, false);
    for (;;) {
        const int ready = Wait(true, timeoutMs);
        if (ready <= 0)
            return ready;
        const int n = OSA_Send(m_hSocket.load(), data, length);
        if (n >= 0)
            return n;
        if (!WouldBlock(OSA_GetLastSocketError()))
            return -1;
    }
}

int CHttpclient::TakeLeftover(char* buffer, int size)
{
    // With 50 bytes left and size 20 it hands out 20 and keeps 30. Callers test the count first,
    // since the pointer is null when nothing is left.
    const int n = m_iLeftoverCount < size ? m_iLeftoverCount : size;
    std::memcpy(buffer, m_pLeftover, static_cast<size_t>(n));
    m_pLeftover += n;
    m_iLeftoverCount -= n;
    if (m_iLeftoverCount == 0)
        m_pLeftover = nullptr;
    return n;
}

// Decodes a chunked body: framing bytes come from the leftover, refilled through the head
// buffer; chunk data goes straight to the caller's buffer.
int CHttpclient::RecvChunked(char* buffer, int size, int timeoutMs)
{
    // For the body "5", "hello", "0" and an empty line, each ended by CR LF, the state goes from
    // kChunkSize to kChunkData with 5 left, to kChunkDataEnd for the line end after the data, back
    // to kChunkSize, then through kChunkTrailer to kChunkDone. The state lives in the object, so a
    // body may be read over many calls.
    for (;;) {
        if (m_eChunkState == kChunkDone)
            return -2;
        if (m_eChunkState == kChunkError)
            return -1;
        if (m_eChunkState == kChunkData && m_ullChunkLeft > 0) {
            // Never asks for more than this chunk holds, or the framing after it would be
            // delivered as data.
            const int want = m_ullChunkLeft < static_cast<uint64_t>(size) ? static_cast<int>(m_ullChunkLeft) : size;
            int n;
            if (m_iLeftoverCount > 0) {
                n = TakeLeftover(buffer, want);
            } else {
                n = RecvRaw(buffer, want, timeoutMs, false);
                if (n == 0)
                    return 0;
                if (n < 0) {
                    // An orderly close (-2) is an error here too, because the body was cut inside
                    // a chunk. The state stays, so later calls also give -1 instead of a false
                    // end.
                    m_eChunkState = kChunkError;
                    return -1;
                }
            }
            m_ullChunkLeft -= static_cast<uint64_t>(n);
            // Returns what this chunk gave even when the buffer has room left; the next call reads
            // on through the framing.
            if (m_ullChunkLeft == 0)
                m_eChunkState = kChunkDataEnd;
            return n;
        }
        if (m_iLeftoverCount == 0) {
            // Overwrites the head buffer, which is possible only because no leftover points into
            // it any more.
            const int n = RecvRaw(m_szHeadBuf, sizeof(m_szHeadBuf), timeoutMs, false);
            // A partly read line stays in m_strChunkLine, so the next call goes on where this one
            // timed out.
            if (n == 0)
                return 0;
            if (n < 0) {
                m_eChunkState = kChunkError;
                return -1;
            }
            m_pLeftover = m_szHeadBuf;
            m_iLeftoverCount = n;
        }
        // Framing: one line at a time.
        while (m_iLeftoverCount > 0 && m_eChunkState != kChunkData && m_eChunkState != kChunkDone &&
               m_eChunkState != kChunkError) {
            const char c = *m_pLeftover++;
            if (--m_iLeftoverCount == 0)
                m_pLeftover = nullptr;
            if (c != '\n') {
                // Bounds a line whose LF never comes, which would otherwise grow the string as
                // long as the peer keeps sending.
                if (m_strChunkLine.size() >= static_cast<size_t>(kChunkLineMax)) {
                    m_eChunkState = kChunkError;
                    break;
                }
                m_strChunkLine.push_back(c);
                continue;
            }
            std::string line;
            line.swap(m_strChunkLine);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Only the line end that closes the chunk may follow its data; other characters mean
            // that size and data disagree.
            if (m_eChunkState == kChunkDataEnd) {
                m_eChunkState = line.empty() ? kChunkSize : kChunkError;
            } else if (m_eChunkState == kChunkSize) {
                uint64_t value = 0;
                size_t i = 0;
                bool overflow = false;
                for (; i < line.size() && OSA_HexDigitValue(static_cast<unsigned char>(line[i])) >= 0; ++i) {
                    // Looks at the top four bits before they are shifted out: sixteen digits F
                    // just fit, and a seventeenth finds those bits set.
                    overflow = overflow || (value >> 60) != 0;
                    value = value * 16 + static_cast<uint64_t>(OSA_HexDigitValue(static_cast<unsigned char>(line[i])));
                }
                // "1A;x=y" gives 26 with the extension ignored, while "1Ax" is refused. A line
                // without a leading hex digit has i at 0 and is refused as well.
                const bool endOk = i == line.size() || line[i] == ';' || line[i] == ' ' || line[i] == '\t';
                if (i == 0 || !endOk || overflow) {
                    m_eChunkState = kChunkError;
                } else if (value == 0) {
                    m_eChunkState = kChunkTrailer;
                    m_ullChunkLeft = 0;
                } else {
                    m_eChunkState = kChunkData;
                    m_ullChunkLeft = value;
                }
            } else if (m_eChunkState == kChunkTrailer) {
                // In the trailer the count holds the trailer bytes seen, against a bound.
                if (line.empty())
                    m_eChunkState = kChunkDone;
                else if ((m_ullChunkLeft += line.size() + 2) > kTrailerMax)
                    m_eChunkState = kChunkError;
            }
        }
    }
}

// Gives body bytes, 0 on a time-out, -1 on failure and -2 at the end of the body. In raw mode it
// does not count against the declared length: the caller must stop there, or a read on a
// connection kept open runs into its time-out.
int CHttpclient::RecvContent(char* buffer, int size, int timeoutMs)
{
    if (!buffer || size <= 0)
        return -1;
    if (m_iBodyMode == kBodyNone)
        return -2;
    if (m_iBodyMode == kBodyChunked)
        return RecvChunked(buffer, size, timeoutMs);
    // These bytes arrived before anything still in the socket, so they have to go out first.
    if (m_iLeftoverCount > 0)
        return TakeLeftover(buffer, size);
    return Recv(buffer, size, timeoutMs);
}

// Gives count or a negative result, never a partial count. The time-out holds for each read. After
// a failure, bytes already taken are gone from the stream, so the call cannot simply be repeated.
int CHttpclient::RecvExact(char* buffer, int capacity, int timeoutMs, int count)
{
    if (!buffer || count < 0 || capacity < count)
        return -1;
    int have = 0;
    if (m_iBodyMode != kBodyRaw) {
        while (have < count) {
            const int n = RecvContent(buffer + have, count - have, timeoutMs);
            // A time-out counts as a failure here, to match the raw path below.
            if (n == 0)
                return -1;
            if (n < 0)
                return n;
            have += n;
        }
        return count;
    }
    if (m_iLeftoverCount > 0)
        have = TakeLeftover(buffer, count);
    while (have < count) {
        // With the time-out made an error, the result is never 0, so each pass either advances or
        // returns.
        const int n = RecvRaw(buffer + have, count - have, timeoutMs, true);
        if (n < 0)
            return n;
        have += n;
    }
    return count;
}

// Leftover bytes count as readable, because a select sees only the socket.
int CHttpclient::WaitReadable(int timeoutMs) { return m_iLeftoverCount > 0 ? 1 : Wait(false, timeoutMs); }

int CHttpclient::SendData(const char* data, int length, int timeoutMs)
{
    if (!data)
        return -1;
    return Send(data, length, timeoutMs);
}

// ---- requests and answers -------------------------------------------------------------------------

int CHttpclient::Open(int method, const char* url, const char* auth, int connectTimeoutMs)
{
    // Kept for the second connection that AnswerDigest makes.
    m_iConnectTimeout = connectTimeoutMs;
    m_iAuthMode = kAuthBasic;
    m_iDigestRetried = 0;
    m_strCredential.clear();
    const char* text = auth ? auth : "";
    try {
        if (*text) {
            m_strCredential = text;
            const size_t len = std::strlen(text);
            std::vector<unsigned char> decoded(Base64DecodeMaxSize(len) + 1, 0);
            // The smaller count drops bytes that only the decoder's zero filling produced; one of
            // them would look like the NUL refused below.
            const size_t n = std::min(Base64Decode(decoded.data(), decoded.size() - 1, text), EncodedBytes(text));
            const char* d = reinterpret_cast<const char*>(decoded.data());
            // A NUL would cut the credential where it is used: refused like CR and LF.
            if (std::memchr(d, '\0', n)) {
                SetSDKLastError(KV_ERROR_PARAMETER);
                return -1;
            }
            // Leading colons choose the scheme: :user:word means Digest with user:word, ::abc
            // means a session cookie with value abc. Any other text stays Basic and is sent in its
            // Base64 form as given.
            if (n > 0 && d[0] == ':') {
                if (n > 1 && d[1] == ':') {
                    m_iAuthMode = kAuthCookie;
                    m_strCredential.assign(d + 2, n - 2);
                } else {
                    m_iAuthMode = kAuthDigest;
                    m_strCredential.assign(d + 1, n - 1);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }

    if (ParseUrl(url) != 0) {
        SetSDKLastError(KV_ERROR_URL);
        return -1;
    }
    std::memset(m_HttpMsg.m_szHost, 0, sizeof(m_HttpMsg.m_szHost));
    std::strcpy(m_HttpMsg.m_szHost, m_szHost);
    if (m_HttpMsg.SetRequestLine(method, m_szTarget) != 0) {
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    int set;
    try {
        // Digest cannot answer before the server has sent its nonce, so the first request gets an
        // empty value here and the real one is set in AnswerDigest.
        if (m_iAuthMode == kAuthCookie)
            set = SetHeader("Cookie", ("WebSession=" + m_strCredential).c_str());
        else if (m_iAuthMode == kAuthDigest)
            set = SetHeader("Authorization", "");
        else
            set = SetHeader("Authorization", ("Basic " + m_strCredential).c_str());
    } catch (const std::bad_alloc&) {
        set = -1;
    }
    if (set != 0) {
        // An authorisation text holding CR or LF cannot go into a header.
        SetSDKLastError(KV_ERROR_PARAMETER);
        return -1;
    }
    // Connects but sends nothing yet, so further headers can still be set before SendRequest.
    return Connect(connectTimeoutMs);
}

int CHttpclient::SendRequest(const char* contentType, const char* body, int length, int sendTimeoutMs)
{
    if (length < 0 || (body == nullptr && length > 0))
        return -1;
    try {
        // Content type, body, length and time-out are kept because AnswerDigest may have to send
        // the same request again. The flag tells a null body from an empty one.
        m_bNoBody = 1;
        if (contentType)
            m_strContentType = contentType;
        if (body) {
            m_strBody.assign(body, static_cast<size_t>(length));
            m_bNoBody = 0;
        }
        m_iSavedLength = length;
        m_iSendTimeout = sendTimeoutMs;
        if (contentType && SetHeader("Content-Type", contentType) != 0)
            return -1;
        if (length > 0 && SetHeader("Content-Length", std::to_string(length).c_str()) != 0)
            return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    int total = 0;
    const char* data = m_HttpMsg.BuildRequest(body, length, &total);
    if (!data || total <= 0)
        return -1;
    int sent = 0;
    while (sent < total) {
        const int n = Send(data + sent, total - sent, sendTimeoutMs);
        // A time-out (0) also ends the request: part of it may be out already, so the connection
        // cannot carry another. The time-out holds for each piece, not for the whole body.
        if (n <= 0) {
            SetSDKLastError(KV_ERROR_NETWORK_SEND_ERROR);
            return -1;
        }
        sent += n;
    }
    return 0;
}

bool CHttpclient::CharIsSet(const void* flag)
{
    // Another thread may set the flag during the wait. The atomic load makes each poll read it
    // anew, and relaxed order is enough for a flag that only ends a wait.
    return __atomic_load_n(static_cast<const char*>(flag), __ATOMIC_RELAXED) != 0;
}

int CHttpclient::RecvHead_Ex(int timeoutMs, const char* quitFlag, int pollMs)
{
    return RecvHeadImpl(timeoutMs, quitFlag ? &CharIsSet : nullptr, quitFlag, pollMs);
}

int CHttpclient::RecvHeadImpl(int timeoutMs, bool (*isSet)(const void*), const void* flag, int pollMs)
{
    // Counts empty polls as 100 ms each: 15000 allows 150, which matches the time-out when pollMs
    // is 100. Polls that bring data neither count nor reset the count. Below 100 ms the first
    // empty poll ends the wait, and a negative time turns into a huge count.
    const unsigned allowed = static_cast<unsigned>(timeoutMs) / 100u;
    unsigned emptyPolls = 0;
    m_iHeadBytes = 0;
    m_iLeftoverCount = 0;
    m_pLeftover = nullptr;
    m_iBodyMode = kBodyRaw;
    m_llContentLength = -1;
    std::memset(m_szHeadBuf, 0, sizeof(m_szHeadBuf));

    int headEnd = 0;
    // Bytes of interim heads already dropped: they and the final head share the one bound.
    int spent = 0;
    for (;;) {
        while (headEnd == 0) {
            // Tested before each poll, so a set flag is noticed after at most about one pollMs.
            if (isSet && isSet(flag))
                return -1;
            // One byte stays free so that the zeroed buffer still ends in a NUL when it is full.
            const int room = kHeadBufferSize - 1 - spent - m_iHeadBytes;
            if (room <= 0)
                return -1;
            const int n = Recv(m_szHeadBuf + m_iHeadBytes, room, pollMs);
            if (n < 0)
                return -1;
            if (n == 0) {
                if (++emptyPolls >= allowed)
                    return -1;
                continue;
            }
            // Steps back two bytes because an end may be split between reads. With 100 bytes held
            // that end in LF CR, the scan starts at 98, and an LF arriving as byte 100 makes
            // headEnd 101.
            const int scanFrom = m_iHeadBytes > 2 ? m_iHeadBytes - 2 : 0;
            m_iHeadBytes += n;
            const int end = FindHeadEnd(m_szHeadBuf + scanFrom, m_iHeadBytes - scanFrom);
            if (end > 0)
                headEnd = scanFrom + end;
        }
        if (m_HttpMsg.SetResponse(m_szHeadBuf, headEnd) != 0) {
            // Reset on failure, so that a later request on this client may answer a challenge
            // again.
            m_iDigestRetried = 0;
            return -1;
        }
        const int code = GetResponse()->iStatusCode;
        // 101 counts as final: the connection changes protocol after it, and no further HTTP head
        // follows.
        if (code < 100 || code > 199 || code == 101)
            break;
        // An interim answer (100 Continue, 103 Early Hints...): dropped; the bytes after it
        // begin the next head, which may be complete already.
        spent += headEnd;
        // With 85 bytes held and an interim head of 25, the other 60 move to the front and the 25
        // vacated bytes are zeroed. If they hold no complete head, headEnd becomes 0 and reading
        // goes on.
        m_iHeadBytes -= headEnd;
        std::memmove(m_szHeadBuf, m_szHeadBuf + headEnd, static_cast<size_t>(m_iHeadBytes));
        std::memset(m_szHeadBuf + m_iHeadBytes, 0, static_cast<size_t>(headEnd));
        headEnd = FindHeadEnd(m_szHeadBuf, m_iHeadBytes);
    }
    bool framed;
    try {
        framed = SetBodyFraming();
    } catch (const std::bad_alloc&) {
        framed = false;
    }
    if (!framed) {
        m_iDigestRetried = 0;
        return -1;
    }
    m_iHeadLength = headEnd;
    // Bytes read beyond the head already belong to the body, and the body readers take them from
    // here first.
    if (m_iHeadBytes > headEnd) {
        m_iLeftoverCount = m_iHeadBytes - headEnd;
        m_pLeftover = m_szHeadBuf + headEnd;
    }

    // AnswerDigest sets the retry mark before it reads the second head through this method, so a
    // second 401 goes to the caller instead of starting another round.
    if (m_iAuthMode == kAuthDigest && GetResponse()->iStatusCode == 401 && m_iDigestRetried == 0)
        return AnswerDigest(timeoutMs, isSet, flag);
    m_iDigestRetried = 0;
    return 0;
}

bool CHttpclient::SetBodyFraming()
{
    const int status = GetResponse()->iStatusCode;
    m_iBodyMode = kBodyRaw;
    m_llContentLength = -1;
    // Method 3 is HEAD, whose answer may state a length although no body follows. Reading a body
    // for it or for these statuses would only wait for a time-out.
    if (m_HttpMsg.GetMethod() == 3 || (status >= 100 && status < 200) || status == 204 || status == 304) {
        m_iBodyMode = kBodyNone;
        return true;
    }
    const char* te = GetHeader("Transfer-Encoding");
    if (te && OSA_StrCaseStr(te, "chunked")) {
        // The chunked framing overrides any length.
        m_iBodyMode = kBodyChunked;
        m_eChunkState = kChunkSize;
        m_ullChunkLeft = 0;
        m_strChunkLine.clear();
        return true;
    }
    // Every "Content-Length" field, and every element of a list in one, must give the same
    // length: a body framed two ways is refused rather than read by one of them.
    bool seen = false;
    std::string length; // the agreed value; empty while none
    for (const HeaderPair& header : m_HttpMsg.GetResponseHeaders()) {
        if (OSA_StrCaseCmp(header.name.c_str(), "Content-Length") != 0)
            continue;
        seen = true;
        const std::string& value = header.value;
        for (size_t start = 0;;) {
            // The end of the text serves as a last comma. "5, 05" gives 5 twice and is accepted,
            // "5, 6" makes the method fail, and empty elements are passed over.
            const size_t comma = std::min(value.find(',', start), value.size());
            std::string element = TrimBlanks(value.substr(start, comma - start));
            if (!element.empty()) {
                // Leading zeros do not change a number: "05" and "5" agree.
                if (element.find_first_not_of("0123456789") == std::string::npos) {
                    const size_t nonZero = element.find_first_not_of('0');
                    // A value of zeros only becomes a single 0, so it does not turn into the empty
                    // string that means no value yet.
                    element = nonZero == std::string::npos ? "0" : element.substr(nonZero);
                }
                if (length.empty())
                    length = element;
                else if (element != length)
                    return false;
            }
            if (comma == value.size())
                break;
            start = comma + 1;
        }
    }
    if (!seen)
        return true;
    if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) {
        // A header that is present but no number gives -2, kept apart from -1 for a missing one.
        // The body then has no known end.
        m_llContentLength = -2;
        return true;
    }
    long long value = 0;
    for (const char c : length) {
        // A value this large becomes at least the cap with one more digit; testing it before
        // the step keeps the arithmetic within long long.
        if (value > (LLONG_MAX - 9) / 10) {
            value = kLengthCap;
            break;
        }
        value = value * 10 + (c - '0');
        if (value >= kLengthCap) {
            value = kLengthCap;
            break;
        }
    }
    m_llContentLength = value;
    return true;
}

// Answers in the older Digest form without qop, as MD5 of ha1:nonce:ha2, and repeats the request
// on a new connection. A 401 without a Digest challenge returns 0, so the caller sees that refusal
// as the answer. -1 means that the second try could not be prepared or completed.
int CHttpclient::AnswerDigest(int timeoutMs, bool (*isSet)(const void*), const void* flag)
{
    m_iDigestRetried = 1;
    const char* challenge = GetHeader("WWW-Authenticate");
    if (!challenge || !std::strstr(challenge, "Digest")) {
        m_iDigestRetried = 0;
        return 0;
    }
    try {
        std::string realm, nonce;
        const size_t colon = m_strCredential.find(':');
        if (!QuotedParam(challenge, "realm=", &realm) || !QuotedParam(challenge, "nonce=", &nonce) ||
            colon == std::string::npos) {
            m_iDigestRetried = 0;
            return -1;
        }
        // Splits at the first colon, so a password may contain more of them: user:a:b gives the
        // password a:b.
        const std::string user = m_strCredential.substr(0, colon);
        const std::string password = m_strCredential.substr(colon + 1);
        // The server computes the same hash from the request, so the hashed target, the uri field
        // and the request line have to agree.
        const std::string target = m_HttpMsg.GetTarget();
        // Whole realm and nonce are hashed, whatever their length.
        const std::string ha1 = Md5HexOf(user + ":" + realm + ":" + password);
        const std::string ha2 = Md5HexOf(std::string(m_HttpMsg.GetMethodName()) + ":" + target);
        const std::string response = Md5HexOf(ha1 + ":" + nonce + ":" + ha2);
        const std::string value = "Digest username=\"" + user + "\",realm=\"" + realm + "\",nonce=\"" + nonce +
                                  "\",uri=\"" + target + "\",response=\"" + response + "\"";
        // A challenge too long for the request head is refused before anything changes.
        if (value.size() > static_cast<size_t>(CHttpMsg::kHeadArea) || SetHeader("Authorization", value.c_str()) != 0) {
            m_iDigestRetried = 0;
            return -1;
        }
        // The refused answer may have an unread body on the old connection, which would be taken
        // for the start of the next head. Passing false lets an earlier Abort stop the second try
        // as well.
        CloseConnection(false);
        if (Connect(m_iConnectTimeout) != 0) {
            m_iDigestRetried = 0;
            return -1;
        }
        // Copied because SendRequest assigns to these same members while it still reads its
        // arguments.
        const std::string contentType = m_strContentType;
        const std::string body = m_strBody;
        if (SendRequest(contentType.empty() ? nullptr : contentType.c_str(), m_bNoBody ? nullptr : body.data(),
                        m_bNoBody ? 0 : m_iSavedLength, m_iSendTimeout) != 0) {
            m_iDigestRetried = 0;
            return -1;
        }
    } catch (const std::bad_alloc&) {
        m_iDigestRetried = 0;
        return -1;
    }
    // The second head gets the full time-out again, so the caller may wait well beyond timeoutMs
    // in all.
    const int result = RecvHeadImpl(timeoutMs, isSet, flag, 100);
    m_iDigestRetried = 0;
    return result;
}

// Uses up the answer body to find an error code: the text becomes the HTTP error text, and the
// device status found in it wins over the HTTP status. It must run while the connection is still
// open. A raw body without a usable length gives only its first piece, since nothing tells where
// it ends.
int CHttpclient::GetResponseError()
{
    const int status = GetResponse()->iStatusCode;
    if (m_iBodyMode == kBodyNone)
        return status;
    const int waitMs = KvGetTime(KvTime::HttpErrorBodyWaitMs);
    std::vector<char> text;
    try {
        text.assign(kErrorTextSize, '\0');
    } catch (const std::bad_alloc&) {
        return status;
    }
    const int room = kErrorTextSize - 1;
    int filled = 0;
    // The first piece: the leftover at once, else what arrives within three waits.
    for (int waits = 0; waits < 3 && filled == 0;) {
        const bool fromLeftover = m_iLeftoverCount > 0;
        const int n = RecvContent(text.data(), room, waitMs);
        if (n < 0)
            break;
        // A chunked read may use up leftover framing and then time out with 0. That round is not
        // counted, but the next one starts without leftover, so the loop still ends.
        if (n == 0 && !fromLeftover) {
            ++waits;
            continue;
        }
        filled += n;
    }
    if (filled == 0)
        return status;
    // The rest of a body whose end is known, while it keeps coming.
    if (m_iBodyMode == kBodyChunked || m_llContentLength >= 0)
        filled = static_cast<int>(ReadDeviceBody(*this, text.data(), filled, room, waitMs, 1, nullptr));
    // At most kErrorTextSize - 1 bytes were read, so this index exists even when the text filled
    // its room.
    text[static_cast<size_t>(filled)] = '\0';
    SetHTTPLastError(text.data());
    const int code = ParseResponseStatus(text.data());
    return code != 0 ? code : status;
}
