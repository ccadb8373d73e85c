#include "http/HttpTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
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

} // namespace

ssl_ctx_st* KvTlsClientContext()
{
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c)
            return c;
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);
        if (SSL_CTX_set_default_verify_paths(c) != 1) {
            SSL_CTX_free(c);
            return static_cast<SSL_CTX*>(nullptr);
        }
        return c;
    }();
    return ctx;
}

ssl_st* KvTlsNewConnection(ssl_ctx_st* ctx, OSA_SOCKET s, const char* hostText)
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
    return ssl;
}
