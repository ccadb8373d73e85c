// Test helper: runs tests/http/rawserver.py, a scripted TCP peer on 127.0.0.1, as a child
// process. Header-only.
//
//   RawServer raw;
//   ASSERT_TRUE(raw.Start(R"({"connections": [[{"read_head": true},
//                                              {"send": "HTTP/1.1 200 OK\n\nhi"}]]})"));
//   std::string url = raw.Url("/a");       // http://127.0.0.1:<port>/a
//   ... raw.Request(0) gives the exact bytes of the first request received.
#pragma once

#include "common/Peers.h"

#include <cstdlib>
#include <string>

#ifndef KV_SOURCE_DIR
#error "KV_SOURCE_DIR must name the source tree"
#endif

class RawServer : public kvpeers::PeerProcess {
public:
    bool Start(const std::string& scriptJson)
    {
        Stop();
        std::string portFile = m_dir + "/port";
        unlink(portFile.c_str());
        if (!WriteFile("script.json", scriptJson))
            return false;
        const char* py = getenv("KV_PYTHON");
        std::string python = (py && *py) ? py : "/usr/bin/python3";
        std::vector<std::string> args = {python,        std::string(KV_SOURCE_DIR) + "/tests/http/rawserver.py",
                                         "--port-file", portFile,
                                         "--script",    m_dir + "/script.json",
                                         "--log-dir",   m_dir};
        pid_t pid = SpawnLogged(args);
        if (pid < 0)
            return false;
        m_pid = pid;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = kvpeers::ReadText(portFile);
            if (!text.empty()) {
                m_port = std::atoi(text.c_str());
                return m_port > 0;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                m_pid = -1;
                m_error = "raw server exited: " + Log();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Stop();
        return false;
    }

    // Bytes of request n (from 0) as the server received them; empty when not (yet) there.
    std::string Request(int n) const { return kvpeers::ReadText(m_dir + "/req-" + std::to_string(n) + ".bin"); }
};
