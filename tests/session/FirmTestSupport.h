// Test helpers for firmware packages: firm packs from the independent Python builder, files,
// shell commands. Header-only, for the session tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef KV_SOURCE_DIR
#error "KV_SOURCE_DIR must name the source tree"
#endif

namespace firmtest {

// The same 16 bytes as kTestKeyHex: the tests give this form to the library and BuildPack gives
// the hex form to the builder, so change both together.
const unsigned char kTestKey[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                    0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x0f};
const char kTestKeyHex[] = "112233445566778899aabbccddeef00f";

inline std::string Python()
{
    const char* p = std::getenv("KV_PYTHON");
    // An empty KV_PYTHON counts as unset.
    return p && *p ? p : "/usr/bin/python3";
}

inline std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    // A non-zero exit status fails the test but the output is still returned. Commands that may
    // exit non-zero normally, such as grep -c with no match, need "|| true".
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

inline std::string Quote(const std::string& s)
{
    std::string q = "'";
    // A single quote can't be escaped inside single quotes, so it closes them, adds \' and
    // reopens: a'b becomes 'a'\''b'.
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What the builder says of a pack: its length and each sub-package's place.
struct Built {
    long long length = 0;
    // Offset and length in bytes, in the order the builder prints them.
    std::vector<std::pair<long long, long long>> parts;
};

inline Built BuildPack(const std::string& path, const std::string& specFields)
{
    // specFields is pasted in as bare JSON members, without outer braces.
    const std::string spec = "{\"key\": \"" + std::string(kTestKeyHex) + "\", " + specFields + "}";
    const std::string out = Shell(Python() + " " KV_SOURCE_DIR "/tests/session/firmpack.py " + Quote(path) + " " +
                                  Quote(spec));
    Built built;
    std::vector<long long> numbers;
    std::string digits;
    // The added space ends a number that stands last in the output.
    for (char c : out + " ") {
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (!digits.empty()) {
            numbers.push_back(std::stoll(digits));
            digits.clear();
        }
    }
    if (!numbers.empty())
        built.length = numbers[0];
    // Output "300 64 100 164 136" gives length 300 and parts (64, 100) and (164, 136); an unpaired
    // last number is dropped.
    for (size_t i = 1; i + 1 < numbers.size(); i += 2)
        built.parts.emplace_back(numbers[i], numbers[i + 1]);
    return built;
}

inline std::string ReadAll(const std::string& path)
{
    // A file that can't be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string Entries(const std::vector<std::pair<std::string, int>>& entries)
{
    std::string s = "\"kind\": \"multi\", \"entries\": [";
    // Names go in unescaped, so they must hold no quotes or backslashes; repeated and empty names
    // are kept.
    for (size_t i = 0; i < entries.size(); ++i)
        s += std::string(i ? ", " : "") + "{\"name\": \"" + entries[i].first +
             "\", \"size\": " + std::to_string(entries[i].second) + "}";
    return s + "]";
}

} // namespace firmtest
