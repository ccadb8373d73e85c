// Parse throughput of CXmlNode::ParseString next to pugixml (default options) and libxml2 on
// the same bytes, in the same run: a generated 50000-entry device log (about 12 MB), a 1.9 KB
// device answer and a 200 KB configuration answer full of attributes and entities. Each
// iteration parses the text into a tree and releases the tree. The benchmarks run in rounds
// (5 unless --rounds=N says otherwise, at least 3); within a round the three parsers run one
// after the other on each document, so each round gives one ratio measured under the same load.
// The summary at the end prints, per document, the median MB/s of each parser and the ratio of
// ours to each peer: the median and range of the rounds' ratios.
// Each benchmark also reports its page faults per iteration ("faults"): the parsers are then
// seen to parse and free from memory the C library already holds (0 for the two answers).
// Pin it to one core for figures that mean something: taskset -c N bench_xml
// The log's trees take tens of MB, and how much of that the C library keeps between parses,
// already mapped, depends on what the run allocated before: compare the log's ratios of runs of
// the same parsers only (a run with --benchmark_filter='Korvantis|Pugixml' differs from one of
// all three).
#include "bench/BenchRow.h"
#include "xml/XmlNode.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <pugixml.hpp>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string DeviceLog(int entries)
{
    static const char* major[] = {"Operation", "Alarm", "Exception", "Information"};
    static const char* minor[] = {"Remote: Get Parameters", "Motion Detection Started", "Network Disconnected",
                                  "Local: Playback", "Remote: Login"};
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CMSearchResult version=\"2.0\">\n"
                    "<searchID>C8A9F5B2-0000-0001-8B7E-1A2B3C4D5E6F</searchID>\n"
                    "<responseStatus>true</responseStatus>\n<numOfMatches>" +
                    std::to_string(entries) +
                    "</numOfMatches>\n<laLogTime>Time</laLogTime>\n<laLogMajorType>Major Type</laLogMajorType>\n"
                    "<laLogMinorType>Minor Type</laLogMinorType>\n<laLogChannel>Channel</laLogChannel>\n"
                    "<laLogRemoteUser>User</laLogRemoteUser>\n<laLogRemoteIP>Remote Address</laLogRemoteIP>\n"
                    "<matchList>\n";
    char item[512];
    for (int i = 0; i < entries; ++i) {
        std::snprintf(item, sizeof item,
                      "<searchMatchItem><LogTime>2026-%02d-%02dT%02d:%02d:%02d</LogTime>"
                      "<MajorType>%s</MajorType><MinorType>%s</MinorType><ChannelId>%d</ChannelId>"
                      "<UserName>%s</UserName><RemoteAddress>10.1.%d.%d</RemoteAddress></searchMatchItem>\n",
                      1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, major[i % 4], minor[i % 5], 1 + i % 32,
                      i % 3 ? "admin" : "op &amp; guest", i % 256, (i * 13) % 256);
        s += item;
    }
    s += "</matchList>\n</CMSearchResult>\n";
    return s;
}

std::string DeviceAnswer()
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<DeviceInfo version=\"2.0\" xmlns=\"http://www.example.com/ver20/XMLSchema\">\n"
                    "<deviceName>Entrance Camera &amp; Gate</deviceName>\n<deviceID>88</deviceID>\n"
                    "<deviceDescription>IPCamera</deviceDescription>\n<deviceLocation>hangar</deviceLocation>\n"
                    "<systemContact>operator</systemContact>\n<model>KV-2CD2347G2-LU</model>\n"
                    "<serialNumber>KV-2CD2347G2-LU20261226AAWRJ12345678</serialNumber>\n"
                    "<macAddress>a4:14:37:12:34:56</macAddress>\n<firmwareVersion>V5.7.3</firmwareVersion>\n"
                    "<firmwareReleasedDate>build 221121</firmwareReleasedDate>\n"
                    "<encoderVersion>V7.3</encoderVersion>\n<encoderReleasedDate>build 221109</encoderReleasedDate>\n"
                    "<bootVersion>V1.3.4</bootVersion>\n<bootReleasedDate>100316</bootReleasedDate>\n"
                    "<hardwareVersion>0x0</hardwareVersion>\n<deviceType>IPCamera</deviceType>\n"
                    "<telecontrolID>88</telecontrolID>\n<supportBeep>true</supportBeep>\n"
                    "<supportVideoLoss>false</supportVideoLoss>\n<firmwareVersionInfo>B-R-G5-0</firmwareVersionInfo>\n";
    int i = 0;
    while (s.size() < 1900) {
        ++i;
        s += "<Channel id=\"" + std::to_string(i) + "\"><name>Camera " + std::to_string(i) +
             "</name><enabled>true</enabled><!-- spare --></Channel>\n";
    }
    s += "</DeviceInfo>\n";
    return s;
}

