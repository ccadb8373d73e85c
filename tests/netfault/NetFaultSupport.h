// Test helpers for impaired networks: the program runs itself again inside a user network
// namespace of its own (`unshare -rn`, set up before main), where nftables rules drop, lose
// or reset packets of one port on the loopback device; a listener that never answers; counts
// of the process's threads and descriptors; the listing of a case's own folders; a clock.
#pragma once

#include "common/LoopbackListener.h"
#include "common/ProcStats.h"
#include "common/Peers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace netfault {

using Clock = std::chrono::steady_clock;

inline long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

inline bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

using kvproc::Descriptors;
using kvproc::Threads;

// Waits until the thread count falls to `want` (threads of the message pool and of the
// sibling libraries end a little after the call that released them).
inline int ThreadsSettle(int want, int ms = 3000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    int n = Threads();
    while (n > want && Clock::now() < end) {
        usleep(20000);
        n = Threads();
    }
    return n;
}

// The namespace's packet filter: one table, one input chain on the loopback path (every
// packet between two local sockets passes it once).
class Filter {
public:
    static bool Init()
    {
        return Shell("ip link set lo up") && Shell("nft add table inet kvfault") &&
               Shell("nft add chain inet kvfault input '{ type filter hook input priority 0; policy accept; }'");
    }
    static bool Clear() { return Shell("nft flush chain inet kvfault input"); }
    static bool Add(const std::string& rule) { return Shell("nft add rule inet kvfault input " + rule); }
    // Silence: every TCP segment to and from the port is dropped; the connections stay open.
    static bool DropTcp(int port)
    {
        const std::string p = std::to_string(port);
        return Add("tcp dport " + p + " drop") && Add("tcp sport " + p + " drop");
    }
    // A cut: the port's connections are reset at both ends and new ones are refused.
    static bool ResetTcp(int port)
    {
        const std::string p = std::to_string(port);
        return Add("tcp dport " + p + " reject with tcp reset") && Add("tcp sport " + p + " reject with tcp reset") &&
               KillConnections(port);
    }
    static bool KillConnections(int port)
    {
        const std::string p = std::to_string(port);
        std::system(("ss -K state established '( sport = :" + p + " or dport = :" + p + " )' >/dev/null 2>&1").c_str());
        return true;
    }
    // Random loss of the given percentage of every UDP datagram.
    static bool LoseUdp(int percent)
    {
        return Add("meta l4proto udp numgen random mod 100 \"<\" " + std::to_string(percent) + " drop");
    }
    // A throttle on the port (bytes per second in both directions).
    static bool Throttle(int port, int kbytesPerSecond)
    {
        const std::string p = std::to_string(port), r = std::to_string(kbytesPerSecond);
        return Add("tcp dport " + p + " limit rate over " + r + " kbytes/second drop") &&
               Add("tcp sport " + p + " limit rate over " + r + " kbytes/second drop");
    }
};

// The files of one case: a folder of its own with the case's temporary folder (TMPDIR) and its
// output folder in it. The tree is listed once the case has made its own inputs and again at
// its end, so whatever the library or a library it loads created there and did not remove
// shows as a new entry. Symbolic links are listed, never followed.
class CaseFiles {
public:
    bool Make(const std::string& dir)
    {
        m_dir = dir;
        return mkdir(dir.c_str(), 0700) == 0 && mkdir(Tmp().c_str(), 0700) == 0 && mkdir(Out().c_str(), 0700) == 0;
    }
    std::string Dir() const { return m_dir; }
    std::string Tmp() const { return m_dir + "/tmp"; }
    std::string Out(const std::string& name = "") const { return m_dir + "/out" + (name.empty() ? "" : "/" + name); }
    // The listing that the end of the case is compared with.
    void Mark() { m_marked = List(); }
    // Entries now present (paths under the case folder, folders ending in '/') that were not at
    // the mark, except those named in `kept` (full paths).
    std::vector<std::string> New(const std::vector<std::string>& kept = {}) const
    {
        std::vector<std::string> added;
        for (const auto& e : List())
            if (std::find(m_marked.begin(), m_marked.end(), e) == m_marked.end() &&
                std::find(kept.begin(), kept.end(), m_dir + "/" + e) == kept.end())
                added.push_back(e);
        return added;
    }
    // Whether a full path under the case folder is listed now.
    bool Has(const std::string& path) const
    {
        const auto now = List();
        return path.compare(0, m_dir.size() + 1, m_dir + "/") == 0 &&
               std::find(now.begin(), now.end(), path.substr(m_dir.size() + 1)) != now.end();
    }
    static std::string Join(const std::vector<std::string>& entries)
    {
        std::string text;
        for (const auto& e : entries)
            text += (text.empty() ? "" : " ") + e;
        return text.empty() ? "(none)" : text;
    }

private:
    std::vector<std::string> List() const
    {
        std::vector<std::string> out;
        ListInto("", &out);
        std::sort(out.begin(), out.end());
        return out;
    }
    void ListInto(const std::string& rel, std::vector<std::string>* out) const
    {
        DIR* d = opendir((m_dir + "/" + rel).c_str());
        if (d == nullptr)
            return;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st {};
            const std::string path = rel + name;
            if (lstat((m_dir + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                out->push_back(path + "/");
                ListInto(path + "/", out);
            } else {
                out->push_back(path);
            }
        }
        closedir(d);
    }

    std::string m_dir;
    std::vector<std::string> m_marked;
};

// Re-runs the program inside a new user and network namespace, once, before main.
struct EnterNamespace {
    EnterNamespace()
    {
        if (std::getenv("KV_NETFAULT_NS") != nullptr)
            return;
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return;
        self[n] = '\0';
        std::vector<std::string> args = {"unshare", "-rn", self};
        FILE* f = std::fopen("/proc/self/cmdline", "r");
        if (f != nullptr) {
            std::string arg;
            int c;
            bool first = true;
            while ((c = std::fgetc(f)) != EOF) {
                if (c == 0) {
                    if (!first)
                        args.push_back(arg);
                    first = false;
                    arg.clear();
                } else {
                    arg += static_cast<char>(c);
                }
            }
            std::fclose(f);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        setenv("KV_NETFAULT_NS", "1", 1);
        execvp("unshare", argv.data());
        std::perror("unshare");
        std::_Exit(127);
    }
};

// A device that accepts connections and never answers: nobody accepts, the kernel completes
// the handshake into the backlog and nobody reads.
using Blackhole = kvpeers::LoopbackListener;

} // namespace netfault
