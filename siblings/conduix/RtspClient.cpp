#include "RtspClient.h"

#include "RtspParse.h"
#include "siblings/include/StandInBytes.h"
#include "siblings/include/StreamHead.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

constexpr size_t kMaxInput = 4 + 65535 + rtsp::kMaxHead + rtsp::kMaxBody; // one frame or one answer
constexpr size_t kUdpPacket = 65536;
constexpr size_t kFrameChunk = 1400; // mode 1 byte stream goes out in pieces of this size
constexpr int kTeardownWaitMs = 2000;
constexpr size_t kMaxText = 1024; // URL, user agent, credentials

long long NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Md5Hex(const std::string& s)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
    return KvHexText(md, n, true);
}

// A text that goes into a request line or header: printable, no CR, LF or NUL.
bool SafeText(const char* s)
{
    if (s == nullptr || std::strlen(s) > kMaxText)
        return false;
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F)
            return false;
    return true;
}

// Time texts: 20170920T083000Z (clock) or seconds such as 12.5 (npt).
bool TimeText(const char* s, bool* npt)
{
    if (s == nullptr || *s == '\0' || std::strlen(s) > 32)
        return false;
    bool digitsOnly = true;
    for (const char* p = s; *p; ++p) {
        if (std::strchr("0123456789.", *p) == nullptr) {
            digitsOnly = false;
            if (std::strchr("TZ:-", *p) == nullptr)
                return false;
        }
    }
    *npt = digitsOnly;
    return true;
}

std::string ScaleText(float rate)
{
    const long milli = static_cast<long>(rate * 1000.0f + (rate >= 0 ? 0.5f : -0.5f));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%ld.%03ld", milli < 0 ? "-" : "", std::labs(milli) / 1000,
                  std::labs(milli) % 1000);
    return buf;
}

bool WaitFd(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    return poll(&p, 1, ms) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

} // namespace

CRtspClient::CRtspClient(const Callbacks& cb, int mode, const RtspTimes& times) : m_cb(cb), m_mode(mode), m_times(times)
{
}

CRtspClient::~CRtspClient()
{
    Close();
    if (m_thread.joinable())
        m_thread.detach(); // only when the last owner let go inside a callback; the thread is ending
}

int CRtspClient::SendRaw(const std::string& text)
{
    std::lock_guard<std::mutex> g(m_sendLock);
    size_t sent = 0;
    const long long deadline = NowUs() + m_times.connectMs * 1000LL;
    while (sent < text.size()) {
        const ssize_t n = send(m_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            const long long left = (deadline - NowUs()) / 1000;
            if (left <= 0 || !WaitFd(m_fd, POLLOUT, static_cast<int>(left)))
                return -1;
            continue;
        }
        return -1;
    }
    return 0;
}

std::string CRtspClient::AuthHeader(const char* method, const std::string& uri)
{
    if (m_digest) {
        const std::string ha1 = Md5Hex(m_user + ":" + m_realm + ":" + m_pass);
        const std::string ha2 = Md5Hex(std::string(method) + ":" + uri);
        std::string h = "Authorization: Digest username=\"" + m_user + "\", realm=\"" + m_realm + "\", nonce=\"" +
                        m_nonce + "\", uri=\"" + uri + "\"";
        if (m_qop.find("auth") != std::string::npos) {
            unsigned char rnd[8] = {};
            RAND_bytes(rnd, sizeof rnd);
            const std::string cnonce = KvHexText(rnd, sizeof rnd);
            char nc[16];
            std::snprintf(nc, sizeof nc, "%08x", ++m_nc);
            h += ", response=\"" + Md5Hex(ha1 + ":" + m_nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2) +
                 "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
        } else {
            h += ", response=\"" + Md5Hex(ha1 + ":" + m_nonce + ":" + ha2) + "\"";
        }
        if (!m_opaque.empty())
            h += ", opaque=\"" + m_opaque + "\"";
        return h + "\r\n";
    }
    if (m_basic)
        return "Authorization: Basic " + rtsp::EncodeBase64(m_user + ":" + m_pass) + "\r\n";
    return std::string();
}

