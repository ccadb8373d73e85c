#include "http/HttpTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace {

OSA_SOCKET BioSocket(BIO* b) { return static_cast<OSA_SOCKET>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int BioWrite(BIO* b, const char* data, int len)
{
    BIO_clear_retry_flags(b);
    int n = OSA_Send(BioSocket(b), data, len);
    if (n < 0 && WouldBlock(OSA_GetLastSocketError()))
        BIO_set_retry_write(b);
    return n;
}

int BioRead(BIO* b, char* data, int len)
{
    BIO_clear_retry_flags(b);
    int n = OSA_Recv(BioSocket(b), data, len);
    if (n < 0 && WouldBlock(OSA_GetLastSocketError()))
        BIO_set_retry_read(b);
    return n;
}

int BioPuts(BIO* b, const char* text) { return BioWrite(b, text, static_cast<int>(std::strlen(text))); }

long BioCtrl(BIO*, int cmd, long, void*)
{
    // Writes go straight to the socket, so a flush has nothing to do.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* b)
{
    BIO_set_init(b, 1);
    return 1;
}

// The socket belongs to the client, which closes it itself.
int BioDestroy(BIO*) { return 1; }

BIO_METHOD* SocketBioMethod()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kv socket");
        if (m) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_puts(m, BioPuts);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
            BIO_meth_set_destroy(m, BioDestroy);
        }
        return m;
    }();
    return method;
}

bool IsNumericHost(const std::string& host)
{
    unsigned char bytes[16];
    return OSA_InetPton(OSA_AF_INET, host.c_str(), bytes) == 0 || OSA_InetPton(OSA_AF_INET6, host.c_str(), bytes) == 0;
}

// Client sessions for resumption, one per verified host name and port: a fresh connection to the
// same name and port offers the session the last one got (a TLS 1.3 ticket or a TLS 1.2
// session), so it skips the full handshake. A session is only ever offered under the name it
// was verified for. The map holds one reference to each session.
class SessionCache {
public:
    static constexpr size_t kMaxEntries = 256;

    ~SessionCache()
    {
        for (auto& e : m_sessions)
            SSL_SESSION_free(e.second);
    }
    // A new reference to the session kept for key, or NULL.
    SSL_SESSION* Get(const std::string& key)
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_sessions.find(key);
        if (it == m_sessions.end() || SSL_SESSION_up_ref(it->second) != 1)
            return nullptr;
        return it->second;
    }
    // Takes over the caller's reference.
    void Put(const std::string& key, SSL_SESSION* session)
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_sessions.find(key);
        if (it != m_sessions.end()) {
            SSL_SESSION_free(it->second);
            it->second = session;
            return;
        }
        while (m_sessions.size() >= kMaxEntries && !m_order.empty()) {
            auto old = m_sessions.find(m_order.front());
            m_order.pop_front();
            if (old != m_sessions.end()) {
                SSL_SESSION_free(old->second);
                m_sessions.erase(old);
            }
        }
        m_sessions.emplace(key, session);
        m_order.push_back(key);
    }
    void Forget(const std::string& key)
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_sessions.find(key);
        if (it != m_sessions.end()) {
            SSL_SESSION_free(it->second);
            m_sessions.erase(it);
        }
    }

private:
    std::mutex m_lock;
    std::map<std::string, SSL_SESSION*> m_sessions;
    std::deque<std::string> m_order; // insertion order, for the bound (may name erased keys)
};

SessionCache& Sessions()
{
    static SessionCache* cache = new SessionCache; // outlives every connection, to the process end
    return *cache;
}

// The cache key of a connection, kept on it while it lives.
void FreeKey(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int KeyIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeKey);
    return index;
}

const std::string* KeyOf(const SSL* ssl)
{
    return KeyIndex() < 0 ? nullptr : static_cast<const std::string*>(SSL_get_ex_data(ssl, KeyIndex()));
}

// Called by OpenSSL for every session a connection establishes or receives (TLS 1.3 tickets
// come after the handshake, with the first read). 1: the cache took the reference.
int OnNewSession(SSL* ssl, SSL_SESSION* session)
{
    const std::string* key = KeyOf(ssl);
    if (!key || SSL_SESSION_is_resumable(session) != 1)
        return 0;
    Sessions().Put(*key, session);
    return 1;
}

} // namespace

void KvTlsForgetSession(ssl_st* ssl)
{
    if (const std::string* key = ssl ? KeyOf(ssl) : nullptr)
        Sessions().Forget(*key);
}

bool KvTlsSessionReused(const ssl_st* ssl) { return ssl && SSL_session_reused(const_cast<SSL*>(ssl)) == 1; }

ssl_ctx_st* KvTlsClientContext()
{
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c)
            return c;
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);
        // Sessions are kept by our own cache, keyed by host name and port.
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(c, OnNewSession);
        if (SSL_CTX_set_default_verify_paths(c) != 1) {
            SSL_CTX_free(c);
            return static_cast<SSL_CTX*>(nullptr);
        }
        return c;
    }();
    return ctx;
}

ssl_st* KvTlsNewConnection(ssl_ctx_st* ctx, OSA_SOCKET s, const char* hostText, unsigned short port)
{
    if (!ctx || s == OSA_INVALID_SOCKET || !hostText)
        return nullptr;
    std::string host = hostText;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        return nullptr;

    BIO_METHOD* method = SocketBioMethod();
    if (!method)
        return nullptr;
    SSL* ssl = SSL_new(ctx);
    if (!ssl)
        return nullptr;
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
    bool ok;
    if (IsNumericHost(host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        ok = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    BIO* bio = ok ? BIO_new(method) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(s)));
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    // Resumption: the session kept for this name and port, if any. A connection without its
    // key simply makes full handshakes.
    std::string* key = KeyIndex() < 0 ? nullptr : new (std::nothrow) std::string;
    if (key) {
        try {
            *key = host + "|" + std::to_string(port);
        } catch (const std::bad_alloc&) {
            delete key;
            key = nullptr;
        }
    }
    if (key && SSL_set_ex_data(ssl, KeyIndex(), key) != 1) {
        delete key;
        key = nullptr;
    }
    if (key) {
        if (SSL_SESSION* kept = Sessions().Get(*key)) {
            SSL_set_session(ssl, kept); // takes its own reference
            SSL_SESSION_free(kept);
        }
    }
    return ssl;
}
