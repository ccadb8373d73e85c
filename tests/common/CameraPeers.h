// Test helpers for RTSP peers that play what cameras send, all on 127.0.0.1. Header-only.
//
//   ChildPeer        one child process (a publisher, a reader) logging into its own folder;
//   RtspDescribe()   one DESCRIBE on a fresh connection: the status and the SDP;
//   NpmRtspPeer      the npm package rtsp-streaming-server (a relay that producers publish
//                    to with ANNOUNCE/RECORD and clients read over UDP), installed on first
//                    use into <build>/peers/npm by scripts/install-npm-peers;
//   Publish()        ffmpeg publishing a clip to it in a loop, as it is (-c copy);
//   VlcRtspPeer      VLC's RTSP output (#rtp{sdp=rtsp://...}, UDP only) of one clip that
//                    ffmpeg feeds it in a loop as MPEG-TS through a FIFO; VLC refuses to run
//                    as root, so as root it runs as nobody.
//
// Start() is false with Missing() set when node, npm or the package cannot be had (the test
// may skip); any other failure to come up fails the test.
#pragma once

#include "common/Peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef KV_SOURCE_DIR
#error "KV_SOURCE_DIR must name the source tree"
#endif
#ifndef KV_BINARY_DIR
#error "KV_BINARY_DIR must name the build tree"
#endif

namespace kvcams {

using Clock = std::chrono::steady_clock;

class ChildPeer : public kvpeers::PeerProcess {
public:
    // Starts args (args[0] a full path); true once the log holds readyText ("" for at once).
    bool Run(const std::vector<std::string>& args, const std::string& readyText, int seconds = 15)
    {
        Stop();
        m_missing = false;
        if (access(args.at(0).c_str(), X_OK) != 0) {
            m_missing = true;
            m_error = args[0] + " is not installed";
            return false;
        }
        const pid_t pid = SpawnLogged(args);
        if (pid < 0) {
            m_error = "fork failed";
            return false;
        }
        m_pid = pid;
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            if (readyText.empty() || Log().find(readyText) != std::string::npos)
                return true;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                m_pid = -1;
                m_error = args[0] + " exited: " + Log();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_error = args[0] + " did not get ready; log: " + Log();
        return false;
    }
    // Still running (it has not exited by itself).
    bool Alive() { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
};

struct Describe {
    int status = 0; // 0: no answer
    std::string head, sdp;
};

// One DESCRIBE of rtsp://127.0.0.1:<port><path>; the answer is read for at most `ms`.
inline Describe RtspDescribe(int port, const std::string& path, int ms = 5000)
{
    Describe d;
    const int s = kvpeers::ConnectLoopback(port);
    if (s < 0)
        return d;
    const std::string req = "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + path +
                            " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(s);
        return d;
    }
    std::string got;
    size_t bodyAt = std::string::npos, length = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end && got.size() < 256 * 1024) {
        if (bodyAt != std::string::npos && got.size() >= bodyAt + length)
            break;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
        if (bodyAt == std::string::npos && (bodyAt = got.find("\r\n\r\n")) != std::string::npos) {
            bodyAt += 4;
            d.head = got.substr(0, bodyAt);
            for (size_t at = 0; (at = d.head.find("\r\n", at)) != std::string::npos;) {
                at += 2;
                if (strncasecmp(d.head.c_str() + at, "Content-Length:", 15) == 0)
                    length = std::strtoul(d.head.c_str() + at + 15, nullptr, 10);
            }
        }
    }
    close(s);
    if (bodyAt != std::string::npos && got.compare(0, 9, "RTSP/1.0 ") == 0) {
        d.status = std::atoi(got.c_str() + 9);
        d.sdp = got.substr(bodyAt, length);
    }
    return d;
}

