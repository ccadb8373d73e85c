// The spreadsheet HTML writer: the exact texts of its pieces, the file's frame, escaping, the
// classic locale and write failures.
#include "LogTestSupport.h"
#include "session/ExcelHtmlWriter.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <locale>

using namespace logtest;

namespace {

// Writes with the given calls into a fresh file and returns what lies between the table start
// tag and the closing lines.
template <class Body>
std::string TableBody(Body body)
{
    TempFolder dir;
    CExcelHtmlWriter w;
    EXPECT_EQ(w.Open((dir / "t.html").c_str()), CExcelHtmlWriter::EXCEL_HTML_OK);
    body(w);
    EXPECT_EQ(w.End(), CExcelHtmlWriter::EXCEL_HTML_OK);
    const std::string file = ReadText(dir / "t.html");
    const std::string table = "width:972pt'>\n";
    const size_t from = file.find(table) + table.size();
    const size_t to = file.rfind("</table>\n");
    return file.substr(from, to - from);
}

// A decimal comma and digit grouping, as a host's locale may have them.
struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

} // namespace

TEST(ExcelHtmlWriter, Pieces)
{
    struct Case {
        const char* what;
        std::function<void(CExcelHtmlWriter&)> call;
        const char* text;
    } cases[] = {
        {"col 1", [](CExcelHtmlWriter& w) { w.WriteCol(1, 200); },
         " <col width=200 style='mso-width-source:userset;mso-width-alt:6400'>\n"},
        {"col 0", [](CExcelHtmlWriter& w) { w.WriteCol(0, 100); },
         " <col width=100 style='mso-width-source:userset;mso-width-alt:3200'>\n"},
        {"col 3", [](CExcelHtmlWriter& w) { w.WriteCol(3, 100); },
         " <col width=100 span=3 style='mso-width-source:userset;mso-width-alt:3200'>\n"},
        {"row", [](CExcelHtmlWriter& w) { w.BeginRow(18); },
         " <tr style='mso-height-source:userset;height:18.00pt'>\n"},
        {"row 12.345", [](CExcelHtmlWriter& w) { w.BeginRow(12.345f); },
         " <tr style='mso-height-source:userset;height:12.35pt'>\n"},
        {"end row", [](CExcelHtmlWriter& w) { w.EndRow(); }, " </tr>\n"},
        {"cell", [](CExcelHtmlWriter& w) { w.WriteCell("<td>", "abc"); }, "<td>abc</td>\n"},
        {"no text", [](CExcelHtmlWriter& w) { w.WriteCell("<td>", nullptr); }, "<td></td>\n"},
        {"escaped", [](CExcelHtmlWriter& w) { w.WriteCell("<td>", "a<b&c>\"d\"'e'"); },
         "<td>a&lt;b&amp;c&gt;&quot;d&quot;&#39;e&#39;</td>\n"},
        {"plain bytes", [](CExcelHtmlWriter& w) { w.WriteCell("<td>", "Zo\xc3\xab \xff;#"); },
         "<td>Zo\xc3\xab \xff;#</td>\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TableBody(c.call), c.text) << c.what;

    const std::string tag = CExcelHtmlWriter::BuildTdTag(1, 20, CExcelHtmlWriter::BuildCellStyle(0.5), "");
    EXPECT_EQ(tag, "  <td rowspan=1 class=xl20  style='border-bottom:0.5pt solid black;border-top:none;' >\n");
    EXPECT_EQ(TableBody([&](CExcelHtmlWriter& w) { w.WriteCell(tag, "abc"); }), tag + "abc</td>\n");
    EXPECT_EQ(CExcelHtmlWriter::BuildCellStyle(2), "border-bottom:2pt solid black;border-top:none;");
    EXPECT_EQ(CExcelHtmlWriter::BuildTdTag(3, 24, "s", "x=1"), "  <td rowspan=3 class=xl24  style='s' x=1>\n");
}

TEST(ExcelHtmlWriter, FileFrame)
{
    const std::string head(kExcelHtmlHead, kExcelHtmlHeadLength);
    EXPECT_EQ(head.size(), 7335u);
    EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 324);
    EXPECT_EQ(head.find('\0'), std::string::npos);
    EXPECT_EQ(head.rfind("<head>\n", 0), 0u);
    EXPECT_TRUE(head.size() >= 8 && head.compare(head.size() - 8, 8, "</head>\n") == 0);
    // The two Chinese names in GBK bytes: the font family and the normal style's name.
    EXPECT_NE(head.find("font-family:\xCB\xCE\xCC\xE5;"), std::string::npos);
    EXPECT_NE(head.find("mso-style-name:\xB3\xA3\xB9\xE6;"), std::string::npos);
    for (const char* sheet : {"Sheet1", "Sheet2", "Sheet3"})
        EXPECT_NE(head.find(std::string("<x:Name>") + sheet + "</x:Name>"), std::string::npos) << sheet;
    for (int n = 24; n <= 39; ++n)
        EXPECT_NE(head.find("\n.xl" + std::to_string(n) + "\n"), std::string::npos) << n;

    TempFolder dir;
    CExcelHtmlWriter w;
    ASSERT_EQ(w.Open((dir / "f.html").c_str()), CExcelHtmlWriter::EXCEL_HTML_OK);
    ASSERT_EQ(w.End(), CExcelHtmlWriter::EXCEL_HTML_OK);
    const std::string file = ReadText(dir / "f.html");
    const std::string expect = std::string("<html xmlns:v=\"urn:schemas-microsoft-com:vml\"\n"
                                           "xmlns:o=\"urn:schemas-microsoft-com:office:office\"\n"
                                           "xmlns:x=\"urn:schemas-microsoft-com:office:excel\"\n"
                                           "xmlns=\"http://www.w3.org/TR/REC-html40\">\n") +
                               head + "\n\n<body link=blue vlink=purple>\n\n" +
                               "<table x:str border=0 cellpadding=0 cellspacing=0 width=1296 "
                               "style='border-collapse:collapse;table-layout:fixed;width:972pt'>\n"
                               "</table>\n</body>\n</html>\n";
    EXPECT_EQ(file, expect);

    // Opening again empties the file.
    ASSERT_EQ(w.Open((dir / "f.html").c_str()), CExcelHtmlWriter::EXCEL_HTML_OK);
    w.Close();
    EXPECT_EQ(ReadText(dir / "f.html"), expect.substr(0, expect.size() - std::strlen("</table>\n</body>\n</html>\n")));
}

TEST(ExcelHtmlWriter, WithoutFile)
{
    TempFolder dir;
    CExcelHtmlWriter w;
    EXPECT_EQ(w.Open((dir / "no/such/t.html").c_str()), CExcelHtmlWriter::EXCEL_HTML_OPEN_FAILED);
    EXPECT_FALSE(w.IsOpen());
    w.WriteCol(1, 1);
    w.BeginRow(1);
    w.WriteCell("x", "y");
    w.EndRow();
    w.Close();
    EXPECT_EQ(w.End(), CExcelHtmlWriter::EXCEL_HTML_NO_FILE);
    EXPECT_EQ(w.Open(nullptr), CExcelHtmlWriter::EXCEL_HTML_OPEN_FAILED);
}

// Write failures show at End: a full device, and a file that may not grow.
TEST(ExcelHtmlWriter, WriteFailures)
{
    if (Exists("/dev/full")) {
        CExcelHtmlWriter w;
        ASSERT_EQ(w.Open("/dev/full"), CExcelHtmlWriter::EXCEL_HTML_OK);
        w.BeginRow(18);
        EXPECT_EQ(w.End(), CExcelHtmlWriter::EXCEL_HTML_WRITE_FAILED);
        EXPECT_FALSE(w.IsOpen());
    }
    TempFolder dir;
    const std::string path = dir / "t.html";
    for (rlim_t limit : {rlim_t{0}, rlim_t{100}, rlim_t{7400}}) {
        const LimitedRun r = RunWithFileSizeLimit(limit, [&] {
            CExcelHtmlWriter w;
            const int open = w.Open(path.c_str());
            return LimitedRun{open, w.End()};
        });
        EXPECT_EQ(r.result, CExcelHtmlWriter::EXCEL_HTML_OK) << limit;
        EXPECT_EQ(r.error, CExcelHtmlWriter::EXCEL_HTML_WRITE_FAILED) << limit;
    }
}

// Numbers are written the same whatever locale the host has set, for C++ streams and for the
// C library alike.
TEST(ExcelHtmlWriter, ClassicLocale)
{
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    TempFolder locales;
    bool cLocale = false;
    // A real locale with a decimal comma for the C library, when one can be made here.
    if (RunShell("localedef -i de_DE -f UTF-8 " + ShellQuote(locales / "de_DE.UTF-8"))) {
        setenv("LOCPATH", locales.Path().c_str(), 1);
        cLocale = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    if (cLocale) {
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.2f", 1.5);
        EXPECT_STREQ(probe, "1,50"); // the locale is in effect
    }

    EXPECT_EQ(CExcelHtmlWriter::BuildCellStyle(0.5), "border-bottom:0.5pt solid black;border-top:none;");
    EXPECT_EQ(CExcelHtmlWriter::BuildTdTag(1000, 20, "", ""), "  <td rowspan=1000 class=xl20  style='' >\n");
    EXPECT_EQ(TableBody([](CExcelHtmlWriter& w) {
                  w.WriteCol(2, 2000);
                  w.BeginRow(18.5f);
              }),
              " <col width=2000 span=2 style='mso-width-source:userset;mso-width-alt:64000'>\n"
              " <tr style='mso-height-source:userset;height:18.50pt'>\n");

    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    std::locale::global(before);
    if (!cLocale)
        GTEST_SKIP() << "checked with a C++ locale only: localedef could not make de_DE.UTF-8";
}
