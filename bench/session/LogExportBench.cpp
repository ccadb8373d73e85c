// Device-log export of large search results, a timed run per case: each case runs in a child
// process of its own so that its peak memory is its own. Prints the wall time of the parse
// alone and of the whole export, and the peak resident memory before and after the export.
//
//   bench_log_export [entries ...]       (default: 25000 50000 100000)
#include "Korvantis.h"
#include "xml/XmlNode.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds the search result in memory, with values that vary by entry and an escaped ampersand in
// each, so the parser has an entity to decode every time.
std::string SearchResult(int entries)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CMSearchResult version=\"2.0\">"
                      "<laLogTime>Time</laLogTime><laLogMajorType>Major type</laLogMajorType>"
                      "<laLogMinorType>Minor type</laLogMinorType><laLogChannel>Channel</laLogChannel>"
                      "<laLogRemoteUser>User</laLogRemoteUser><laLogRemoteIP>Remote address</laLogRemoteIP>"
                      "<matchList>";
    xml.reserve(static_cast<size_t>(entries) * 300 + 1024);
    for (int i = 0; i < entries; ++i) {
        const std::string n = std::to_string(i);
        xml += "<searchMatchItem><logDescriptor><LogTime>2026-12-29T10:" + std::to_string(i % 60) +
               ":00Z</LogTime><MajorType>Operation</MajorType><MinorType>Remote login &amp; check</MinorType>"
               "<ChannelId>" +
               std::to_string(i % 16 + 1) + "</ChannelId><UserName>admin" + n + "</UserName><RemoteAddress>192.168.1." +
               std::to_string(i % 250) + "</RemoteAddress></logDescriptor></searchMatchItem>\n";
    }
    xml += "</matchList></CMSearchResult>\n";
    // The entries' values sit directly in each searchMatchItem.
    std::string flat;
    flat.reserve(xml.size());
    // Copies the text without the logDescriptor tags, whose lengths are 15 and 16 characters. What
    // stood between them is kept and ends up directly under searchMatchItem.
    for (size_t p = 0; p < xml.size();) {
        if (xml.compare(p, 15, "<logDescriptor>") == 0) {
            p += 15;
        } else if (xml.compare(p, 16, "</logDescriptor>") == 0) {
            p += 16;
        } else {
            flat += xml[p++];
        }
    }
    return flat;
}

// Linux reports ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed,
// so a second case in the same process would inherit the peak of the first.
double MaxRssMiB()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Crosses the pipe as raw bytes from the child to the parent, so it must stay plain data without
// pointers or strings.
struct Figures {
    int rc;
    double parseMs;
    double exportMs;
    double rssBefore;
    double rssAfter;
    long long bytes;
};

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

Figures RunCase(int entries, int format, const std::string& out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, 0, 0, 0, 0, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string xml = SearchResult(entries);
        Figures f{};
        auto t0 = std::chrono::steady_clock::now();
        {
            // The inner scope destroys the tree before t1 is taken, so parse ms includes freeing
            // it. The peak before the export therefore already holds the text and one parsed tree,
            // and a rise afterwards is what the export needed beyond that.
            CXmlNode doc = CXmlNode::ParseString(xml.c_str());
        }
        auto t1 = std::chrono::steady_clock::now();
        f.parseMs = Ms(t0, t1);
        f.rssBefore = MaxRssMiB();
        t0 = std::chrono::steady_clock::now();
        f.rc = KV_ExportDeviceLog(xml.c_str(), out.c_str(), format);
        t1 = std::chrono::steady_clock::now();
        f.exportMs = Ms(t0, t1);
        f.rssAfter = MaxRssMiB();
        // The output size is read after the clock has stopped, so it adds nothing to export ms.
        FILE* file = std::fopen(out.c_str(), "rb");
        if (file) {
            std::fseek(file, 0, SEEK_END);
            f.bytes = std::ftell(file);
            std::fclose(file);
        }
        // The log must be gone before main ends, because rmdir removes only an empty directory.
        std::remove(out.c_str());
        (void)!write(fds[1], &f, sizeof f);
        // Leaves without flushing stdio: the child has a copy of rows the parent may still have
        // buffered, and a normal exit would print them twice.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies before writing gives end of file here
    // instead of an endless wait. The short read then turns into rc -1.
    close(fds[1]);
    Figures f{-1, 0, 0, 0, 0, 0};
    if (read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f))
        f.rc = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {25000, 50000, 100000};
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/kvlogbench.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::printf("%-8s %8s %10s %10s %10s %12s %12s %10s\n", "form", "entries", "parse ms", "export ms", "MB out",
                "peak before", "peak after", "ns/entry");
    for (int format : {0, 1}) {
        for (int n : sizes) {
            const Figures f = RunCase(n, format, std::string(dir) + (format == 1 ? "/log.html" : "/log.txt"));
            if (f.rc != 0) {
                std::printf("export of %d entries failed\n", n);
                continue;
            }
            // Output size is in units of 1e6 bytes, peaks are in MiB. An export of 100 ms for
            // 25000 entries is 100 * 1e6 / 25000 = 4000 ns per entry.
            std::printf("%-8s %8d %10.1f %10.1f %10.1f %9.1f MiB %9.1f MiB %10.0f\n", format == 1 ? "html" : "text", n,
                        f.parseMs, f.exportMs, static_cast<double>(f.bytes) / 1e6, f.rssBefore, f.rssAfter,
                        f.exportMs * 1e6 / n);
        }
    }
    rmdir(dir);
    return 0;
}
