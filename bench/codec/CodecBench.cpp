// Base64 and MD5 throughput next to OpenSSL on the same bytes, in one run. After the table
// the program prints, per size, the ratio of this library's MB/s to OpenSSL's.
#include "codec/Base64.h"
#include "codec/Md5.h"

#include "bench/BenchRow.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The fixed seed makes every call with the same n return the same bytes, so the two sides of a
// pair work on identical input although each builds its own. The cast keeps the low 8 bits of each
// 32-bit random number.
std::vector<unsigned char> Data(size_t n)
{
    std::vector<unsigned char> d(n);
    std::mt19937 rng(42);
    for (auto& c : d)
        c = static_cast<unsigned char>(rng());
    return d;
}

// Makes the input for both decoders with this library's encoder. The encoder returns a malloc'ed,
// zero-terminated string that the caller must free, so it is copied into a std::string first.
std::string Text(size_t n)
{
    const auto d = Data(n);
    char* t = Base64Encode(n, d.data());
    std::string s(t);
    free(t);
    return s;
}

// n is the size of the raw data, also for the decoders, whose input text is about a third longer.
// Both sides of a pair must count the same way or their ratio means nothing.
void SetBytes(benchmark::State& state, size_t n)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void Base64Encode_Kv(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const auto d = Data(n);
    for (auto _ : state) {
        char* t = Base64Encode(n, d.data());
        benchmark::DoNotOptimize(t);
        free(t);
    }
    SetBytes(state, n);
}

void Base64Encode_OpenSSL(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const auto d = Data(n);
    // The same allocation as the library's encoder, for a like-for-like comparison.
    for (auto _ : state) {
        // EVP_EncodeBlock writes 4 characters per started group of 3 bytes and a terminating zero.
        // For n = 64 that is 22 * 4 + 1 = 89 bytes, and 4 * 64 / 3 + 4 is 85 + 4 = 89, an exact
        // fit.
        unsigned char* t = static_cast<unsigned char*>(malloc(4 * n / 3 + 4));
        EVP_EncodeBlock(t, d.data(), static_cast<int>(n));
        benchmark::DoNotOptimize(t);
        free(t);
    }
    SetBytes(state, n);
}

void Base64Decode_Kv(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const std::string text = Text(n);
    std::vector<unsigned char> out(Base64DecodeMaxSize(text.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Base64Decode(out.data(), out.size(), text.c_str()));
        // Makes the compiler treat the decoded bytes in out as read, so the writes cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    SetBytes(state, n);
}

void Base64Decode_OpenSSL(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const std::string text = Text(n);
    // Larger than needed: every 4 characters decode to 3 bytes. EVP_DecodeBlock counts padding as
    // output, so the 88 characters made from 64 bytes give 66.
    std::vector<unsigned char> out(text.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::ClobberMemory();
    }
    SetBytes(state, n);
}

void Md5_Kv(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const auto d = Data(n);
    // Room for 32 hex digits and the terminating zero.
    char hex[33];
    for (auto _ : state) {
        Md5Hex(d.data(), n, hex);
        benchmark::DoNotOptimize(hex);
    }
    SetBytes(state, n);
}

void Md5_OpenSSL(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const auto d = Data(n);
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr); // fetched once, not per call
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(d.data(), n, digest, &len, md, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(md);
    SetBytes(state, n);
}

// The argument becomes part of the benchmark's name, such as Md5_Kv/1048576. main picks the table
// rows by that last suffix, so a change of the largest size must be made there too.
#define KV_SIZES ->Arg(64)->Arg(4096)->Arg(1 << 20)
BENCHMARK(Base64Encode_Kv) KV_SIZES;
BENCHMARK(Base64Encode_OpenSSL) KV_SIZES;
BENCHMARK(Base64Decode_Kv) KV_SIZES;
BENCHMARK(Base64Decode_OpenSSL) KV_SIZES;
BENCHMARK(Md5_Kv) KV_SIZES;
BENCHMARK(Md5_OpenSSL) KV_SIZES;

// Console output as usual, and the bytes per second of every run kept by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by the full name with its size; a later run of the same name replaces the earlier
    // figure.
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end())
                rates[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nthis library / OpenSSL (MB/s ratio, target >= 0.80)\n");
    for (const auto& [name, rate] : reporter.rates) {
        const size_t pos = name.find("_Kv");
        if (pos == std::string::npos)
            continue;
        std::string peer = name;
        // Swaps the 3 characters of _Kv, so Md5_Kv/64 looks up Md5_OpenSSL/64. A pair whose peer
        // did not run, for instance because of a benchmark filter, is left out.
        peer.replace(pos, 3, "_OpenSSL");
        auto it = reporter.rates.find(peer);
        if (it == reporter.rates.end() || it->second <= 0)
            continue;
        printf("  %-28s %8.1f MB/s vs %8.1f MB/s  ratio %.2f\n", name.c_str(), rate / 1e6, it->second / 1e6,
               rate / it->second);
        // Only the 1 MiB size goes into the shared table, under the name before _Kv, such as Md5.
        if (name.find("/1048576") != std::string::npos)
            PrintBenchRow(name.substr(0, pos).c_str(), "OpenSSL", rate / 1e6, it->second / 1e6, "MB/s", true);
    }
    benchmark::Shutdown();
    return 0;
}
