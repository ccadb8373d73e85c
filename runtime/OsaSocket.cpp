#include "runtime/OsaSocket.h"

#include "runtime/OsaString.h"
#include "runtime/OsaTestHooks.h"
#include "runtime/OsaThread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

bool g_netStarted = false; // guarded by the runtime's start/stop lock
std::atomic<bool> g_failNetStart{false};

// A test's cut of the sends (OsaTestCutSends); only looked at while armed.
std::atomic<bool> g_sendCutArmed{false};
std::mutex g_sendCutLock;
int64_t g_sendCutLeft = 0;   // bytes still allowed before the cut
bool g_sendCutFails = false; // sends after the cut fail

int NativeFamily(int family)
{
    switch (family) {
    case OSA_AF_INET: return AF_INET;
    case OSA_AF_INET6: return AF_INET6;
    default: return -1;
    }
}

int RuntimeFamily(int native)
{
    switch (native) {
    case AF_INET: return OSA_AF_INET;
    case AF_INET6: return OSA_AF_INET6;
    case AF_UNSPEC: return 0;
    default: return native;
    }
}

// The record as the platform's socket address; false for another family.
bool ToNative(const OSA_ADDR* a, sockaddr_storage* ss, socklen_t* len)
{
    std::memset(ss, 0, sizeof *ss);
    if (a->family == OSA_AF_INET) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(ss);
        in->sin_family = AF_INET;
        in->sin_port = a->port;
        std::memcpy(&in->sin_addr, a->v4.addr, 4);
        *len = sizeof *in;
        return true;
    }
    if (a->family == OSA_AF_INET6) {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = a->port;
        in6->sin6_flowinfo = a->v6.flowInfo;
        std::memcpy(&in6->sin6_addr, a->v6.addr, 16);
        in6->sin6_scope_id = a->v6.scopeId;
        *len = sizeof *in6;
        return true;
    }
    return false;
}

void FromNative(const sockaddr* sa, OSA_ADDR* a)
{
    std::memset(a, 0, sizeof *a);
    if (sa->sa_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
        a->family = OSA_AF_INET;
        a->port = in->sin_port;
        std::memcpy(a->v4.addr, &in->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        a->family = OSA_AF_INET6;
        a->port = in6->sin6_port;
        a->v6.flowInfo = in6->sin6_flowinfo;
        std::memcpy(a->v6.addr, &in6->sin6_addr, 16);
        a->v6.scopeId = in6->sin6_scope_id;
    }
}

// 0.0.0.0, :: and ::ffff:0.0.0.0 reach a local service on this platform.
bool IsAnyAddress(const OSA_ADDR* a)
{
    static const uint8_t zero[16] = {};
    static const uint8_t mappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    if (a->family == OSA_AF_INET)
        return std::memcmp(a->v4.addr, zero, 4) == 0;
    return std::memcmp(a->v6.addr, zero, 16) == 0 || std::memcmp(a->v6.addr, mappedAny, 16) == 0;
}

int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll() that resumes after a signal with the time that is left; timeoutMs < 0: no limit.
int PollRestart(pollfd* fds, nfds_t n, int64_t timeoutMs)
{
    const int64_t deadline = timeoutMs >= 0 ? NowMs() + timeoutMs : 0;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            int64_t left = deadline - NowMs();
            wait = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        }
        int rc = poll(fds, n, wait);
        if (rc >= 0 || errno != EINTR)
            return rc;
    }
}

int SetNonBlocking(int s, bool nonBlocking)
{
    int fl = fcntl(s, F_GETFL, 0);
    if (fl < 0)
        return -1;
    int want = nonBlocking ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (want == fl)
        return 0;
    return fcntl(s, F_SETFL, want) == 0 ? 0 : -1;
}

// Waits until a started connect has finished: 0 connected, -1 otherwise. With report set,
// a failed wait or a pending error is written to the debug output; the connect without a
// time-out writes nothing.
int FinishConnect(int s, int64_t timeoutMs, bool report)
{
    pollfd pfd{s, POLLOUT, 0};
    int rc = PollRestart(&pfd, 1, timeoutMs);
    if (rc < 0) {
        if (report)
            OSA_OutputDebug("!!! OSA_ConnectWithTimeOut select/poll return error, %d, Error\n", errno);
        return -1;
    }
    if (rc == 0 || (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
        return -1;
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0)
        return 0;
    if (report)
        OSA_OutputDebug("!!! OSA_ConnectWithTimeOut getsockopt !iError return error, %d, Error\n", errno);
    if (pending != 0)
        errno = pending; // the reason, for the caller
    return -1;
}

// Exactly four decimal parts of at most 255 separated by single dots, nothing after.
bool ParseDotted(const char* p, uint8_t out[4])
{
    uint8_t bytes[4];
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.')
                return false;
            ++p;
        }
        if (*p < '0' || *p > '9')
            return false;
        unsigned value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 255)
                return false;
            ++p;
        }
        bytes[part] = static_cast<uint8_t>(value);
    }
    if (*p != '\0')
        return false;
    std::memcpy(out, bytes, 4);
    return true;
}

