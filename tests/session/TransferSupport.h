// Helpers of the transfer tests: a private temp folder, files, digests, the simulator's
// transfer paths, and waits on downloads and uploads.
#pragma once

#include "common/SimFixture.h"

#include "core/KvErrors.h"
#include "core/Timeouts.h"

#include "Korvantis.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace xfertest {

// Starts the library once for the program, with the stand-ins of the build.
class LibEnvironment : public ::testing::Environment {
public:
    void SetUp() override { KV_InitLib(KV_LIB_DIR); }
    void TearDown() override { KV_FiniLib(); }
};

inline std::string TempDir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kv-xfer-XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

inline std::string TempPath(const std::string& name) { return TempDir() + "/" + name; }

inline std::string RandomText(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

inline std::string Sha256(const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s.push_back(d[md[i] >> 4]);
        s.push_back(d[md[i] & 15]);
    }
    return s;
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline long long FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

inline std::string Base64(const std::string& data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::string Unbase64(const std::string& text)
{
    std::string out(3 * (text.size() / 4) + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::string();
    size_t len = static_cast<size_t>(n);
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --len;
    out.resize(len);
    return out;
}

// A JSON text literal of s (ASCII texts of the tests only).
inline std::string Json(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// A JSON text literal of exact wire bytes (carriage returns included), for a raw server script.
inline std::string JsonWire(const std::string& s)
{
    std::string out = Json(s);
    for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at))
        out.replace(at, 1, "\\r");
    return out;
}

// A raw server script for one upload a connection: the device accepts the request head at once
// with a short answer whose body comes a moment later, reads the whole body, then gives its
// real answer (wire bytes).
inline std::string AcceptHeadFirstScript(const std::string& answer)
{
    return R"({"connections": [[{"head_only": true}, {"send": "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},
        {"sleep": 0.1}, {"send": "go!"}, {"read_body": true}, {"send": )" +
           JsonWire(answer) + R"(}, {"hold": true}]]})";
}

// The body of a request as a raw server saved it (after the empty line of its head).
inline std::string RequestBody(const std::string& raw)
{
    const size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

// Sets a transfer path of the simulator (a JSON object of sim/transfer.py).
inline bool SetTransfer(DevSim& sim, const std::string& path, const std::string& specJson)
{
    std::string p;
    return sim.Command(R"({"cmd":"transfer","path":")" + path + R"(","spec":)" + specJson + "}", &p);
}

// Writes data into a file of the temp folder; its path.
inline std::string WriteTemp(const std::string& name, const std::string& data)
{
    const std::string path = TempPath(name);
    kvpeers::WriteText(path, data);
    return path;
}

// A sparse file of 2 GiB in the temp folder (no disk used): too large for a 32-bit head.
inline std::string MakeTwoGibibyteFile(const std::string& name)
{
    const std::string path = TempPath(name);
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    const bool ok = fd >= 0 && ftruncate(fd, 2LL << 30) == 0;
    if (fd >= 0)
        close(fd);
    EXPECT_TRUE(ok) << path;
    return path;
}

// A download path that serves the bytes of data (through a file: control lines stay short).
inline bool SetDownloadBody(DevSim& sim, const std::string& path, const std::string& data,
                            const std::string& extra = "")
{
    static int counter = 0;
    const std::string file = TempPath("served" + std::to_string(++counter) + ".bin");
    if (!kvpeers::WriteText(file, data))
        return false;
    return SetTransfer(sim, path, R"({"body_file": ")" + file + "\"" + extra + "}");
}

inline std::string Uploads(DevSim& sim)
{
    std::string p;
    sim.Command(R"({"cmd":"transfer_uploads"})", &p);
    return p;
}

// The text of a string field of the first JSON object in json that has it after from.
inline std::string JsonField(const std::string& json, const std::string& key, size_t from = 0)
{
    const std::string k = "\"" + key + "\": \"";
    size_t p = json.find(k, from);
    if (p == std::string::npos)
        return std::string();
    p += k.size();
    return json.substr(p, json.find('"', p) - p);
}

// Polls a download until it is no longer running: true when it ended within ms.
inline bool WaitDownload(int handle, int* state, int* percent, int ms = 20000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (KV_GetDownloadStatus(handle, state, percent) != 0)
            return false;
        if (*state != 0 || *percent == 100)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

template <class P>
bool WaitFor(P pred, int ms = 10000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

inline long long Millis(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Free bytes on the volume of path.
inline long long FreeBytes(const std::string& path)
{
    struct statvfs v;
    if (statvfs(path.c_str(), &v) != 0)
        return 0;
    return static_cast<long long>(v.f_bavail) * static_cast<long long>(v.f_frsize);
}

// A test suite against one simulator run: the simulator starts once for the suite; every test
// starts from the production constants and a last error that no call stores.
class SimSuite : public SimFixture {
protected:
    void SetUp() override;
    void TearDown() override { KvResetTimesForTest(); }
};

// A value for the last error that no call stores, to see that a call left it alone.
constexpr int kUntouched = 424242;

inline void SimSuite::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(SimFixture::SetUp());
    KvResetTimesForTest();
    SetSDKLastError(kUntouched);
}

} // namespace xfertest
