// TLS pieces of the HTTP client: the one client context shared by every connection, and the
// socket BIO that moves TLS records through the runtime's socket calls (which never raise
// SIGPIPE).
#pragma once

#include "runtime/OsaSocket.h"

struct ssl_st;
struct ssl_ctx_st;

// The process-wide client context: any TLS version the library offers, peer verification
// against the default verify paths. Created at the first call; NULL when that failed. Every
// caller that keeps it takes a reference (SSL_CTX_up_ref) and frees it.
ssl_ctx_st* KvTlsClientContext();

// A new connection on socket s, verifying the host text (name or numeric address; brackets of
// an IPv6 host are stripped) and sending SNI for names. It offers the session that an earlier
// connection to the same host text and port received, so the handshake can resume it; the
// certificate and name checks are those of that earlier, full handshake. NULL on failure.
ssl_st* KvTlsNewConnection(ssl_ctx_st* ctx, OSA_SOCKET s, const char* host, unsigned short port);

// Drops the session kept for a connection's host and port (after a failed handshake).
void KvTlsForgetSession(ssl_st* ssl);

// Whether the connection's handshake resumed a kept session.
bool KvTlsSessionReused(const ssl_st* ssl);