// rtsp-streaming-server held to 127.0.0.1 by tests/common/npm_rtsp_server.js.
class NpmRtspPeer : public ChildPeer {
public:
    bool Start()
    {
        const std::string node = "/usr/bin/node";
        if (access(node.c_str(), X_OK) != 0 || std::system("command -v npm >/dev/null 2>&1") != 0) {
            m_missing = true;
            m_error = "node or npm is not installed";
            return false;
        }
        const std::string cache = std::string(KV_BINARY_DIR) + "/peers/npm";
        if (!kvpeers::RunShell(kvpeers::ShellQuote(std::string(KV_SOURCE_DIR) + "/scripts/install-npm-peers") + " " +
                                   kvpeers::ShellQuote(cache),
                               Dir() + "/install.log")) {
            m_missing = true;
            m_error = "rtsp-streaming-server could not be installed: " + kvpeers::ReadText(Dir() + "/install.log");
            return false;
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_publishPort = kvpeers::PickFreePort();
            m_clientPort = kvpeers::PickFreePort();
            // The relay's UDP ports: a block of 200 from a port that was free, even-aligned.
            const int rtp = kvpeers::PickFreePort() & ~1;
            if (m_publishPort == 0 || m_clientPort == 0 || m_publishPort == m_clientPort)
                continue;
            if (Run({node, std::string(KV_SOURCE_DIR) + "/tests/common/npm_rtsp_server.js",
                     cache + "/node_modules/rtsp-streaming-server", std::to_string(m_publishPort),
                     std::to_string(m_clientPort), std::to_string(rtp), "200"},
                    "READY", 15)) {
                m_port = m_clientPort;
                return true;
            }
        }
        return false;
    }
    int PublishPort() const { return m_publishPort; }
    std::string Url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(m_clientPort) + path; }

private:
    int m_publishPort = 0, m_clientPort = 0;
};

// ffmpeg publishing `clip` to the relay at `path` in an endless loop, at its own rate; true
// once the relay describes the path.
inline bool Publish(ChildPeer* publisher, const NpmRtspPeer& relay, const std::string& path, const std::string& clip)
{
    const std::string target = "rtsp://127.0.0.1:" + std::to_string(relay.PublishPort()) + path;
    if (!publisher->Run({"/usr/bin/ffmpeg", "-nostdin", "-v", "warning", "-re", "-stream_loop", "-1", "-i", clip, "-c",
                         "copy", "-f", "rtsp", "-rtsp_transport", "udp", target},
                        ""))
        return false;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        if (RtspDescribe(relay.Port(), path, 1000).status == 200)
            return true;
        if (!publisher->Alive())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class VlcRtspPeer : public ChildPeer {
public:
    // Serves `clip` at rtsp://127.0.0.1:<port><path>; true once VLC describes it.
    bool Start(const std::string& path, const std::string& clip)
    {
        m_path = path;
        if (access("/usr/bin/vlc", X_OK) != 0 || access("/usr/bin/ffmpeg", X_OK) != 0) {
            m_missing = true;
            m_error = "vlc or ffmpeg is not installed";
            return false;
        }
        const std::string fifo = Dir() + "/feed.ts";
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0666) != 0 || chmod(fifo.c_str(), 0666) != 0 || chmod(Dir().c_str(), 0755) != 0) {
            m_error = "no FIFO for VLC";
            return false;
        }
        std::vector<std::string> args = {"/usr/bin/env", "HOME=" + Dir()};
        if (geteuid() == 0)
            args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = kvpeers::PickFreePort();
            std::vector<std::string> vlc = args;
            vlc.insert(vlc.end(),
                       {"/usr/bin/vlc", "-I", "dummy", "--no-audio", "--no-stats", "-q", "file://" + fifo, "--sout",
                        "#rtp{sdp=rtsp://127.0.0.1:" + std::to_string(m_port) + path + "}", "--sout-keep"});
            if (!Run(vlc, ""))
                return false;
            if (!m_feeder.Run({"/usr/bin/ffmpeg", "-nostdin", "-v", "warning", "-re", "-stream_loop", "-1", "-i", clip,
                               "-c", "copy", "-f", "mpegts", "-y", fifo},
                              "")) {
                m_error = m_feeder.Error();
                return false;
            }
            const auto end = Clock::now() + std::chrono::seconds(10);
            while (Clock::now() < end && Alive()) {
                if (RtspDescribe(m_port, path, 1000).status == 200)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            m_feeder.Stop();
            Stop();
        }
        m_error = "VLC did not serve " + path + "; log: " + Log() + m_feeder.Log();
        return false;
    }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + m_path; }
    ~VlcRtspPeer() override
    {
        Stop();
        m_feeder.Stop();
    }

private:
    ChildPeer m_feeder;
    std::string m_path;
};

} // namespace kvcams
