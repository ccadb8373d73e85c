#include "session/ExcelHtmlWriter.h"

#include <charconv>
#include <cstring>
#include <locale>
#include <sstream>

namespace {

const char kHtmlStart[] = "<html xmlns:v=\"urn:schemas-microsoft-com:vml\"\n"
                          "xmlns:o=\"urn:schemas-microsoft-com:office:office\"\n"
                          "xmlns:x=\"urn:schemas-microsoft-com:office:excel\"\n"
                          "xmlns=\"http://www.w3.org/TR/REC-html40\">\n";
const char kBodyStart[] = "\n\n<body link=blue vlink=purple>\n\n";
const char kTableStart[] = "<table x:str border=0 cellpadding=0 cellspacing=0 width=1296 "
                           "style='border-collapse:collapse;table-layout:fixed;width:972pt'>\n";
const char kClosing[] = "</table>\n</body>\n</html>\n";

template <std::size_t N>
constexpr std::size_t Len(const char (&)[N])
{
    return N - 1;
}

} // namespace

int CExcelHtmlWriter::Open(const char* path)
{
    Close();
    if (path == nullptr)
        return EXCEL_HTML_OPEN_FAILED;
    m_pFile = std::fopen(path, "w+e");
    if (m_pFile == nullptr)
        return EXCEL_HTML_OPEN_FAILED;
    Put(kHtmlStart, Len(kHtmlStart));
    WriteHead(m_pFile);
    Put(kBodyStart, Len(kBodyStart));
    Put(kTableStart, Len(kTableStart));
    return EXCEL_HTML_OK;
}

void CExcelHtmlWriter::WriteHead(std::FILE* stream)
{
    if (stream != nullptr)
        std::fwrite(kExcelHtmlHead, 1, kExcelHtmlHeadLength, stream);
}

void CExcelHtmlWriter::WriteCol(int span, int width)
{
    if (m_pFile == nullptr)
        return;
    // Integers only: printf's %d is the same in every locale.
    const long long alt = static_cast<long long>(width) * 32;
    if (span < 2)
        std::fprintf(m_pFile, " <col width=%d style='mso-width-source:userset;mso-width-alt:%lld'>\n", width, alt);
    else
        std::fprintf(m_pFile, " <col width=%d span=%d style='mso-width-source:userset;mso-width-alt:%lld'>\n", width,
                     span, alt);
}

void CExcelHtmlWriter::BeginRow(float height)
{
    if (m_pFile == nullptr)
        return;
    // "%.2f" with a '.' whatever LC_NUMERIC says.
    char number[64];
    const auto r = std::to_chars(number, number + sizeof number, height, std::chars_format::fixed, 2);
    const std::size_t n = r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - number) : 0;
    static const char kHead[] = " <tr style='mso-height-source:userset;height:";
    static const char kTail[] = "pt'>\n";
    Put(kHead, Len(kHead));
    Put(number, n);
    Put(kTail, Len(kTail));
}

void CExcelHtmlWriter::WriteCell(const std::string& tdTag, const char* text)
{
    if (m_pFile == nullptr)
        return;
    Put(tdTag.data(), tdTag.size());
    if (text != nullptr)
        PutEscaped(text);
    static const char kEnd[] = "</td>\n";
    Put(kEnd, Len(kEnd));
}

// Runs of plain bytes go out whole; the five markup characters as their entities, so that a
// cell's text is always the cell's content and never markup.
void CExcelHtmlWriter::PutEscaped(const char* text)
{
    const char* run = text;
    for (const char* p = text;; ++p) {
        const char* entity;
        switch (*p) {
        case '\0': Put(run, static_cast<std::size_t>(p - run)); return;
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: continue;
        }
        Put(run, static_cast<std::size_t>(p - run));
        Put(entity, std::strlen(entity));
        run = p + 1;
    }
}

void CExcelHtmlWriter::EndRow()
{
    if (m_pFile == nullptr)
        return;
    static const char kEnd[] = " </tr>\n";
    Put(kEnd, Len(kEnd));
}

int CExcelHtmlWriter::End()
{
    if (m_pFile == nullptr)
        return EXCEL_HTML_NO_FILE;
    Put(kClosing, Len(kClosing));
    // The stream remembers any failed write; the flush and the close report the rest (a full
    // disk often shows only there).
    const bool failed = std::fflush(m_pFile) != 0 || std::ferror(m_pFile) != 0;
    const bool closeFailed = std::fclose(m_pFile) != 0;
    m_pFile = nullptr;
    return failed || closeFailed ? EXCEL_HTML_WRITE_FAILED : EXCEL_HTML_OK;
}

void CExcelHtmlWriter::Close()
{
    if (m_pFile == nullptr)
        return;
    std::fclose(m_pFile);
    m_pFile = nullptr;
}

std::string CExcelHtmlWriter::BuildTdTag(int rowSpan, int classNumber, const std::string& styleText,
                                         const std::string& extraText)
{
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << "  <td rowspan=" << rowSpan << " class=xl" << classNumber << "  style='" << styleText << "' " << extraText
      << ">\n";
    return s.str();
}

std::string CExcelHtmlWriter::BuildCellStyle(double borderWidth)
{
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << "border-bottom:" << borderWidth << "pt solid black;border-top:none;";
    return s.str();
}
