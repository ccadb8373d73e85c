// Test helper: runs this test program again inside a user network namespace of its own
// (`unshare -rn`), where a test may add veth and tap devices and addresses freely. The child
// sees `flag` set in its environment and runs only the tests of `filter`.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kvtest {

inline bool QuietShell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The child's exit status (0 when its tests passed) and everything it printed in *output;
// -1 when it could not be started.
inline int RunSelfInNetNamespace(const char* flag, const char* filter, std::string* output)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = '\0';
    const std::string cmd = std::string(flag) + "=1 unshare -rn '" + self + "' --gtest_filter=" + filter + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[512];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0)
        output->append(buf, got);
    return pclose(p);
}

} // namespace kvtest