// A device's configuration answer: channels with streams, overlays, motion regions and
// schedules, nearly everything in attributes, texts and attribute values with entities.
std::string ConfigAnswer(size_t size)
{
    static const char* names[] = {"Gate &amp; Yard", "Hall &lt;north&gt;", "Dock &quot;B&quot;", "Lobby",
                                  "Store &apos;7&apos;"};
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<DeviceConfig version=\"2.0\" xmlns=\"http://www.example.com/ver20/XMLSchema\" "
                    "generated=\"2026-12-29T10:00:00Z\">\n";
    char item[2048];
    for (int i = 1; s.size() < size; ++i) {
        std::snprintf(item, sizeof item,
                      "<Channel id=\"%d\" name=\"%s %d\" enabled=\"%s\" type='video' input=\"%d\">\n"
                      "  <Stream id=\"%d01\" kind=\"main\" codec=\"H.265\" width=\"2560\" height=\"1440\" "
                      "fps=\"25\" bitrate=\"6144\" rc=\"vbr\" gop=\"50\" profile=\"main\"/>\n"
                      "  <Stream id=\"%d02\" kind=\"sub\" codec=\"H.264\" width=\"640\" height=\"360\" "
                      "fps=\"15\" bitrate=\"512\" rc=\"cbr\" gop=\"30\" profile=\"baseline\"/>\n"
                      "  <Osd show=\"true\" x=\"16\" y=\"16\" color=\"#FFFFFF\" "
                      "text=\"Cam %d &#x2014; &quot;%s&quot;\">Channel %d &amp; time</Osd>\n"
                      "  <Motion sensitivity=\"%d\" grid=\"22x18\" mask=\"ffff00000000ffff0000ffff\" "
                      "region=\"0,0;640,0;640,360;0,360\"/>\n"
                      "  <Schedule day=\"Mon-Fri\" from=\"07:00\" to=\"19:30\" action=\"record &amp; notify\"/>\n"
                      "  <Schedule day=\"Sat,Sun\" from=\"00:00\" to=\"24:00\" action=\"record\"/>\n"
                      "  <Privacy enabled=\"false\" area=\"&lt;none&gt;\"/>\n"
                      "</Channel>\n",
                      i, names[i % 5], i, i % 7 ? "true" : "false", i, i, i, i, names[(i + 2) % 5], i, 20 + i % 80);
        s += item;
    }
    s += "</DeviceConfig>\n";
    return s;
}

enum Document { kDeviceLog = 0, kDeviceAnswer = 1, kConfigAnswer = 2, kDocumentCount = 3 };

const std::string& Doc(int which)
{
    static const std::string log = DeviceLog(50000);
    static const std::string answer = DeviceAnswer();
    static const std::string config = ConfigAnswer(200 * 1024);
    return which == kDeviceLog ? log : which == kDeviceAnswer ? answer : config;
}

const char* const kDocNames[kDocumentCount] = {"log", "answer", "config"};
const char* const kDocTitles[kDocumentCount] = {"device log", "device answer", "config answer"};

long MinorFaults()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Page faults per iteration: memory that the C library hands back to the system after a parse
// and maps again for the next one costs both parsers alike, but only where it happens.
void CountFaults(benchmark::State& state, long before)
{
    if (state.iterations() > 0)
        state.counters["faults"] = double(MinorFaults() - before) / double(state.iterations());
}

void Korvantis(benchmark::State& state, int which)
{
    const std::string& text = Doc(which);
    const long faults = MinorFaults();
    for (auto _ : state) {
        XmlParseOutcome outcome{};
        CXmlNode doc = CXmlNode::ParseString(text.c_str(), nullptr, &outcome);
        if (outcome.error != 0 || doc.IsEmpty())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc.Record());
    }
    CountFaults(state, faults);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void Pugixml(benchmark::State& state, int which)
{
    const std::string& text = Doc(which);
    const long faults = MinorFaults();
    for (auto _ : state) {
        pugi::xml_document doc;
        if (!doc.load_buffer(text.data(), text.size()))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc.first_child());
    }
    CountFaults(state, faults);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void Libxml2(benchmark::State& state, int which)
{
    const std::string& text = Doc(which);
    const long faults = MinorFaults();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), "doc.xml", nullptr, XML_PARSE_NONET);
        if (!doc)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    CountFaults(state, faults);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

