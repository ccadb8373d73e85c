// The HTML tables as a spreadsheet program reads them: LibreOffice opens each exported file
// with its HTML import and converts it to CSV, whose cells must be the document's values.
#include "Korvantis.h"
#include "LogTestSupport.h"

#include <string>

using namespace logtest;

namespace {

bool HaveSoffice() { return RunShell("command -v soffice"); }

// Converts html to dir/<name>.csv (UTF-8, comma, double quotes); the path, or "" on failure.
// soffice exits with 0 even when it converted nothing, so the file itself is the answer.
std::string ToCsv(const std::string& html, const std::string& dir)
{
    const std::string line = "soffice --headless --norestore --nolockcheck -env:UserInstallation=file://" + dir +
                             "/profile --infilter=" + ShellQuote("HTML (StarCalc)") + " --convert-to " +
                             ShellQuote("csv:Text - txt - csv (StarCalc):44,34,76,1") + " --outdir " +
                             ShellQuote(dir + "/csv") + " " + ShellQuote(html);
    RunShell(line, dir + "/soffice.log");
    const std::string base = html.substr(html.rfind('/') + 1);
    const std::string csv = dir + "/csv/" + base.substr(0, base.rfind('.')) + ".csv";
    return Exists(csv) ? csv : "";
}

} // namespace

TEST(SpreadsheetImport, CellsSurviveTheRoundTrip)
{
    if (!HaveSoffice())
        GTEST_SKIP() << "soffice (libreoffice-calc-nogui) is not installed";
    struct Case {
        const char* kind;
        const char* name;
        int format;
    } cases[] = {
        {"log", "basic", 1},  {"log", "missing", 1},  {"log", "escapes", 1},
        {"report", "basic", 1}, {"report", "basic", 0}, {"report", "escapes", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.name + " format " + std::to_string(c.format));
        TempFolder dir;
        ASSERT_TRUE(MakeCase(c.kind, c.name, dir.Path()));
        const std::string xml = ReadText(dir / "doc.xml");
        const std::string html = dir / "table.html";
        const int rc = std::string(c.kind) == "log" ? KV_ExportDeviceLog(xml.c_str(), html.c_str(), c.format)
                                                    : KV_ExportReport(xml.c_str(), html.c_str(), c.format);
        ASSERT_EQ(rc, 0);
        const std::string csv = ToCsv(html, dir.Path());
        ASSERT_NE(csv, "") << "LibreOffice wrote no CSV: " << ReadText(dir / "soffice.log");
        EXPECT_EQ(CheckCells("check-csv", dir.Path(), csv), "") << ReadText(csv);
    }
}
