// Exports on several threads at once share nothing but the last error: each file comes out as
// the same export on one thread writes it.
#include "Korvantis.h"
#include "LogTestSupport.h"

#include <string>
#include <thread>
#include <vector>

using namespace logtest;

TEST(LogExportThreads, ConcurrentExportsAgree)
{
    std::string xml = "<?xml version=\"1.0\"?><CMSearchResult><laLogTime>T</laLogTime><laLogMajorType/>"
                      "<laLogMinorType/><laLogChannel/><laLogRemoteUser/><laLogRemoteIP/><matchList>";
    for (int i = 0; i < 2000; ++i)
        xml += "<searchMatchItem><LogTime>t" + std::to_string(i) +
               "</LogTime><UserName>a&amp;b</UserName>"
               "</searchMatchItem>";
    xml += "</matchList></CMSearchResult>";
    std::string report =
        "<?xml version=\"1.0\"?><KVTable><tHead><NameList>a,b</NameList><a>A</a><b>B</b></tHead><tBody>";
    for (int i = 0; i < 500; ++i)
        report += "<tDataItem><a>" + std::to_string(i) + "</a><b>x&lt;y</b></tDataItem>";
    report += "</tBody></KVTable>";

    TempFolder dir;
    ASSERT_EQ(KV_ExportDeviceLog(xml.c_str(), (dir / "ref.txt").c_str(), 0), 0);
    ASSERT_EQ(KV_ExportDeviceLog(xml.c_str(), (dir / "ref.html").c_str(), 1), 0);
    ASSERT_EQ(KV_ExportReport(report.c_str(), (dir / "ref.report").c_str(), 1), 0);

    constexpr int kThreads = 4;
    std::vector<int> results(kThreads * 3, -2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string n = std::to_string(t);
            results[3 * t] = KV_ExportDeviceLog(xml.c_str(), (dir / (n + ".txt")).c_str(), 0);
            results[3 * t + 1] = KV_ExportDeviceLog(xml.c_str(), (dir / (n + ".html")).c_str(), 1);
            results[3 * t + 2] = KV_ExportReport(report.c_str(), (dir / (n + ".report")).c_str(), 1);
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::string n = std::to_string(t);
        EXPECT_EQ(results[3 * t], 0);
        EXPECT_EQ(results[3 * t + 1], 0);
        EXPECT_EQ(results[3 * t + 2], 0);
        EXPECT_EQ(ReadText(dir / (n + ".txt")), ReadText(dir / "ref.txt")) << t;
        EXPECT_EQ(ReadText(dir / (n + ".html")), ReadText(dir / "ref.html")) << t;
        EXPECT_EQ(ReadText(dir / (n + ".report")), ReadText(dir / "ref.report")) << t;
    }
}
