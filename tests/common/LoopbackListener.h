// A TCP listener on 127.0.0.1 at a port the kernel chooses. Header-only; tests and benches
// include it. Whether anyone accepts is the owner's choice: without an accept the kernel still
// completes each handshake into the backlog and nobody answers (a device that never speaks).
//
//   kvpeers::LoopbackListener l(1);
//   connect to l.Port(), then accept(l.Fd(), ...)
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kvpeers {

class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 512)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, backlog) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            Close();
            return;
        }
        m_port = ntohs(a.sin_port);
    }
    ~LoopbackListener() { Close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // The listening descriptor, -1 when the listener could not be set up.
    int Fd() const { return m_fd; }
    // Its port, 0 when the listener could not be set up.
    int Port() const { return m_port; }
    std::string Url(const std::string& scheme, const std::string& path) const
    {
        return scheme + "://127.0.0.1:" + std::to_string(m_port) + path;
    }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace kvpeers
