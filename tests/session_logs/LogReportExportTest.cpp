// Device-log and report export: documents built by xml.etree, text logs compared with Python's
// printf-style formatting of the same values, HTML cells read back by html.parser.
#include "Korvantis.h"
#include "LogTestSupport.h"
#include "core/KvErrors.h"
#include "session/LogReportExporter.h"

#include <sys/sysmacros.h>

#include <string>

using namespace logtest;

namespace {

constexpr const char* kClosing = "</table>\n</body>\n</html>\n";

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

size_t Count(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        ++n;
    return n;
}

int Export(const char* kind, const std::string& xml, const std::string& out, int format)
{
    SetSDKLastError(0);
    return std::string(kind) == "log" ? KV_ExportDeviceLog(xml.c_str(), out.c_str(), format)
                                      : KV_ExportReport(xml.c_str(), out.c_str(), format);
}

struct LogCase {
    const char* name;
    int result;
    int error;
    bool fileWritten; // false: no file may exist afterwards
};

const LogCase kLogCases[] = {
    {"basic", 0, 0, true},
    {"missing", 0, 0, true},     // missing and empty values: empty columns
    {"empty", 0, 0, true},       // no entries: the title row or line alone
    {"many", 0, 0, true},        // numbering past 9
    {"long", 0, 0, true},        // texts wider than their column push the rest right
    {"escapes", 0, 0, true},     // markup characters and UTF-8
    {"interleaved", 0, 0, true}, // other elements between entries, names in other letter cases
    {"nodecl", 0, 0, true},      // the document element found without a declaration
    {"nomatchlist", -1, KV_ERROR_XML_NODE_MISSING, true},
    {"notitle", -1, KV_ERROR_XML_NODE_MISSING, false},
    {"noroot", -1, KV_ERROR_XML_NODE_MISSING, false},
};

} // namespace

// Every log case in both file forms (format 0 and 2 are text, 1 is HTML).
TEST(DeviceLogExport, Cases)
{
    for (const LogCase& c : kLogCases) {
        for (int format : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(format));
            TempFolder dir;
            ASSERT_TRUE(MakeCase("log", c.name, dir.Path()));
            const std::string out = dir / "out";
            EXPECT_EQ(Export("log", ReadText(dir / "doc.xml"), out, format), c.result);
            if (c.result != 0) {
                EXPECT_EQ(KV_GetLastError(), c.error);
            }
            if (!c.fileWritten) {
                EXPECT_FALSE(Exists(out));
                continue;
            }
            const std::string file = ReadText(out);
            if (format != 1) {
                EXPECT_EQ(file, ReadText(dir / "expect.txt"));
                continue;
            }
            EXPECT_EQ(CheckCells("check-html", dir.Path(), out), "");
            EXPECT_TRUE(EndsWith(file, kClosing));
            EXPECT_EQ(Count(file, " <col width=200 style='mso-width-source:userset;mso-width-alt:6400'>\n"), 4u);
            EXPECT_EQ(Count(file, " <col width=100 style='mso-width-source:userset;mso-width-alt:3200'>\n"), 2u);
        }
    }
}

// The fixed columns as the host's readers expect them.
TEST(DeviceLogExport, TextColumns)
{
    TempFolder dir;
    ASSERT_TRUE(MakeCase("log", "many", dir.Path()));
    ASSERT_EQ(Export("log", ReadText(dir / "doc.xml"), dir / "out", 0), 0);
    const std::string file = ReadText(dir / "out");
    EXPECT_EQ(file.substr(0, 40), std::string(10, ' ') + "Time" + std::string(26, ' '));
    const size_t seventh = file.find("\r\n7 ");
    ASSERT_NE(seventh, std::string::npos);
    EXPECT_EQ(file.substr(seventh + 2, 10), "7" + std::string(9, ' '));

    TempFolder m;
    ASSERT_TRUE(MakeCase("log", "missing", m.Path()));
    ASSERT_EQ(Export("log", ReadText(m / "doc.xml"), m / "out", 0), 0);
    const std::string text = ReadText(m / "out");
    const size_t line1 = text.find("\r\n") + 2;
    // The first entry has no ChannelId: its channel column is 20 spaces.
    EXPECT_EQ(text.substr(line1 + 10 + 30 + 25 + 25, 20), std::string(20, ' '));
}