// One request and its answer: the status, or -1 when no answer came. A 401 is answered once
// with the credentials, in the scheme the server asked for.
int CRtspClient::Exchange(const char* method, const std::string& url, const std::string& extra, rtsp::Response* resp,
                          std::string* body, int waitMs)
{
    const bool onThread = m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id();
    for (int attempt = 0; attempt < 2; ++attempt) {
        int cseq;
        {
            std::lock_guard<std::mutex> g(m_lock);
            cseq = ++m_cseq;
            m_waitCseq = cseq;
            m_gotReply = false;
        }
        std::string req = std::string(method) + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                          "\r\nUser-Agent: " + m_agent + "\r\n";
        if (!m_sessionId.empty())
            req += "Session: " + m_sessionId + "\r\n";
        req += AuthHeader(method, url) + extra + "\r\n";
        if (m_closed || SendRaw(req) != 0)
            return -1;
        const long long deadline = NowUs() + (waitMs > 0 ? waitMs : m_times.connectMs) * 1000LL;
        bool got = false;
        {
            std::unique_lock<std::mutex> lk(m_lock);
            for (;;) {
                if (m_gotReply) {
                    got = true;
                    break;
                }
                const long long left = (deadline - NowUs()) / 1000;
                if (left <= 0 || m_closed)
                    break;
                if (m_threadRunning && !onThread) {
                    m_cv.wait_for(lk, std::chrono::milliseconds(left));
                } else {
                    lk.unlock();
                    Pump(static_cast<int>(left < 100 ? left : 100));
                    lk.lock();
                }
            }
            m_waitCseq = -1;
            if (!got)
                return -1;
            resp->status = m_replyStatus;
            resp->headers = m_replyHeaders;
            if (body)
                *body = m_replyBody;
        }
        if (resp->status == 401 && attempt == 0 && !m_user.empty()) {
            const rtsp::Challenge c = rtsp::ParseChallenge(*resp);
            if (!c.digest && !c.basic)
                return resp->status;
            m_digest = c.digest;
            m_basic = !c.digest;
            m_realm = c.realm;
            m_nonce = c.nonce;
            m_opaque = c.opaque;
            m_qop = c.qop;
            if (!SafeText(m_realm.c_str()) || !SafeText(m_nonce.c_str()) || !SafeText(m_opaque.c_str()))
                return resp->status;
            continue;
        }
        return resp->status;
    }
    return resp->status;
}

// Reads what is there (waiting up to waitMs) and handles it; false once the server has closed.
bool CRtspClient::Pump(int waitMs)
{
    pollfd fds[3];
    int n = 0;
    fds[n++] = pollfd{m_fd, POLLIN, 0};
    for (int s : m_udp)
        if (s >= 0)
            fds[n++] = pollfd{s, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), waitMs) <= 0)
        return !m_closed;
    if (fds[0].revents) {
        unsigned char buf[65536];
        for (;;) {
            if (m_in.size() >= kMaxInput)
                break;
            const size_t room = std::min(sizeof buf, kMaxInput - m_in.size());
            const ssize_t r = recv(m_fd, buf, room, 0);
            if (r > 0) {
                m_in.insert(m_in.end(), buf, buf + r);
                if (static_cast<size_t>(r) < room)
                    break;
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                m_closed = true;
                std::lock_guard<std::mutex> g(m_lock);
                m_cv.notify_all();
            }
            break;
        }
        HandleInput();
    }
    for (int i = 1; i < n; ++i) {
        if (!fds[i].revents)
            continue;
        std::vector<unsigned char> pkt(kUdpPacket);
        for (int k = 0; k < 64; ++k) {
            sockaddr_storage from{};
            socklen_t fl = sizeof from;
            const ssize_t r = recvfrom(fds[i].fd, pkt.data(), pkt.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fl);
            if (r <= 0)
                break;
            if (!FromServer(&from, fl))
                continue; // only the server's packets count
            if (fds[i].fd == m_udp[0])
                HandleRtp(pkt.data(), static_cast<size_t>(r));
            else
                HandleRtcp(pkt.data(), static_cast<size_t>(r));
        }
        FlushFrames();
    }
    return !m_closed;
}