enum Parser { kOurs = 0, kPugixml = 1, kLibxml2 = 2, kParserCount = 3 };
const char* const kParserNames[kParserCount] = {"Korvantis", "Pugixml", "Libxml2"};

// Benchmarks named "<parser>/<document>/round:<n>", registered round by round.
void RegisterRounds(int rounds)
{
    using Body = void (*)(benchmark::State&, int);
    const Body bodies[kParserCount] = {Korvantis, Pugixml, Libxml2};
    for (int round = 1; round <= rounds; ++round) {
        for (int d = 0; d < kDocumentCount; ++d) {
            for (int p = 0; p < kParserCount; ++p) {
                const std::string name = std::string(kParserNames[p]) + "/" + kDocNames[d] +
                                         "/round:" + std::to_string(round);
                benchmark::RegisterBenchmark(name.c_str(), bodies[p], d)->Unit(benchmark::kMicrosecond);
            }
        }
    }
}

// Console output, then per document the median MB/s of each parser and the ratios of ours to
// the peers over the rounds.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(int rounds) : m_rounds(rounds) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end() || r.error_occurred)
                continue;
            // "<parser>/<document>/round:<n>"
            const std::string name = r.run_name.str();
            const size_t slash = name.find('/');
            const size_t round = name.rfind("/round:");
            if (slash == std::string::npos || round == std::string::npos || round <= slash)
                continue;
            const std::string key = name.substr(0, round);
            const size_t n = size_t(std::atoi(name.c_str() + round + 7));
            std::vector<double>& rates = m_rate[key];
            if (rates.size() < n)
                rates.resize(n, 0);
            if (n > 0)
                rates[n - 1] = it->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%d rounds; MB/s are medians, ratios are ours to the peer: median (lowest-highest) of the "
                    "rounds\n",
                    m_rounds);
        std::printf("%-14s %10s %12s %14s %12s %14s %9s\n", "document", "bytes", "ours MB/s", "pugixml MB/s", "ratio",
                    "libxml2 MB/s", "ratio");
        for (int d = 0; d < kDocumentCount; ++d) {
            const std::vector<double>& k = Rates(kOurs, d);
            const std::vector<double>& p = Rates(kPugixml, d);
            const std::vector<double>& l = Rates(kLibxml2, d);
            if (k.empty())
                continue;
            std::printf("%-14s %10zu %12.0f %14.0f %12s %14.0f %9s\n", kDocTitles[d], Doc(d).size(), Median(k) / 1e6,
                        Median(p) / 1e6, RoundRatios(k, p).c_str(), Median(l) / 1e6, RoundRatios(k, l).c_str());
            if (!p.empty())
                PrintBenchRow((std::string("XML, ") + kDocTitles[d]).c_str(), "pugixml", Median(k) / 1e6,
                              Median(p) / 1e6, "MB/s", true);
        }
    }

private:
    const std::vector<double>& Rates(int parser, int doc)
    {
        return m_rate[std::string(kParserNames[parser]) + "/" + kDocNames[doc]];
    }
    std::map<std::string, std::vector<double>> m_rate;
    int m_rounds;
};

// Says whether the process runs on one CPU only, as the figures need.
void ReportPinning()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    if (CPU_COUNT(&set) == 1) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                std::printf("pinned to CPU %d\n", cpu);
    } else {
        std::printf("not pinned (%d CPUs): for steady figures run it as taskset -c N bench_xml\n", CPU_COUNT(&set));
    }
}

} // namespace

int main(int argc, char** argv)
{
    // --rounds=N is ours; every other option goes to Google Benchmark (--benchmark_filter
    // selects by "<parser>/<document>/round:<n>").
    int rounds = 5;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(3, std::atoi(argv[i] + 9));
        else
            args.push_back(argv[i]);
    }
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    ReportPinning();
    RegisterRounds(rounds);
    RatioReporter reporter(rounds);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    xmlCleanupParser();
    return 0;
}
