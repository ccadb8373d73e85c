// The HTML tables as a spreadsheet program reads them: LibreOffice opens each exported file
// with its HTML import and converts it to CSV, whose cells must be the document's values.
#include "Korvantis.h"
#include "LogTestSupport.h"

#include <string>
#include <vector>

using namespace logtest;

TEST(SpreadsheetImport, CellsSurviveTheRoundTrip)
{
    if (!RunShell("command -v soffice"))
        GTEST_SKIP() << "soffice (libreoffice-calc-nogui) is not installed";
    struct Case {
        const char* kind;
        const char* name;
        int format;
    } cases[] = {
        {"log", "basic", 1},    {"log", "missing", 1},  {"log", "escapes", 1},
        {"report", "basic", 1}, {"report", "basic", 0}, {"report", "escapes", 1},
    };
    TempFolder dir;
    std::string files;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string caseDir = dir / std::to_string(i);
        mkdir(caseDir.c_str(), 0755);
        ASSERT_TRUE(MakeCase(c.kind, c.name, caseDir));
        const std::string xml = ReadText(caseDir + "/doc.xml");
        const std::string html = dir / ("t" + std::to_string(i) + ".html");
        const int rc = std::string(c.kind) == "log" ? KV_ExportDeviceLog(xml.c_str(), html.c_str(), c.format)
                                                    : KV_ExportReport(xml.c_str(), html.c_str(), c.format);
        ASSERT_EQ(rc, 0) << c.kind << " " << c.name;
        files += " " + ShellQuote(html);
    }
    // One run converts every file (UTF-8, comma, double quotes). soffice exits with 0 even
    // when it converted nothing, so each CSV file itself is the answer.
    RunShell("soffice --headless --norestore --nolockcheck -env:UserInstallation=file://" + dir.Path() +
                 "/profile --infilter=" + ShellQuote("HTML (StarCalc)") + " --convert-to " +
                 ShellQuote("csv:Text - txt - csv (StarCalc):44,34,76,1") + " --outdir " + ShellQuote(dir / "csv") +
                 files,
             dir / "soffice.log");
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].kind) + " " + cases[i].name + " format " + std::to_string(cases[i].format));
        const std::string csv = dir / ("csv/t" + std::to_string(i) + ".csv");
        ASSERT_TRUE(Exists(csv)) << "LibreOffice wrote no CSV: " << ReadText(dir / "soffice.log");
        EXPECT_EQ(CheckCells("check-csv", dir / std::to_string(i), csv), "") << ReadText(csv);
    }
}