bool CRtspClient::FromServer(const void* addr, unsigned len) const
{
    const sockaddr* a = static_cast<const sockaddr*>(addr);
    const sockaddr* s = reinterpret_cast<const sockaddr*>(m_serverAddr);
    if (len < sizeof(sa_family_t) || a->sa_family != s->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(s)->sin_addr, 4) == 0;
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr, 16) == 0;
    return false;
}

// Answers, interleaved frames and requests of the server from the input buffer.
void CRtspClient::HandleInput()
{
    size_t pos = 0;
    while (pos < m_in.size()) {
        const unsigned char* p = m_in.data() + pos;
        const size_t left = m_in.size() - pos;
        if (p[0] == '$') {
            int channel = 0;
            size_t n = 0;
            const long used = rtsp::ParseInterleaved(p, left, &channel, &n);
            if (used <= 0)
                break;
            if (channel == m_rtpChannel)
                HandleRtp(const_cast<unsigned char*>(p) + 4, n);
            else if (channel == m_rtcpChannel)
                HandleRtcp(p + 4, n);
            pos += static_cast<size_t>(used);
            continue;
        }
        if (left >= 5 && std::memcmp(p, "RTSP/", 5) == 0) {
            rtsp::Response r;
            const long used = rtsp::ParseResponseHead(reinterpret_cast<const char*>(p), left, &r);
            if (used == 0)
                break;
            if (used < 0) {
                ++pos; // not an answer: resynchronise on the next frame or answer
                continue;
            }
            if (left < static_cast<size_t>(used) + r.contentLength)
                break;
            const std::string body(reinterpret_cast<const char*>(p) + used, r.contentLength);
            pos += static_cast<size_t>(used) + r.contentLength;
            const int cseq = std::atoi(r.Get("CSeq").c_str());
            std::lock_guard<std::mutex> g(m_lock);
            if (cseq == m_waitCseq && m_waitCseq > 0) {
                m_gotReply = true;
                m_replyStatus = r.status;
                m_replyHeaders = r.headers;
                m_replyBody = body;
                m_cv.notify_all();
            }
            continue;
        }
        // A request of the server (e.g. a keep-alive of its own): skip its head and body.
        const size_t scan = std::min(left, rtsp::kMaxHead);
        const void* end = memmem(p, scan, "\r\n\r\n", 4);
        if (std::isalpha(p[0]) && end != nullptr) {
            const size_t headLen = static_cast<const unsigned char*>(end) - p + 4;
            const std::string head(reinterpret_cast<const char*>(p), headLen);
            const size_t lineEnd = head.find("\r\n");
            if (lineEnd != std::string::npos && lineEnd >= 9 && head.compare(lineEnd - 9, 9, " RTSP/1.0") == 0) {
                const size_t cl = head.find("Content-Length:");
                const size_t bodyLen = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
                if (bodyLen > rtsp::kMaxBody) {
                    pos = m_in.size();
                    break;
                }
                if (left < headLen + bodyLen)
                    break;
                pos += headLen + bodyLen;
                continue;
            }
        } else if (std::isalpha(p[0]) && left < rtsp::kMaxHead) {
            break; // wait for the rest of the request head
        }
        // Garbage: resynchronise on the next byte that can start a frame or an answer.
        size_t skip = 1;
        while (skip < left && p[skip] != '$' && p[skip] != 'R')
            ++skip;
        pos += skip;
    }
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(pos));
    FlushFrames();
}

void CRtspClient::HandleRtcp(const unsigned char* p, size_t len)
{
    // A compound packet: look for BYE (type 203) among its parts.
    size_t off = 0;
    while (off + 4 <= len) {
        const size_t words = KvGetBe16(p + off + 2);
        if (p[off + 1] == 203 && m_playing && !m_endSent) {
            m_endSent = true;
            Message(CONDUIX_MSG_END, nullptr);
            return;
        }
        off += 4 * (words + 1);
    }
}

void CRtspClient::HandleRtp(unsigned char* p, size_t len)
{
    size_t off = 0, n = 0;
    if (!rtsp::RtpPayload(p, len, &off, &n) || n == 0)
        return; // shorter than its header: dropped
    if (!m_playing || m_paused || m_stop)
        return;
    m_lastDataUs = NowUs();
    m_timeoutSent = false;
    // Parameter sets ahead of every key frame that lacks them (sequence numbers renumbered).
    if (m_keySets.Take(p, len, off, n, &m_setsPacket))
        Emit(m_setsPacket.data(), m_setsPacket.size());
    Emit(p, len);
}

