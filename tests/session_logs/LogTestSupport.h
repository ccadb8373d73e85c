// Helpers of the log, report and device-information tests: a private folder per test, the
// case generator (logcases.py), and running an export with the file size limited (so that a
// regular file refuses writes like a full disk).
#pragma once

#include "common/Peers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace logtest {

using kvpeers::ReadText;
using kvpeers::RunShell;
using kvpeers::ShellQuote;
using kvpeers::WriteText;

inline std::string Python()
{
    const char* p = getenv("KV_PYTHON");
    return p && *p ? p : "/usr/bin/python3";
}

inline std::string CasesScript() { return std::string(KV_SOURCE_DIR) + "/tests/session_logs/logcases.py"; }

// A fresh folder under TMPDIR, removed with everything in it when the object goes.
class TempFolder {
public:
    TempFolder()
    {
        std::string t = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/kvlogs.XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        const char* d = mkdtemp(buf.data());
        m_dir = d ? d : "";
    }
    ~TempFolder()
    {
        if (!m_dir.empty())
            RunShell("rm -rf " + ShellQuote(m_dir));
    }
    const std::string& Path() const { return m_dir; }
    std::string operator/(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

inline bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Writes the document and expectations of a case into dir (doc.xml, expect.json, expect.txt).
inline bool MakeCase(const char* kind, const std::string& name, const std::string& dir)
{
    return RunShell(Python() + " " + ShellQuote(CasesScript()) + " make " + kind + " " + name + " " + ShellQuote(dir),
                    dir + "/make.log");
}

// The table cells of an HTML file (read by html.parser) against dir/expect.json; the
// differences, or "" when they agree.
inline std::string CheckCells(const char* mode, const std::string& dir, const std::string& file)
{
    const std::string log = dir + "/check.log";
    std::remove(log.c_str());
    if (RunShell(Python() + " " + ShellQuote(CasesScript()) + " " + mode + " " + ShellQuote(dir) + " " +
                     ShellQuote(file),
                 log))
        return "";
    const std::string why = ReadText(log);
    return why.empty() ? "check failed" : why;
}

struct LimitedRun {
    int result;
    int error;
};

// Runs body in a child process whose files may not grow beyond limit bytes (writes past it
// fail with EFBIG instead of raising SIGXFSZ). body returns the call's result and error code.
inline LimitedRun RunWithFileSizeLimit(rlim_t limit, const std::function<LimitedRun()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-100, -100};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &rl);
        LimitedRun r = body();
        (void)!write(fds[1], &r, sizeof r);
        _exit(0);
    }
    close(fds[1]);
    LimitedRun r{-100, -100};
    if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        r = {-100, -100};
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return r;
}

} // namespace logtest
