// Test helper: runs the device simulator tools/devsim as a child process on 127.0.0.1 and
// drives it through its control channel. Header-only; any test program may include it.
//
//   DevSim sim;
//   ASSERT_TRUE(sim.Start());
//   sim.SetRoutes(R"([{"path":"/a","status":200,"body":"<ok/>"}])");
//   std::string url = sim.Url("/a");
//   ... sim.LastRequest() gives the raw bytes of the last request received.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef KV_SOURCE_DIR
#error "KV_SOURCE_DIR must name the source tree"
#endif

class DevSim {
public:
    DevSim() = default;
    DevSim(const DevSim&) = delete;
    DevSim& operator=(const DevSim&) = delete;
    ~DevSim() { Stop(); }

    // Starts the simulator (optionally with a scenario file and extra arguments) and waits
    // until it listens. False when it did not come up within 10 s.
    bool Start(const std::vector<std::string>& extraArgs = {})
    {
        char dirTemplate[] = "/tmp/kv-devsim-XXXXXX";
        if (!mkdtemp(dirTemplate))
            return false;
        m_dir = dirTemplate;
        std::string portFile = m_dir + "/ports.json";
        const char* py = getenv("KV_PYTHON");
        std::string python = (py && *py) ? py : "/usr/bin/python3";
        std::string script = std::string(KV_SOURCE_DIR) + "/tools/devsim/devsim.py";
        std::vector<std::string> args = {python, script, "--port-file", portFile};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());

        m_pid = fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0)
                dup2(devnull, STDOUT_FILENO);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream f(portFile);
            if (f) {
                std::stringstream ss;
                ss << f.rdbuf();
                std::string text = ss.str();
                m_http = Field(text, "\"http\"");
                m_control = Field(text, "\"control\"");
                m_https = Field(text, "\"https\"");
                if (m_http > 0 && m_control > 0)
                    return true;
            }
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void Stop()
    {
        if (m_pid > 0) {
            std::string ignored;
            Command(R"({"cmd":"quit"})", &ignored);
            for (int i = 0; i < 200; ++i) {
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                    m_pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (m_pid > 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                m_pid = -1;
            }
        }
        if (m_ctl >= 0) {
            close(m_ctl);
            m_ctl = -1;
        }
        if (!m_dir.empty()) {
            std::remove((m_dir + "/ports.json").c_str());
            rmdir(m_dir.c_str());
            m_dir.clear();
        }
    }

    int HttpPort() const { return m_http; }
    int HttpsPort() const { return m_https; }
    std::string Url(const std::string& pathAndQuery) const
    {
        return "http://127.0.0.1:" + std::to_string(m_http) + pathAndQuery;
    }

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

    pid_t m_pid = -1;
    int m_ctl = -1;
    int m_http = -1, m_https = -1, m_control = -1;
    std::string m_dir;
    std::string m_buf;
    size_t m_pos = 0;
};