void CRtspClient::Emit(unsigned char* p, size_t len)
{
    if (m_mode != 1) {
        m_cb.dataBlocks->fetch_add(1);
        if (m_cb.dataCb)
            m_cb.dataCb(m_cb.session, 0, m_cb.user, p, static_cast<int>(len));
        return;
    }
    if (len + 4 > 65535 || len < 12)
        return; // cannot be framed
    const size_t frameLen = len + 4;
    m_frames.push_back(0x24);
    m_frames.push_back(0);
    m_frames.push_back(static_cast<unsigned char>(frameLen));
    m_frames.push_back(static_cast<unsigned char>(frameLen >> 8));
    const size_t at = m_frames.size();
    m_frames.insert(m_frames.end(), p, p + len);
    static const unsigned char kMark[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(&m_frames[at + 8], kMark, 4);
}

void CRtspClient::FlushFrames()
{
    for (size_t off = 0; off < m_frames.size(); off += kFrameChunk) {
        const size_t n = std::min(kFrameChunk, m_frames.size() - off);
        m_cb.dataBlocks->fetch_add(1);
        if (m_cb.dataCb && m_playing && !m_paused && !m_stop)
            m_cb.dataCb(m_cb.session, 0, m_cb.user, &m_frames[off], static_cast<int>(n));
    }
    m_frames.clear();
}

void CRtspClient::Message(int code, const char* text)
{
    if (m_cb.msgCb && !m_stop)
        m_cb.msgCb(m_cb.session, code, const_cast<char*>(text), nullptr, nullptr, m_cb.user);
}

int CRtspClient::OpenUdp()
{
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0)
        return -1;
    for (int attempt = 0; attempt < 32; ++attempt) {
        int a = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int b = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (a < 0 || b < 0) {
            if (a >= 0)
                close(a);
            if (b >= 0)
                close(b);
            return -1;
        }
        sockaddr_storage addr = local;
        auto setPort = [&](int port) {
            if (addr.ss_family == AF_INET)
                reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
            else
                reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
        };
        setPort(0);
        int port = 0;
        if (bind(a, reinterpret_cast<sockaddr*>(&addr), ll) == 0) {
            sockaddr_storage got{};
            socklen_t gl = sizeof got;
            getsockname(a, reinterpret_cast<sockaddr*>(&got), &gl);
            port = ntohs(got.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
        }
        if (port > 0 && port % 2 == 0 && port < 65535) {
            setPort(port + 1);
            if (bind(b, reinterpret_cast<sockaddr*>(&addr), ll) == 0) {
                int size = 1 << 20;
                setsockopt(a, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
                m_udp[0] = a;
                m_udp[1] = b;
                return port;
            }
        }
        close(a);
        close(b);
    }
    return -1;
}

int CRtspClient::Open(const char* url, const char* userAgent, const char* auth)
{
    if (!SafeText(url) || strncasecmp(url, "rtsp://", 7) != 0 || !SafeText(userAgent ? userAgent : "") ||
        !SafeText(auth ? auth : ""))
        return CONDUIX_ERR_PARAMETER;
    m_agent = userAgent ? userAgent : "";
    // rtsp://[user:pass@]host[:port]/path; credentials in the URL count when none are given.
    std::string u(url);
    const size_t hostStart = 7;
    size_t pathStart = u.find('/', hostStart);
    if (pathStart == std::string::npos)
        pathStart = u.size();
    std::string authority = u.substr(hostStart, pathStart - hostStart);
    std::string urlUser;
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        urlUser = authority.substr(0, at);
        authority = authority.substr(at + 1);
    }
    m_url = "rtsp://" + authority + u.substr(pathStart);
    std::string host = authority, port = "554";
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return CONDUIX_ERR_PARAMETER;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else {
        const size_t colon = authority.find(':');
        if (colon != std::string::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
    }
    std::vector<unsigned char> cred;
    std::string credText;
    if (auth && *auth && rtsp::DecodeBase64(auth, &cred))
        credText.assign(cred.begin(), cred.end());
    else if (!urlUser.empty())
        credText = urlUser;
    if (!credText.empty()) {
        const size_t colon = credText.find(':');
        m_user = credText.substr(0, colon);
        m_pass = colon == std::string::npos ? std::string() : credText.substr(colon + 1);
    }

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr)
        return CONDUIX_ERR_CONNECT;
    int err = CONDUIX_ERR_CONNECT;
    for (addrinfo* ai = list; ai && m_fd < 0; ai = ai->ai_next) {
        // The any-address would reach a local service; it is never a server's address.
        if (ai->ai_family == AF_INET &&
            reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr == htonl(INADDR_ANY))
            continue;
        if (ai->ai_family == AF_INET6 &&
            IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr))
            continue;
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            continue;
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS && WaitFd(fd, POLLOUT, m_times.connectMs)) {
            int soerr = 0;
            socklen_t sl = sizeof soerr;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
            rc = soerr == 0 ? 0 : -1;
        }
        if (rc != 0) {
            close(fd);
            continue;
        }
        m_fd = fd;
        std::memcpy(m_serverAddr, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof m_serverAddr));
        m_serverAddrLen = static_cast<unsigned>(ai->ai_addrlen);
    }
    freeaddrinfo(list);
    if (m_fd < 0)
        return err;

    rtsp::Response r;
    std::string body;
    int status = Exchange("OPTIONS", m_url, std::string(), &r, nullptr);
    if (status == 200)
        m_getParameter = r.Get("Public").find("GET_PARAMETER") != std::string::npos;
    else if (status == 401)
        return CONDUIX_ERR_AUTH;
    // Servers that refuse OPTIONS may still describe.
    status = Exchange("DESCRIBE", m_url, "Accept: application/sdp\r\n", &r, &body);
    if (status == 401)
        return CONDUIX_ERR_AUTH;
    if (status != 200)
        return status < 0 ? CONDUIX_ERR_CONNECT : CONDUIX_ERR_PROTOCOL;
    m_contentBase = r.Get("Content-Base");
    if (m_contentBase.empty())
        m_contentBase = r.Get("Content-Location");
    if (m_contentBase.empty())
        m_contentBase = m_url;
    const rtsp::SdpVideo v = rtsp::ParseSdp(body);
    if (!v.found)
        return CONDUIX_ERR_PROTOCOL;
    std::string base = m_contentBase;
    if (!v.sessionControl.empty() && v.sessionControl != "*")
        base = rtsp::ControlUrl(m_contentBase, v.sessionControl);
    m_trackUrl = rtsp::ControlUrl(base, v.control);
    if (!SafeText(m_trackUrl.c_str()))
        return CONDUIX_ERR_PROTOCOL;

    KV_STREAM_HEAD_INFO info{};
    if (strcasecmp(v.encoding.c_str(), "H264") == 0)
        info.codec = KV_CODEC_H264;
    else if (strcasecmp(v.encoding.c_str(), "H265") == 0)
        info.codec = KV_CODEC_H265;
    else if (strcasecmp(v.encoding.c_str(), "JPEG") == 0)
        info.codec = KV_CODEC_MJPEG;
    info.form = KV_FORM_RTP;
    info.frameRate = v.frameRate; // 0: not known
    info.clockRate = v.clockRate;
    info.payloadType = v.payloadType;
    // The picture size from the SDP's SPS; without one it stays 0 (the decoder reads the stream).
    for (const auto& s : v.paramSets) {
        int w = 0, h = 0;
        const bool got = info.codec == KV_CODEC_H264   ? rtsp::H264PictureSize(s.data(), s.size(), &w, &h)
                         : info.codec == KV_CODEC_H265 ? rtsp::H265PictureSize(s.data(), s.size(), &w, &h)
                                                       : false;
        if (got) {
            if (w >= 16 && w <= 4096 && h >= 16 && h <= 4096) { // else beyond what the head carries
                info.width = w;
                info.height = h;
            }
            break;
        }
    }
    unsigned char head[KV_STREAM_HEAD_SIZE];
    KvMakeStreamHead(head, &info);
    m_headHex = KvHexText(head, KV_STREAM_HEAD_SIZE);

    std::string transport;
    if (m_mode == 2 || m_mode == 3) {
        const int port0 = OpenUdp();
        if (port0 < 0)
            return CONDUIX_ERR_ALLOC;
        transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port0) + "-" +
                    std::to_string(port0 + 1) + "\r\n";
    } else {
        transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    }
    status = Exchange("SETUP", m_trackUrl, transport, &r, nullptr);
    if (status == 401)
        return CONDUIX_ERR_AUTH;
    if (status != 200)
        return status < 0 ? CONDUIX_ERR_CONNECT : CONDUIX_ERR_PROTOCOL;
    m_sessionId = rtsp::ParseSession(r.Get("Session"), &m_sessionTimeout);
    if (m_sessionId.empty() || !SafeText(m_sessionId.c_str()))
        return CONDUIX_ERR_PROTOCOL;
    const rtsp::Transport t = rtsp::ParseTransport(r.Get("Transport"));
    if (t.interleaved && t.channel0 >= 0) {
        m_rtpChannel = t.channel0;
        m_rtcpChannel = t.channel1 >= 0 ? t.channel1 : t.channel0 + 1;
    }
    if (t.hasSsrc)
        m_ssrcText = t.ssrcText;
    m_keySets.Reset(info.codec, v.paramSets, t.hasSsrc, t.ssrc);
    return 0;
}