TEST(DeviceLogExport, ArgumentAndFileErrors)
{
    TempFolder dir;
    const std::string ok = "<?xml version=\"1.0\"?><CMSearchResult/>";
    SetSDKLastError(0);
    EXPECT_EQ(KV_ExportDeviceLog(nullptr, (dir / "a").c_str(), 0), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_PARAMETER);
    SetSDKLastError(0);
    EXPECT_EQ(KV_ExportReport(ok.c_str(), nullptr, 1), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_PARAMETER);

    struct Case {
        const char* kind;
        const char* xml;
        int format;
        int error;
    } cases[] = {
        {"log", "<CMSearchResult><a></CMSearchResult>", 0, KV_ERROR_XML_PARSE},
        {"log", "", 1, KV_ERROR_XML_NODE_MISSING}, // an empty text parses to nothing
        {"report", "<KVTable><tHead></KVTable>", 1, KV_ERROR_XML_PARSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(Export(c.kind, c.xml, dir / "p", c.format), -1);
        EXPECT_EQ(KV_GetLastError(), c.error);
        EXPECT_FALSE(Exists(dir / "p"));
    }

    // A folder that does not exist: text 10, HTML 11.
    TempFolder docs;
    ASSERT_TRUE(MakeCase("log", "basic", docs.Path()));
    const std::string xml = ReadText(docs / "doc.xml");
    EXPECT_EQ(Export("log", xml, dir / "none/out", 0), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_OPEN_FILE);
    EXPECT_EQ(Export("log", xml, dir / "none/out", 1), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_WRITE_FILE);
    TempFolder rep;
    ASSERT_TRUE(MakeCase("report", "basic", rep.Path()));
    EXPECT_EQ(Export("report", ReadText(rep / "doc.xml"), dir / "none/out", 1), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_WRITE_FILE);
}

// Write failures are failures: a title line that cannot be written removes the file; a later
// line keeps the lines before it; an HTML file whose flush or close fails is not a success.
TEST(DeviceLogExport, WriteErrors)
{
    TempFolder docs;
    ASSERT_TRUE(MakeCase("log", "many", docs.Path()));
    const std::string xml = ReadText(docs / "doc.xml");
    const std::string expect = ReadText(docs / "expect.txt");
    const size_t titleLine = expect.find("\r\n") + 2;
    const size_t threeLines = [&] {
        size_t p = titleLine;
        for (int i = 0; i < 3; ++i)
            p = expect.find("\r\n", p) + 2;
        return p;
    }();

    struct Case {
        int format;
        rlim_t limit;
        bool fileRemains;
        size_t keptBytes; // text files: what stays
    } cases[] = {
        {0, 0, false, 0},                  // title line refused: removed
        {0, titleLine, true, titleLine},   // first entry refused: the title line stays
        {2, threeLines, true, threeLines}, // fourth entry refused: three entries stay
        {1, 0, true, 0},                   // HTML refused from the start
        {1, 9000, true, 0},                // HTML refused in the middle
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " limit " + std::to_string(c.limit));
        TempFolder dir;
        const std::string out = dir / "out";
        const LimitedRun r = RunWithFileSizeLimit(c.limit, [&] {
            const int result = KV_ExportDeviceLog(xml.c_str(), out.c_str(), c.format);
            return LimitedRun{result, KV_GetLastError()};
        });
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, KV_ERROR_WRITE_FILE);
        EXPECT_EQ(Exists(out), c.fileRemains);
        if (c.format != 1 && c.fileRemains) {
            EXPECT_EQ(ReadText(out), expect.substr(0, c.keptBytes));
        }
    }

    // A full device: the HTML file fails at its flush; the report too.
    if (!Exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(Export("log", xml, "/dev/full", 1), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_WRITE_FILE);
    TempFolder rep;
    ASSERT_TRUE(MakeCase("report", "basic", rep.Path()));
    EXPECT_EQ(Export("report", ReadText(rep / "doc.xml"), "/dev/full", 1), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_WRITE_FILE);
}

// A text log aimed at a device that refuses writes: the call fails and the device node, which
// is not a file of the export's own, is left in place.
TEST(DeviceLogExport, FullDeviceIsNotRemoved)
{
    TempFolder dir;
    const std::string node = dir / "full";
    // A private node of the full device, so that a fault here cannot remove the system's.
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot create a device node here";
    TempFolder docs;
    ASSERT_TRUE(MakeCase("log", "basic", docs.Path()));
    EXPECT_EQ(Export("log", ReadText(docs / "doc.xml"), node, 0), -1);
    EXPECT_EQ(KV_GetLastError(), KV_ERROR_WRITE_FILE);
    EXPECT_TRUE(Exists(node));
}