// The standard IPv6 text form: hexadecimal groups of at most four digits, one "::", an
// optional dotted IPv4 tail.
bool ParseIpv6(const char* text, uint8_t out[16])
{
    uint8_t buf[16] = {};
    int tp = 0;
    int colonp = -1;
    const char* p = text;
    if (*p == ':') {
        if (p[1] != ':')
            return false;
        ++p;
    }
    const char* token = p;
    bool sawDigit = false;
    unsigned value = 0;
    int digits = 0;
    char c;
    while ((c = *p++) != '\0') {
        int h = OSA_HexDigitValue(static_cast<unsigned char>(c));
        if (h >= 0) {
            if (++digits > 4)
                return false;
            value = (value << 4) | static_cast<unsigned>(h);
            sawDigit = true;
            continue;
        }
        if (c == ':') {
            token = p;
            if (!sawDigit) {
                if (colonp >= 0)
                    return false;
                colonp = tp;
                continue;
            }
            if (*p == '\0' || tp + 2 > 16)
                return false;
            buf[tp++] = static_cast<uint8_t>(value >> 8);
            buf[tp++] = static_cast<uint8_t>(value & 0xff);
            sawDigit = false;
            value = 0;
            digits = 0;
            continue;
        }
        if (c == '.' && tp + 4 <= 16) {
            if (!ParseDotted(token, buf + tp))
                return false;
            tp += 4;
            sawDigit = false;
            break; // the dotted tail ends the text (ParseDotted checked that)
        }
        return false;
    }
    if (sawDigit) {
        if (tp + 2 > 16)
            return false;
        buf[tp++] = static_cast<uint8_t>(value >> 8);
        buf[tp++] = static_cast<uint8_t>(value & 0xff);
    }
    if (colonp >= 0) {
        if (tp == 16)
            return false; // "::" must stand for at least one group
        const int n = tp - colonp;
        std::memmove(buf + 16 - n, buf + colonp, static_cast<size_t>(n));
        std::memset(buf + colonp, 0, static_cast<size_t>(16 - n - colonp));
        tp = 16;
    }
    if (tp != 16)
        return false;
    std::memcpy(out, buf, 16);
    return true;
}

} // namespace

// ---- network start ---------------------------------------------------------------------------

int OSA_InitNetwork()
{
    if (g_netStarted)
        return 0;
    if (g_failNetStart.load())
        return -1;
    // Nothing to start on this platform: sockets are always available, and sends suppress
    // SIGPIPE per call, so no process-wide signal setting is touched.
    g_netStarted = true;
    return 0;
}

void OSA_FiniNetwork() { g_netStarted = false; }

void OsaTestFailNetworkStart(bool fail) { g_failNetStart.store(fail); }

// ---- socket sets -----------------------------------------------------------------------------

void OSA_FdZero(OSA_FDSET* set)
{
    if (set != nullptr)
        set->count = 0;
}

int OSA_FdAdd(OSA_SOCKET s, OSA_FDSET* set)
{
    if (set == nullptr || s < 0)
        return -1;
    for (unsigned i = 0; i < set->count && i < OSA_FD_SETSIZE; ++i)
        if (set->fds[i] == s)
            return 0;
    if (set->count >= OSA_FD_SETSIZE)
        return -1;
    set->fds[set->count++] = s;
    return 0;
}

int OSA_FdIsSet(OSA_SOCKET s, const OSA_FDSET* set)
{
    if (set == nullptr)
        return 0;
    for (unsigned i = 0; i < set->count && i < OSA_FD_SETSIZE; ++i)
        if (set->fds[i] == s)
            return 1;
    return 0;
}

// ---- sockets ---------------------------------------------------------------------------------

