// Test helper: runs the device simulator tools/devsim as a child process on 127.0.0.1 and
// drives it through its control channel. Header-only; any test program may include it.
//
//   DevSim sim;
//   ASSERT_TRUE(sim.Start());
//   sim.SetRoutes(R"([{"path":"/a","status":200,"body":"<ok/>"}])");
//   std::string url = sim.Url("/a");
//   ... sim.Request() gives the raw bytes (head and body) of the last request received.
//
// The process side (temp folder, free ports, start and stop) is kvpeers::PeerProcess.
#pragma once

#include "common/Peers.h"

#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#ifndef KV_SOURCE_DIR
#error "KV_SOURCE_DIR must name the source tree"
#endif

class DevSim : public kvpeers::PeerProcess {
public:
    DevSim() = default;
    ~DevSim() override { Stop(); }

    // Starts the simulator on free 127.0.0.1 ports (extra arguments such as --scenario FILE
    // are passed on) and waits until it listens. False when it did not come up; Error() says why.
    bool Start(const std::vector<std::string>& extraArgs = {})
    {
        Stop();
        const char* py = getenv("KV_PYTHON");
        std::string python = (py && *py) ? py : "/usr/bin/python3";
        std::string script = std::string(KV_SOURCE_DIR) + "/tools/devsim/devsim.py";
        std::string portFile = Dir() + "/ports.json";
        bool up = StartWith(python, [&](int port) {
            m_control = kvpeers::PickFreePort();
            std::vector<std::string> args = {
                python,        script,  "--port", std::to_string(port), "--control-port", std::to_string(m_control),
                "--port-file", portFile};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            return args;
        });
        if (!up)
            return false;
        m_http = Port();
        // The port file is written once every listener is up (the HTTPS port is chosen there).
        for (int i = 0; i < 500; ++i) {
            std::string text = kvpeers::ReadText(portFile);
            if (!text.empty()) {
                m_https = Field(text, "\"https\"");
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_error = "no port file";
        return false;
    }

    void Stop()
    {
        if (m_ctl >= 0) {
            close(m_ctl);
            m_ctl = -1;
        }
        m_buf.clear();
        m_pos = 0;
        PeerProcess::Stop();
    }

    int HttpPort() const { return m_http; }
    int HttpsPort() const { return m_https; }

    // One control command (a JSON object on one line); the answer's payload in *payload.
    bool Command(const std::string& json, std::string* payload)
    {
        if (m_ctl < 0 && !ConnectControl())
            return false;
        std::string line = json + "\n";
        if (send(m_ctl, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return false;
        std::string head;
        char c = 0;
        while (ReadByte(&c) && c != '\n')
            head += c;
        if (c != '\n')
            return false;
        size_t space = head.find(' ');
        if (space == std::string::npos)
            return false;
        size_t n = std::strtoul(head.c_str() + space + 1, nullptr, 10);
        payload->clear();
        while (payload->size() < n && ReadByte(&c))
            payload->push_back(c);
        return head.compare(0, 2, "OK") == 0 && payload->size() == n;
    }

    // Replaces the routes of the XML service (a JSON array of route objects).
    bool SetRoutes(const std::string& jsonArray)
    {
        std::string p;
        return Command(R"({"cmd":"routes","routes":)" + jsonArray + "}", &p);
    }
    // Raw bytes (head and body) of a recorded request; -1 is the last one.
    std::string Request(int index = -1)
    {
        std::string p;
        if (!Command(R"({"cmd":"raw","index":)" + std::to_string(index) + "}", &p))
            return std::string();
        return p;
    }
    int RequestCount()
    {
        std::string p;
        if (!Command(R"({"cmd":"count"})", &p))
            return -1;
        return Field(p, "\"requests\"");
    }
    int ConnectionCount()
    {
        std::string p;
        if (!Command(R"({"cmd":"count"})", &p))
            return -1;
        return Field(p, "\"connections\"");
    }
    bool WaitRequests(int count, int timeoutMs = 5000)
    {
        std::string p;
        return Command(R"({"cmd":"wait","count":)" + std::to_string(count) + R"(,"timeout_ms":)" +
                           std::to_string(timeoutMs) + "}",
                       &p);
    }
    bool ClearRequests()
    {
        std::string p;
        return Command(R"({"cmd":"clear"})", &p);
    }

private:
    static int Field(const std::string& json, const char* key)
    {
        size_t k = json.find(key);
        if (k == std::string::npos)
            return -1;
        size_t colon = json.find(':', k);
        if (colon == std::string::npos)
            return -1;
        return std::atoi(json.c_str() + colon + 1);
    }

    bool ConnectControl()
    {
        m_ctl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_ctl < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(m_control));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_ctl, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(m_ctl);
            m_ctl = -1;
            return false;
        }
        return true;
    }

    bool ReadByte(char* c)
    {
        if (m_pos == m_buf.size()) {
            pollfd p{m_ctl, POLLIN, 0};
            if (poll(&p, 1, 15000) != 1)
                return false;
            char tmp[65536];
            ssize_t n = recv(m_ctl, tmp, sizeof tmp, 0);
            if (n <= 0)
                return false;
            m_buf.assign(tmp, static_cast<size_t>(n));
            m_pos = 0;
        }
        *c = m_buf[m_pos++];
        return true;
    }

    int m_ctl = -1;
    int m_http = -1, m_https = -1, m_control = -1;
    std::string m_buf;
    size_t m_pos = 0;
};