// The rows are walked once from one position: a large log comes out whole and in order.
TEST(DeviceLogExport, LargeLogInOrder)
{
    constexpr int kEntries = 50000;
    std::string xml = "<?xml version=\"1.0\"?><CMSearchResult><laLogTime/><laLogMajorType/><laLogMinorType/>"
                      "<laLogChannel/><laLogRemoteUser/><laLogRemoteIP/><matchList>";
    for (int i = 1; i <= kEntries; ++i)
        xml += "<searchMatchItem><LogTime>t" + std::to_string(i) + "</LogTime></searchMatchItem><other/>";
    xml += "</matchList></CMSearchResult>";
    TempFolder dir;
    ASSERT_EQ(Export("log", xml, dir / "out.html", 1), 0);
    const std::string html = ReadText(dir / "out.html");
    EXPECT_EQ(Count(html, " <tr "), static_cast<size_t>(kEntries) + 1);
    size_t at = 0;
    for (int i : {1, 2, 3, kEntries / 2, kEntries}) {
        const size_t p = html.find(">\nt" + std::to_string(i) + "</td>", at);
        ASSERT_NE(p, std::string::npos) << i;
        at = p;
    }
    ASSERT_EQ(Export("log", xml, dir / "out.txt", 0), 0);
    const std::string text = ReadText(dir / "out.txt");
    EXPECT_EQ(Count(text, "\r\n"), static_cast<size_t>(kEntries) + 1);
    EXPECT_NE(text.find("\r\n50000     t50000 "), std::string::npos);
}

namespace {

enum class ReportFile { None, Closed, Open };

struct ReportCase {
    const char* name;
    int format;
    int result;
    int error;
    ReportFile file;
};

const ReportCase kReportCases[] = {
    {"basic", 1, 0, 0, ReportFile::Closed}, // "a, b,,c": three columns
    {"basic", 0, 0, 0, ReportFile::Closed}, // rows written whatever the format
    {"basic", 7, 0, 0, ReportFile::Closed},
    {"twoword", 1, 0, 0, ReportFile::Closed}, // a name of two words: its first word
    {"escapes", 1, 0, 0, ReportFile::Closed},
    {"norows", 1, 0, 0, ReportFile::Closed},
    {"blankname", 1, -1, KV_ERROR_XML_NODE_MISSING, ReportFile::None}, // "a, ,x": an empty name
    {"nonamelist", 1, -1, KV_ERROR_XML_NODE_MISSING, ReportFile::None},
    {"emptynamelist", 1, -1, KV_ERROR_XML_NODE_MISSING, ReportFile::None},
    {"notitle", 1, -1, KV_ERROR_XML_NODE_MISSING, ReportFile::None},
    {"notbody", 1, -1, KV_ERROR_XML_NODE_MISSING, ReportFile::Closed},
    {"missingcell", 1, -1, KV_ERROR_XML_NODE_MISSING, ReportFile::Open}, // first row lacks b
    {"missingcell", 0, -1, KV_ERROR_XML_NODE_MISSING, ReportFile::Open},
};

} // namespace

TEST(ReportExport, Cases)
{
    for (const ReportCase& c : kReportCases) {
        SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(c.format));
        TempFolder dir;
        ASSERT_TRUE(MakeCase("report", c.name, dir.Path()));
        const std::string out = dir / "out.html";
        EXPECT_EQ(Export("report", ReadText(dir / "doc.xml"), out, c.format), c.result);
        if (c.result != 0) {
            EXPECT_EQ(KV_GetLastError(), c.error);
        }
        if (c.file == ReportFile::None) {
            EXPECT_FALSE(Exists(out));
            continue;
        }
        const std::string file = ReadText(out);
        EXPECT_EQ(CheckCells("check-html", dir.Path(), out), "");
        EXPECT_EQ(EndsWith(file, kClosing), c.file == ReportFile::Closed);
        EXPECT_EQ(file.rfind("<html ", 0), 0u);
    }
}

TEST(ReportExport, NameList)
{
    struct Case {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {"a, b,,c", {"a", "b", "c"}},
        {" , x", {"", "x"}},
        {"Name extra,\tValue\r\n", {"Name", "Value"}},
        {",,a,", {"a"}},
        {",,", {}},
        {"single", {"single"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLogReportExporter::SplitNameList(c.text), c.names) << c.text;
    EXPECT_EQ(CLogReportExporter::GetFirstWord(" \t\n\v\f\rword rest"), "word");
    EXPECT_EQ(CLogReportExporter::GetFirstWord(" \t "), "");
    EXPECT_EQ(CLogReportExporter::GetFirstWord(""), "");
}
