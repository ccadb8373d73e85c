// Download and upload throughput of the library next to curl on the same local nginx, in one
// run: a 1 GB download (KV_StartDownload to /dev/null and into a file, curl -o /dev/null and
// curl -o into a file in the same folder) and a 1 GiB upload (KV_Upload, curl -T, both DAV
// PUT). Prints MB/s of each, the ratios, and the resident memory of this process (the library
// runs in it) sampled during the uploads. Encrypted uploads of the same file, which hold the
// encrypted content in memory, are timed after them with their own memory figures.
//
//   bench_transfer [download MB] [upload MB] [rounds]
//
// Each round alternates which side runs first. Our clock stops when the downloaded file is
// closed (KV_StopDownload has returned), as curl's does when it exits. The library's upload
// waits about one second for an early refusal before the body: that fixed wait is timed on its
// own (an upload of one byte) and reported on its own line; the upload rate beside curl's
// leaves it out.
#include "Korvantis.h"
#include "bench/BenchRow.h"
#include "common/Peers.h"
#include "common/ProcStats.h"
#include "core/Timeouts.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double TimeShell(const std::string& command)
{
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        return -1;
    return Seconds(t0);
}

double TimeDownload(const std::string& url, const std::string& file)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int h = KV_StartDownload(url.c_str(), nullptr, file.c_str(), nullptr);
    if (h < 0)
        return -1;
    int state = 0, percent = 0;
    while (KV_GetDownloadStatus(h, &state, &percent) == 0 && state == 0 && percent < 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    KV_StopDownload(h); // closes the file
    const double s = Seconds(t0);
    return state == 0 ? s : -1;
}

