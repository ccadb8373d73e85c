// Helpers of the codec tests: running an independent tool over bytes, random data.
#pragma once

#include "common/HexText.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace codectest {

using Bytes = std::vector<unsigned char>;

inline Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

// A private temporary folder for the whole test program.
inline const std::string& TempDir()
{
    static const std::string dir = [] {
        std::string tmpl = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/kvcodec.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const char* d = mkdtemp(buf.data());
        return d ? std::string(d) : std::string("/tmp");
    }();
    return dir;
}

inline void WriteFile(const std::string& path, const void* data, size_t n)
{
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs command (a shell line) with input as its standard input; returns its standard output,
// and fails the test when it does not exit with 0.
inline std::string RunTool(const std::string& command, const void* input, size_t n)
{
    static int counter = 0;
    const std::string base = TempDir() + "/io" + std::to_string(++counter);
    WriteFile(base + ".in", input, n);
    const std::string line = command + " < " + base + ".in > " + base + ".out 2> " + base + ".err";
    const int rc = std::system(line.c_str());
    EXPECT_EQ(rc, 0) << line << ": " << ReadFile(base + ".err");
    std::string out = ReadFile(base + ".out");
    std::remove((base + ".in").c_str());
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return out;
}

inline std::string Python()
{
    const char* p = getenv("KV_PYTHON");
    return p && *p ? p : "/usr/bin/python3";
}

inline std::string Hex(const unsigned char* p, size_t n) { return HexText(p, n); }

inline Bytes FromHex(const std::string& h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

} // namespace codectest