OSA_SOCKET OSA_CreateSocket(int family, int type, int protocol)
{
    const int native = NativeFamily(family);
    if (native < 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int s = socket(native, type | SOCK_CLOEXEC, protocol);
    return s < 0 ? -1 : s;
}

int OSA_CloseSocket(OSA_SOCKET s, int shutdownFirst)
{
    if (s < 0)
        return -1;
    if (shutdownFirst != 0)
        shutdown(s, SHUT_RDWR);
    return close(s) == 0 ? 0 : -1;
}

int OSA_ShutDown(OSA_SOCKET s, int how)
{
    int native;
    switch (how) {
    case 0: native = SHUT_RD; break;
    case 1: native = SHUT_WR; break;
    case 2: native = SHUT_RDWR; break;
    default: errno = EINVAL; return -1;
    }
    return shutdown(s, native) == 0 ? 0 : -1;
}

int OSA_SetNonBlock(OSA_SOCKET s, int on) { return SetNonBlocking(s, on != 0); }

int OSA_SetNoDelay(OSA_SOCKET s, int on)
{
    int v = on;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0 ? 0 : -1;
}

int OSA_SetBuffSize(OSA_SOCKET s, int sendBytes, int recvBytes)
{
    int result = 0;
    if (recvBytes != 0 && setsockopt(s, SOL_SOCKET, SO_RCVBUF, &recvBytes, sizeof recvBytes) != 0)
        result = -1;
    if (sendBytes != 0 && setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes) != 0)
        result = -1;
    return result;
}

int OSA_ConnectWithTimeOut(OSA_SOCKET s, const OSA_ADDR* addr, unsigned ms)
{
    if (addr == nullptr || s < 0)
        return -1;
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!ToNative(addr, &ss, &len)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (IsAnyAddress(addr)) {
        errno = ECONNREFUSED;
        return -1;
    }
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&ss);
    if (ms == OSA_INFINITE) {
        if (connect(s, sa, len) == 0)
            return 0;
        // A signal interrupts the wait, not the connect: wait for its end.
        if (errno == EINTR)
            return FinishConnect(s, -1, false);
        return -1;
    }
    if (SetNonBlocking(s, true) != 0)
        return -1;
    int result;
    if (connect(s, sa, len) == 0)
        result = 0;
    else if (errno == EINPROGRESS || errno == EINTR)
        result = FinishConnect(s, static_cast<int64_t>(ms), true);
    else
        result = -1; // refused at once (or no route): never "connected"
    const int saved = errno;
    SetNonBlocking(s, false);
    errno = saved;
    return result;
}

