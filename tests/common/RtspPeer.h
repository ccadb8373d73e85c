// Test helper: GStreamer's RTSP server as a peer, through tests/common/rtsp_server.py, on
// 127.0.0.1 at a port the kernel chooses. Header-only.
//
//   RtspServerPeer gst;
//   KV_PEER_START_OR_SKIP(gst, gst.Start({"--auth", "digest"}));
//   std::string url = gst.Url("/live");          // rtsp://127.0.0.1:<port>/live
//   gst.Requests("PLAY")                         // PLAY requests the server has seen
//
// Start() is false with Missing() set when python3-gi or a GStreamer element is not installed
// (the test may skip); any other failure to come up fails the test.
#pragma once

#include "common/Peers.h"

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#ifndef KV_SOURCE_DIR
#error "KV_SOURCE_DIR must name the source tree"
#endif

class RtspServerPeer : public kvpeers::PeerProcess {
public:
    bool Start(const std::vector<std::string>& options = {})
    {
        Stop();
        unlink((m_dir + "/server.log").c_str());
        m_missing = false;
        const std::string python = "/usr/bin/python3";
        if (access(python.c_str(), X_OK) != 0) {
            m_missing = true;
            m_error = python + " is not installed";
            return false;
        }
        std::vector<std::string> args = {python, std::string(KV_SOURCE_DIR) + "/tests/common/rtsp_server.py"};
        args.insert(args.end(), options.begin(), options.end());
        pid_t pid = SpawnLogged(args);
        if (pid < 0) {
            m_error = "fork failed";
            return false;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string log = Log();
            const size_t at = log.find("PORT ");
            if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
                m_pid = pid;
                m_port = std::atoi(log.c_str() + at + 5);
                return m_port > 0;
            }
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                m_missing = WIFEXITED(status) && WEXITSTATUS(status) == 3;
                m_error = "RTSP server exited: " + Log();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        m_error = "RTSP server did not come up; log: " + Log();
        return false;
    }

    std::string Url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + path; }
    // The port of the proxy that strips sprop-parameter-sets (started with --no-sprop-proxy);
    // 0 when it did not report within 5 s.
    int NoSpropPort() const
    {
        for (int i = 0; i < 250; ++i) {
            const std::string log = Log();
            const size_t at = log.find("NOSPROP_PORT ");
            if (at != std::string::npos && log.find('\n', at) != std::string::npos)
                return std::atoi(log.c_str() + at + 13);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    // The log lines "REQ <method> <path>" seen so far for one method.
    int Requests(const std::string& method) const { return CountLines("REQ " + method + " "); }
    // Values of the header logged after requests ("HDR <name> <value>"), in order.
    std::vector<std::string> Headers(const std::string& name) const
    {
        std::vector<std::string> out;
        std::istringstream in(Log());
        std::string line;
        const std::string prefix = "HDR " + name + " ";
        while (std::getline(in, line))
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line.substr(prefix.size()));
        return out;
    }
    int CountLines(const std::string& prefix) const
    {
        std::istringstream in(Log());
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }
    // Freezes (SIGSTOP) or thaws (SIGCONT) the server: its connections stay open but silent.
    void Freeze(bool on)
    {
        if (m_pid > 0)
            kill(m_pid, on ? SIGSTOP : SIGCONT);
    }
    // Ends the server at once, as a crash would.
    void Kill()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
};

// Makes an H.264 MP4 test clip with ffmpeg: false when ffmpeg is missing or fails.
inline bool MakeH264Clip(const std::string& path, int seconds)
{
    if (access("/usr/bin/ffmpeg", X_OK) != 0)
        return false;
    return kvpeers::RunShell(
        "/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t " +
        std::to_string(seconds) + " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p " +
        kvpeers::ShellQuote(path));
}
