// Request rate of KV_SendHttpSynRequest next to libcurl, both making the same GET requests on
// fresh connections to one local nginx, plain and over TLS, in the same run. Both keep TLS
// sessions and resume them on the next connection (libcurl's default session cache). Prints the
// requests per second of each and the ratio Korvantis / libcurl, and, as context, libcurl
// reusing one connection for every request, which the library's one-connection-per-request
// exchanges never do.
//
// The library prints its progress lines on standard output for every synchronous request;
// the program sends standard output to /dev/null (the writes stay in the measurement) and
// reports on standard error.
#include "Korvantis.h"
#include "bench/BenchRow.h"
#include "common/Peers.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string g_plainUrl, g_tlsUrl;
const std::string kBody(512, 'x'); // a small device answer

size_t Discard(char*, size_t size, size_t n, void* count)
{
    *static_cast<size_t*>(count) += size * n;
    return size * n;
}

void BM_Korvantis(benchmark::State& state, const std::string* url)
{
    std::vector<char> result(KV_HTTP_RESULT_SIZE);
    for (auto _ : state) {
        int h = KV_SendHttpSynRequest(KV_HTTP_GET, url->c_str(), nullptr, nullptr, 5000, result.data());
        if (h < 0 || result[0] != '2') {
            state.SkipWithError("request failed");
            break;
        }
        KV_StopHttpRequest(h);
    }
    state.SetItemsProcessed(state.iterations());
}

void RunCurl(benchmark::State& state, const std::string* url, bool fresh)
{
    CURL* c = curl_easy_init();
    size_t got = 0;
    curl_easy_setopt(c, CURLOPT_URL, url->c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
    // Fresh: the library's conditions, a new connection per request (TLS sessions resumed
    // from libcurl's default session cache); else one connection kept for every request.
    // The peer is verified against the trust store either way.
    if (fresh) {
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_CAINFO, getenv("SSL_CERT_FILE"));
    for (auto _ : state) {
        got = 0;
        if (curl_easy_perform(c) != CURLE_OK || got != kBody.size()) {
            state.SkipWithError("request failed");
            break;
        }
    }
    curl_easy_cleanup(c);
    state.SetItemsProcessed(state.iterations());
}

void BM_Curl(benchmark::State& state, const std::string* url) { RunCurl(state, url, true); }
void BM_CurlReuse(benchmark::State& state, const std::string* url) { RunCurl(state, url, false); }

// Collects the requests per second of every run; the ratio table uses the medians.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> rates;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && !r.error_occurred)
                rates[r.run_name.function_name].push_back(it->second);
        }
    }
    double Median(const std::string& name)
    {
        std::vector<double> v = rates[name];
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

} // namespace

int main(int argc, char** argv)
{
    kvpeers::NginxPeer plain, tls;
    kvpeers::TestPki pki;
    if (!pki.Create(plain.Dir() + "/pki")) {
        std::fprintf(stderr, "cannot create the test certificates\n");
        return 1;
    }
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    for (kvpeers::NginxPeer* p : {&plain, &tls})
        p->WriteFile("www/answer.xml", kBody);
    kvpeers::NginxPeer::Tls cert{pki.serverCert, pki.serverKey};
    if (!plain.Start("location / { }") || !tls.Start("location / { }", &cert)) {
        std::fprintf(stderr, "nginx did not start: %s%s\n", plain.Error().c_str(), tls.Error().c_str());
        return 1;
    }
    g_plainUrl = plain.Url("/answer.xml");
    g_tlsUrl = tls.Url("/answer.xml");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    KV_InitLib(nullptr);

    // Rounds alternate the two clients, so that a noisy moment of the machine hits both.
    const int plainN = 2000, tlsN = 400, rounds = 7;
    for (int i = 0; i < rounds; ++i) {
        benchmark::RegisterBenchmark("korvantis_plain", BM_Korvantis, &g_plainUrl)->Iterations(plainN)->UseRealTime();
        benchmark::RegisterBenchmark("curl_plain", BM_Curl, &g_plainUrl)->Iterations(plainN)->UseRealTime();
        benchmark::RegisterBenchmark("curlreuse_plain", BM_CurlReuse, &g_plainUrl)->Iterations(plainN)->UseRealTime();
    }
    for (int i = 0; i < rounds; ++i) {
        benchmark::RegisterBenchmark("korvantis_tls", BM_Korvantis, &g_tlsUrl)->Iterations(tlsN)->UseRealTime();
        benchmark::RegisterBenchmark("curl_tls", BM_Curl, &g_tlsUrl)->Iterations(tlsN)->UseRealTime();
        benchmark::RegisterBenchmark("curlreuse_tls", BM_CurlReuse, &g_tlsUrl)->Iterations(tlsN)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    std::fflush(stdout);
    const int savedStdout = dup(STDOUT_FILENO); // for the table rows at the end
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        dup2(devnull, STDOUT_FILENO);
        close(devnull);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    if (savedStdout >= 0) {
        dup2(savedStdout, STDOUT_FILENO);
        close(savedStdout);
    }

    std::fprintf(stderr, "\nrequests per second (median of %d alternating rounds)\n", rounds);
    for (const char* kind : {"plain", "tls"}) {
        double kv = reporter.Median(std::string("korvantis_") + kind);
        double cu = reporter.Median(std::string("curl_") + kind);
        double re = reporter.Median(std::string("curlreuse_") + kind);
        std::fprintf(stderr, "%-6s korvantis %9.0f  libcurl, fresh connections %9.0f  ratio %.3f\n", kind, kv, cu,
                     cu > 0 ? kv / cu : 0.0);
        std::fprintf(stderr, "%-6s context: libcurl reusing one connection %9.0f  ratio %.3f\n", kind, re,
                     re > 0 ? kv / re : 0.0);
        PrintBenchRow(std::strcmp(kind, "tls") == 0 ? "HTTPS requests" : "HTTP requests", "libcurl, fresh connections",
                      kv, cu, "requests/s", true);
    }
    KV_FiniLib();
    curl_global_cleanup();
    return 0;
}