int CRtspClient::Run()
{
    std::lock_guard<std::mutex> g(m_lock);
    try {
        m_threadRunning = true;
        m_thread = std::thread(&CRtspClient::Loop, this);
    } catch (...) {
        m_threadRunning = false;
        return CONDUIX_ERR_ALLOC;
    }
    return 0;
}

void CRtspClient::Loop()
{
    CONDUIX_DESCRIBE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.infoType = 1;
    info.headLength = KV_STREAM_HEAD_SIZE;
    std::memcpy(info.headText, m_headHex.c_str(), m_headHex.size());
    if (m_cb.msgCb && !m_stop)
        m_cb.msgCb(m_cb.session, CONDUIX_MSG_DESCRIBE, &info, nullptr, nullptr, m_cb.user);
    if (!m_ssrcText.empty())
        Message(CONDUIX_MSG_SSRC, m_ssrcText.c_str());
    const int keepAliveMs = m_times.keepAliveMs > 0 ? m_times.keepAliveMs : m_sessionTimeout * 1000 / 2;
    long long nextKeepAlive = NowUs() + keepAliveMs * 1000LL;
    while (!m_stop) {
        if (!Pump(50)) {
            if (!m_endSent) {
                m_endSent = true;
                Message(CONDUIX_MSG_END, nullptr);
            }
            break;
        }
        const long long now = NowUs();
        if (now >= nextKeepAlive) {
            nextKeepAlive = now + keepAliveMs * 1000LL;
            int cseq;
            {
                std::lock_guard<std::mutex> g(m_lock);
                cseq = ++m_cseq;
            }
            const char* method = m_getParameter ? "GET_PARAMETER" : "OPTIONS";
            SendRaw(std::string(method) + " " + m_url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                    "\r\nUser-Agent: " + m_agent + "\r\nSession: " + m_sessionId + "\r\n" + AuthHeader(method, m_url) +
                    "\r\n");
        }
        if (m_playing && !m_paused && !m_timeoutSent && now - m_lastDataUs > m_times.dataTimeoutMs * 1000LL) {
            m_timeoutSent = true;
            Message(CONDUIX_MSG_TIMEOUT, nullptr);
        }
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_threadRunning = false;
    m_cv.notify_all();
}

std::string CRtspClient::PlayHeaders(const char* startTime, const char* endTime, float speed)
{
    std::string h;
    bool npt = false, nptEnd = false;
    if (startTime && *startTime && TimeText(startTime, &npt)) {
        std::string end;
        if (endTime && *endTime && TimeText(endTime, &nptEnd) && nptEnd == npt)
            end = endTime;
        h += std::string("Range: ") + (npt ? "npt=" : "clock=") + startTime + "-" + end + "\r\n";
    }
    if (speed > 0.0f && speed != 1.0f)
        h += "Scale: " + ScaleText(speed) + "\r\n";
    return h;
}

int CRtspClient::Play(const char* startTime, const char* endTime, float speed)
{
    bool npt = false;
    if ((startTime && *startTime && !TimeText(startTime, &npt)) || (endTime && *endTime && !TimeText(endTime, &npt)))
        return CONDUIX_ERR_PARAMETER;
    std::lock_guard<std::mutex> g(m_cmdLock);
    rtsp::Response r;
    m_lastDataUs = NowUs();
    m_playing = true;
    m_paused = false;
    const int status = Exchange("PLAY", m_url, PlayHeaders(startTime, endTime, speed), &r, nullptr);
    if (status == 200)
        return 0;
    m_playing = false;
    return status < 0 ? CONDUIX_ERR_CONNECT : CONDUIX_ERR_PROTOCOL;
}

int CRtspClient::Pause()
{
    std::lock_guard<std::mutex> g(m_cmdLock);
    if (!m_playing)
        return CONDUIX_ERR_ORDER;
    const bool was = m_paused;
    m_paused = true; // nothing is delivered once the pause has been asked for
    rtsp::Response r;
    const int status = Exchange("PAUSE", m_url, std::string(), &r, nullptr);
    if (status == 200)
        return 0;
    m_paused = was;
    return status < 0 ? CONDUIX_ERR_CONNECT : CONDUIX_ERR_PROTOCOL;
}

int CRtspClient::Resume()
{
    std::lock_guard<std::mutex> g(m_cmdLock);
    if (!m_playing)
        return CONDUIX_ERR_ORDER;
    rtsp::Response r;
    m_lastDataUs = NowUs();
    const int status = Exchange("PLAY", m_url, std::string(), &r, nullptr);
    if (status != 200)
        return status < 0 ? CONDUIX_ERR_CONNECT : CONDUIX_ERR_PROTOCOL;
    m_paused = false;
    return 0;
}

int CRtspClient::RandomPlay(const char* startTime, const char* endTime)
{
    bool npt = false;
    if (!startTime || !*startTime || !TimeText(startTime, &npt) || (endTime && *endTime && !TimeText(endTime, &npt)))
        return CONDUIX_ERR_PARAMETER;
    std::lock_guard<std::mutex> g(m_cmdLock);
    if (!m_playing)
        return CONDUIX_ERR_ORDER;
    rtsp::Response r;
    m_lastDataUs = NowUs();
    const int status = Exchange("PLAY", m_url, PlayHeaders(startTime, endTime, 1.0f), &r, nullptr);
    if (status != 200)
        return status < 0 ? CONDUIX_ERR_CONNECT : CONDUIX_ERR_PROTOCOL;
    m_paused = false;
    return 0;
}

int CRtspClient::ChangeRate(float rate)
{
    std::lock_guard<std::mutex> g(m_cmdLock);
    if (!m_playing)
        return CONDUIX_ERR_ORDER;
    rtsp::Response r;
    m_lastDataUs = NowUs();
    const int status = Exchange("PLAY", m_url, "Scale: " + ScaleText(rate) + "\r\n", &r, nullptr);
    if (status != 200)
        return status < 0 ? CONDUIX_ERR_CONNECT : CONDUIX_ERR_PROTOCOL;
    m_paused = false; // a new rate also restarts a paused delivery
    return 0;
}

void CRtspClient::Close()
{
    const bool onThread = m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id();
    if (m_fd >= 0 && !m_sessionId.empty() && !m_closed && !m_stop) {
        std::lock_guard<std::mutex> g(m_cmdLock);
        rtsp::Response r;
        if (onThread) {
            int cseq;
            {
                std::lock_guard<std::mutex> lk(m_lock);
                cseq = ++m_cseq;
            }
            SendRaw("TEARDOWN " + m_url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nUser-Agent: " + m_agent +
                    "\r\nSession: " + m_sessionId + "\r\n" + AuthHeader("TEARDOWN", m_url) + "\r\n");
        } else {
            Exchange("TEARDOWN", m_url, std::string(), &r, nullptr, std::min(kTeardownWaitMs, m_times.connectMs));
        }
    }
    m_stop = true;
    if (m_thread.joinable() && !onThread)
        m_thread.join();
    if (onThread)
        return; // the thread's owner closes the sockets after joining it
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    for (int& s : m_udp) {
        if (s >= 0)
            close(s);
        s = -1;
    }
}