// The highest resident memory seen while it runs, sampled every 5 ms.
class RssSampler {
public:
    RssSampler()
        : m_thread([this] {
              while (!m_stop.load()) {
                  m_peak.store(std::max(m_peak.load(), kvproc::ResidentKiB()));
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    long Stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_peak.load();
    }
    ~RssSampler() { Stop(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_peak{0};
    std::thread m_thread;
};

double TimeUpload(const std::string& url, const std::string& file)
{
    const auto t0 = std::chrono::steady_clock::now();
    if (KV_Upload(url.c_str(), nullptr, file.c_str(), nullptr, 0) != 0)
        return -1;
    return Seconds(t0);
}

} // namespace

int main(int argc, char** argv)
{
    const long long downMb = argc > 1 ? std::atoll(argv[1]) : 1000;
    const long long upMb = argc > 2 ? std::atoll(argv[2]) : 1024;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    KV_InitLib(KV_LIB_DIR);

    kvpeers::NginxPeer nginx;
    mkdir((nginx.Dir() + "/www").c_str(), 0755);
    mkdir((nginx.Dir() + "/www/up").c_str(), 0755);
    const std::string big = nginx.Dir() + "/www/big.bin";
    const std::string upFile = nginx.Dir() + "/upload.bin";
    const std::string tinyFile = nginx.Dir() + "/tiny.bin";
    if (FILE* t = std::fopen(tinyFile.c_str(), "wb")) {
        std::fputc('x', t);
        std::fclose(t);
    }
    {
        // The served file has real blocks (a sparse one would flatter the reads).
        std::string chunk(1 << 20, '\0');
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 131 + 7);
        FILE* f = std::fopen(big.c_str(), "wb");
        FILE* g = std::fopen(upFile.c_str(), "wb");
        for (long long i = 0; f && i < downMb; ++i)
            std::fwrite(chunk.data(), 1, chunk.size(), f);
        for (long long i = 0; g && i < upMb; ++i)
            std::fwrite(chunk.data(), 1, chunk.size(), g);
        if (f)
            std::fclose(f);
        if (g)
            std::fclose(g);
    }
    if (!nginx.Start("location / { }\n location /up/ { dav_methods PUT; client_max_body_size 0; }")) {
        std::fprintf(stderr, "nginx: %s\n", nginx.Error().c_str());
        return 1;
    }
    const std::string url = nginx.Url("/big.bin");
    const std::string out = nginx.Dir() + "/got.bin";
    // The library cannot name /dev/null itself (a download needs a name with an extension):
    // a link with one points there.
    const std::string nullLink = nginx.Dir() + "/null.bin";
    symlink("/dev/null", nullLink.c_str());
    std::vector<double> lib, libNull, curlNull, curlFile, libUp, curlUp, wait;
    for (int r = 0; r < rounds; ++r) {
        const bool oursFirst = r % 2 == 0;
        auto pair = [&](auto ours, auto theirs) {
            if (oursFirst) {
                ours();
                theirs();
            } else {
                theirs();
                ours();
            }
        };
        pair([&] { libNull.push_back(TimeDownload(url, nullLink)); },
             [&] { curlNull.push_back(TimeShell("curl -s -o /dev/null " + url)); });
        pair(
            [&] {
                lib.push_back(TimeDownload(url, out));
                unlink(out.c_str());
            },
            [&] {
                curlFile.push_back(TimeShell("curl -s -o " + out + " " + url));
                unlink(out.c_str());
            });
    }
    const long rssIdle = kvproc::ResidentKiB();
    long rssUploadPeak = 0;
    for (int r = 0; r < rounds; ++r) {
        wait.push_back(TimeUpload(nginx.Url("/up/tiny.bin"), tinyFile));
        auto ours = [&] {
            RssSampler sampler;
            libUp.push_back(TimeUpload(nginx.Url("/up/a.bin"), upFile));
            rssUploadPeak = std::max(rssUploadPeak, sampler.Stop());
            unlink((nginx.Dir() + "/www/up/a.bin").c_str());
        };
        auto theirs = [&] {
            curlUp.push_back(TimeShell("curl -s -o /dev/null -T " + upFile + " " + nginx.Url("/up/c.bin")));
            unlink((nginx.Dir() + "/www/up/c.bin").c_str());
        };
        if (r % 2 == 0) {
            ours();
            theirs();
        } else {
            theirs();
            ours();
        }
    }
    // Encrypted uploads keep the whole encrypted content in memory, as their head announces its
    // size: timed with their own memory, no peer does the same.
    const std::string secret = "?security=1&iv=000102030405060708090a0b0c0d0e0f&key=00112233445566778899aabbccddeeff";
    std::vector<double> encUp;
    long rssEncPeak = 0;
    const long rssEncIdle = kvproc::ResidentKiB();
    for (int r = 0; r < rounds; ++r) {
        RssSampler sampler;
        encUp.push_back(TimeUpload(nginx.Url("/up/e.bin") + secret, upFile));
        rssEncPeak = std::max(rssEncPeak, sampler.Stop());
        unlink((nginx.Dir() + "/www/up/e.bin").c_str());
    }
    const double mbDown = static_cast<double>(downMb) * 1.048576;
    const double mbUp = static_cast<double>(upMb) * 1.048576;
    auto rate = [](double mb, double s) { return s > 0 ? mb / s : 0.0; };
    const double dLibNull = rate(mbDown, Median(libNull));
    const double dLib = rate(mbDown, Median(lib)), dNull = rate(mbDown, Median(curlNull)),
                 dFile = rate(mbDown, Median(curlFile));
    const double earlyWait = Median(wait);
    std::vector<double> libUpBody;
    for (double t : libUp)
        libUpBody.push_back(t > earlyWait ? t - earlyWait : t);
    const double uLib = rate(mbUp, Median(libUp)), uBody = rate(mbUp, Median(libUpBody)),
                 uCurl = rate(mbUp, Median(curlUp));
    std::printf("download %lld MiB, median of %d rounds, each round alternating which side goes first\n", downMb,
                rounds);
    std::printf("  KV_StartDownload /dev/null  %8.1f MB/s\n", dLibNull);
    std::printf("  curl -o /dev/null           %8.1f MB/s   ratio %.2f\n", dNull, dNull > 0 ? dLibNull / dNull : 0);
    std::printf("  KV_StartDownload to a file  %8.1f MB/s\n", dLib);
    std::printf("  curl -o a file              %8.1f MB/s   ratio %.2f\n", dFile, dFile > 0 ? dLib / dFile : 0);
    std::printf("  ratio of each round's pair: /dev/null %s, a file %s\n", RoundRatios(curlNull, libNull).c_str(),
                RoundRatios(curlFile, lib).c_str());
    std::printf("upload %lld MiB into a file on the server, median of %d rounds\n", upMb, rounds);
    std::printf("  early-answer wait (an upload of 1 byte) %6.3f s\n", earlyWait);
    std::printf("  KV_Upload, whole call       %8.1f MB/s\n", uLib);
    std::printf("  KV_Upload without the wait  %8.1f MB/s\n", uBody);
    std::printf("  curl -T                     %8.1f MB/s   ratio %.2f (whole call %.2f)\n", uCurl,
                uCurl > 0 ? uBody / uCurl : 0, uCurl > 0 ? uLib / uCurl : 0);
    std::printf("  ratio of each round's pair without the wait: %s\n", RoundRatios(curlUp, libUpBody).c_str());
    PrintBenchRow("download to /dev/null", "curl -o /dev/null", dLibNull, dNull, "MB/s", true);
    PrintBenchRow("download to a file", "curl -o", dLib, dFile, "MB/s", true);
    PrintBenchRow("upload (without the early wait)", "curl -T", uBody, uCurl, "MB/s", true);
    std::printf("resident memory: %ld KiB idle before the uploads, %ld KiB at the most during them (+%ld KiB)\n",
                rssIdle, rssUploadPeak, rssUploadPeak - rssIdle);
    std::vector<double> encBody;
    for (double t : encUp)
        encBody.push_back(t > earlyWait ? t - earlyWait : t);
    std::printf("encrypted upload %lld MiB (content encrypted in memory before the head), median of %d rounds\n", upMb,
                rounds);
    std::printf("  KV_Upload without the wait  %8.1f MB/s (whole call %.1f MB/s)\n", rate(mbUp, Median(encBody)),
                rate(mbUp, Median(encUp)));
    std::printf("  resident memory: %ld KiB before, %ld KiB at the most during them (+%ld KiB)\n", rssEncIdle,
                rssEncPeak, rssEncPeak - rssEncIdle);
    KV_FiniLib();
    return 0;
}