namespace {

// One send under a test's cut: a send across the mark takes the bytes up to it; past the mark
// a failing cut refuses every send.
int CutSend(OSA_SOCKET s, const char* buf, int n)
{
    std::lock_guard<std::mutex> lock(g_sendCutLock);
    if (!g_sendCutArmed.load())
        return -2;
    if (g_sendCutLeft == 0 && g_sendCutFails) {
        errno = ECONNRESET;
        return -1;
    }
    const int take = n < g_sendCutLeft ? n : static_cast<int>(g_sendCutLeft);
    if (take == 0)
        return -2;
    ssize_t r;
    do {
        r = send(s, buf, static_cast<size_t>(take), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r > 0)
        g_sendCutLeft -= r;
    if (g_sendCutLeft == 0 && !g_sendCutFails)
        g_sendCutArmed.store(false);
    return r < 0 ? -1 : static_cast<int>(r);
}

} // namespace

void OsaTestCutSends(int64_t n, bool fail)
{
    std::lock_guard<std::mutex> lock(g_sendCutLock);
    g_sendCutLeft = n < 0 ? 0 : n;
    g_sendCutFails = fail;
    g_sendCutArmed.store(n > 0 || (n == 0 && fail));
}

int OSA_Send(OSA_SOCKET s, const char* buf, int n)
{
    if (buf == nullptr || n < 0)
        return -1;
    if (g_sendCutArmed.load() && n > 0) {
        const int cut = CutSend(s, buf, n);
        if (cut != -2)
            return cut;
    }
    ssize_t r;
    do {
        r = send(s, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : static_cast<int>(r);
}

int OSA_Recv(OSA_SOCKET s, char* buf, int n)
{
    if (buf == nullptr || n < 0)
        return -1;
    ssize_t r;
    do {
        r = recv(s, buf, static_cast<size_t>(n), 0);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : static_cast<int>(r);
}

int OSA_Select(int /*nfds*/, OSA_FDSET* readSet, OSA_FDSET* writeSet, OSA_FDSET* exceptSet, const OSA_TIMEVAL* timeout)
{
    int64_t timeoutMs = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            errno = EINVAL;
            return -1;
        }
        // Capped far beyond any use, so that the sum cannot overflow.
        const int64_t sec = timeout->tv_sec > INT_MAX ? INT_MAX : timeout->tv_sec;
        const int64_t usec = timeout->tv_usec > INT_MAX ? INT_MAX : timeout->tv_usec;
        timeoutMs = sec * 1000 + (usec + 999) / 1000;
    }
    OSA_FDSET* sets[3] = {readSet, writeSet, exceptSet};
    const short events[3] = {POLLIN, POLLOUT, POLLPRI};
    // Every socket of the three sets fits: no allocation on this path.
    pollfd table[3 * OSA_FD_SETSIZE];
    size_t n = 0;
    for (int k = 0; k < 3; ++k) {
        OSA_FDSET* set = sets[k];
        if (set == nullptr)
            continue;
        for (unsigned i = 0; i < set->count && i < OSA_FD_SETSIZE; ++i) {
            const int fd = set->fds[i];
            size_t j = 0;
            while (j < n && table[j].fd != fd)
                ++j;
            if (j == n)
                table[n++] = pollfd{fd, 0, 0};
            table[j].events = static_cast<short>(table[j].events | events[k]);
        }
    }
    int rc = PollRestart(table, static_cast<nfds_t>(n), timeoutMs);
    if (rc < 0)
        return -1;
    for (size_t j = 0; j < n; ++j) {
        if (table[j].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    }
    // Keep in each set only its ready sockets, as select does.
    int ready = 0;
    const short readyMask[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI};
    for (int k = 0; k < 3; ++k) {
        OSA_FDSET* set = sets[k];
        if (set == nullptr)
            continue;
        unsigned kept = 0;
        for (unsigned i = 0; i < set->count && i < OSA_FD_SETSIZE; ++i) {
            const int fd = set->fds[i];
            for (size_t j = 0; j < n; ++j) {
                if (table[j].fd == fd) {
                    if (table[j].revents & readyMask[k])
                        set->fds[kept++] = fd;
                    break;
                }
            }
        }
        set->count = kept;
        ready += static_cast<int>(kept);
    }
    return ready;
}

int OSA_GetLastSocketError() { return errno; }

// ---- addresses -------------------------------------------------------------------------------

int OSA_MakeAddrByString(int family, const char* text, int port, OSA_ADDR* out)
{
    if (out == nullptr)
        return -1;
    const uint16_t netPort = htons(static_cast<uint16_t>(port & 0xFFFF));
    if (text == nullptr || *text == '\0') {
        if (family == OSA_AF_INET)
            std::memset(out->v4.addr, 0, 4);
        else if (family == OSA_AF_INET6)
            std::memset(out->v6.addr, 0, 16);
        else
            return -1;
        out->family = static_cast<uint16_t>(family);
        out->port = netPort;
        return 0;
    }
    if (family == OSA_AF_INET) {
        const in_addr_t a = inet_addr(text);
        std::memcpy(out->v4.addr, &a, 4);
        if (a == INADDR_NONE)
            return -1;
        out->family = OSA_AF_INET;
        out->port = netPort;
        return 0;
    }
    if (family == OSA_AF_INET6) {
        if (OSA_InetPton(OSA_AF_INET6, text, out->v6.addr) != 0)
            return -1;
        out->family = OSA_AF_INET6;
        out->port = netPort;
        return 0;
    }
    return -1;
}

int OSA_InetPton(int family, const char* text, void* out)
{
    if (text == nullptr || out == nullptr)
        return -1;
    if (family == OSA_AF_INET)
        return ParseDotted(text, static_cast<uint8_t*>(out)) ? 0 : -1;
    if (family == OSA_AF_INET6)
        return ParseIpv6(text, static_cast<uint8_t*>(out)) ? 0 : -1;
    return -1;
}

char* OSA_InetNtop(int family, const void* address, char* buf, int size)
{
    if (address == nullptr || buf == nullptr || size <= 0)
        return nullptr;
    const uint8_t* b = static_cast<const uint8_t*>(address);
    char text[64];
    if (family == OSA_AF_INET) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    } else if (family == OSA_AF_INET6) {
        unsigned groups[8];
        for (int i = 0; i < 8; ++i)
            groups[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
        int bestBase = -1, bestLen = 0;
        for (int i = 0; i < 8;) {
            if (groups[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && groups[j] == 0)
                ++j;
            if (j - i > bestLen) {
                bestBase = i;
                bestLen = j - i;
            }
            i = j;
        }
        if (bestLen < 2)
            bestBase = -1;
        char* t = text;
        for (int i = 0; i < 8; ++i) {
            if (bestBase >= 0 && i >= bestBase && i < bestBase + bestLen) {
                if (i == bestBase)
                    *t++ = ':';
                continue;
            }
            if (i != 0)
                *t++ = ':';
            if (i == 6 && bestBase == 0 && (bestLen == 6 || (bestLen == 5 && groups[5] == 0xffff))) {
                t += std::snprintf(t, 16, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
                break;
            }
            t += std::snprintf(t, 8, "%x", groups[i]);
        }
        if (bestBase >= 0 && bestBase + bestLen == 8)
            *t++ = ':';
        *t = '\0';
    } else {
        return nullptr;
    }
    const size_t len = std::strlen(text);
    if (len + 1 > static_cast<size_t>(size))
        return nullptr;
    std::memcpy(buf, text, len + 1);
    return buf;
}

const char* OSA_GetAddrString(const OSA_ADDR* addr)
{
    static thread_local char buffer[128];
    if (addr == nullptr)
        return nullptr;
    const void* bytes;
    if (addr->family == OSA_AF_INET)
        bytes = addr->v4.addr;
    else if (addr->family == OSA_AF_INET6)
        bytes = addr->v6.addr;
    else
        return nullptr;
    return OSA_InetNtop(addr->family, bytes, buffer, sizeof buffer);
}

// ---- name resolution -------------------------------------------------------------------------

int OSA_GetAddressInfo(const char* host, const char* service, const OSA_ADDR_INFO* hints, OSA_ADDR_INFO** list)
{
    if (list == nullptr || (host == nullptr && service == nullptr))
        return -1;
    addrinfo h;
    std::memset(&h, 0, sizeof h);
    if (hints != nullptr) {
        h.ai_flags = hints->flags;
        if (hints->family != 0) {
            h.ai_family = NativeFamily(hints->family);
            if (h.ai_family < 0) {
                errno = EAI_FAMILY;
                return -1;
            }
        }
        h.ai_socktype = hints->sockType;
        h.ai_protocol = hints->protocol;
    }
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host, service, hints ? &h : nullptr, &res);
    if (rc != 0) {
        // The resolver's code is the thread's last socket error (EAI_SYSTEM keeps errno).
        if (rc != EAI_SYSTEM)
            errno = rc;
        return -1;
    }
    OSA_ADDR_INFO* first = nullptr;
    OSA_ADDR_INFO** tail = &first;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        OSA_ADDR_INFO* node = new (std::nothrow) OSA_ADDR_INFO;
        if (node == nullptr) {
            OSA_FreeAddressInfo(first);
            freeaddrinfo(res);
            errno = ENOMEM;
            return -1;
        }
        std::memset(node, 0, sizeof *node);
        node->flags = ai->ai_flags;
        node->family = RuntimeFamily(ai->ai_family);
        node->sockType = ai->ai_socktype;
        node->protocol = ai->ai_protocol;
        if (ai->ai_addr != nullptr && (ai->ai_family == AF_INET || ai->ai_family == AF_INET6))
            FromNative(ai->ai_addr, &node->addr);
        if (ai->ai_canonname != nullptr) {
            const size_t len = std::strlen(ai->ai_canonname);
            node->canonName = new (std::nothrow) char[len + 1];
            if (node->canonName == nullptr) {
                delete node;
                OSA_FreeAddressInfo(first);
                freeaddrinfo(res);
                errno = ENOMEM;
                return -1;
            }
            std::memcpy(node->canonName, ai->ai_canonname, len + 1);
        }
        *tail = node;
        tail = &node->next;
    }
    freeaddrinfo(res);
    errno = 0;
    *list = first;
    return 0;
}

int OSA_FreeAddressInfo(OSA_ADDR_INFO* list)
{
    while (list != nullptr) {
        OSA_ADDR_INFO* next = list->next;
        delete[] list->canonName;
        delete list;
        list = next;
    }
    return 0;
}

// ---- byte order ------------------------------------------------------------------------------

uint16_t OSA_Ntohs(uint16_t v) { return ntohs(v); }

uint32_t OSA_Htonl(uint32_t v) { return htonl(v); }

uint32_t OSA_Ntohl(uint32_t v) { return ntohl(v); }
