// Parse throughput of CXmlNode::ParseString next to pugixml and libxml2 on the same bytes, in
// the same run: a generated 50000-entry device log (about 12 MB), a 1.9 KB device answer and a
// 200 KB configuration answer full of attributes and entities. Each iteration parses the text
// into a tree and releases the tree. Every benchmark runs 5 rounds unless the command line says
// otherwise (--benchmark_repetitions); the ratios printed at the end compare the medians.
// Pin it to one core for figures that mean something: taskset -c N bench_xml
#include "xml/XmlNode.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <pugixml.hpp>

#include <cstdio>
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
                    "<responseStatus>true</responseStatus>\n<numOfMatches>" + std::to_string(entries) +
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
    static const char* names[] = {"Gate &amp; Yard", "Hall &lt;north&gt;", "Dock &quot;B&quot;",
                                  "Lobby", "Store &apos;7&apos;"};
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

void Korvantis(benchmark::State& state)
{
    const std::string& text = Doc(int(state.range(0)));
    for (auto _ : state) {
        XmlParseOutcome outcome{};
        CXmlNode doc = CXmlNode::ParseString(text.c_str(), nullptr, &outcome);
        if (outcome.error != 0 || doc.IsEmpty())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc.Record());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void Pugixml(benchmark::State& state)
{
    const std::string& text = Doc(int(state.range(0)));
    for (auto _ : state) {
        pugi::xml_document doc;
        if (!doc.load_buffer(text.data(), text.size()))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc.first_child());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void Libxml2(benchmark::State& state)
{
    const std::string& text = Doc(int(state.range(0)));
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), "doc.xml", nullptr, XML_PARSE_NONET);
        if (!doc)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK(Korvantis)->DenseRange(0, kDocumentCount - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Pugixml)->DenseRange(0, kDocumentCount - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Libxml2)->DenseRange(0, kDocumentCount - 1)->Unit(benchmark::kMicrosecond);

// Console output plus the ratios of this parser's MB/s to the others', per document: of the
// medians when the benchmarks ran in rounds, else of the single runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end())
                continue;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") {
                    m_rate[r.run_name.str()] = it->second.value;
                    m_rounds = r.repetitions;
                }
            } else if (r.repetitions <= 1) {
                m_rate[r.run_name.str()] = it->second.value;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const char* docs[] = {"device log", "device answer", "config answer"};
        if (m_rounds > 1)
            std::printf("medians of %lld rounds\n", static_cast<long long>(m_rounds));
        for (int d = 0; d < kDocumentCount; ++d) {
            std::string arg = "/" + std::to_string(d);
            double k = m_rate["Korvantis" + arg], p = m_rate["Pugixml" + arg], l = m_rate["Libxml2" + arg];
            if (k <= 0 || p <= 0 || l <= 0)
                continue;
            std::printf("%s (%zu bytes): ParseString %.0f MB/s, pugixml %.0f MB/s, libxml2 %.0f MB/s; "
                        "ratio to pugixml %.2f, to libxml2 %.2f\n",
                        docs[d], Doc(d).size(), k / 1e6, p / 1e6, l / 1e6, k / p, k / l);
        }
    }

private:
    std::map<std::string, double> m_rate;
    int64_t m_rounds = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    // 5 rounds with their aggregates by default; options given on the command line come later
    // and win.
    std::vector<char*> args(argv, argv + argc);
    char rounds[] = "--benchmark_repetitions=5";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {rounds, aggregates});
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    xmlCleanupParser();
    return 0;
}
