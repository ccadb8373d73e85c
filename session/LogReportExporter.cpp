// Device-log and report export, and the two exports behind them.
#include "session/LogReportExporter.h"

#include "Korvantis.h"
#include "codec/TextUtils.h"
#include "core/ExportGuard.h"
#include "core/KvErrors.h"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace {

// Format value of the HTML table; any other value gives the fixed-width text log.
constexpr int kFormatHtml = 1;

// The log's columns: title elements under CMSearchResult, value elements under each
// searchMatchItem, text widths (after the entry-number column) and HTML column widths.
const char* const kLogTitleNames[CLogReportExporter::kLogColumns] = {
    "laLogTime", "laLogMajorType", "laLogMinorType", "laLogChannel", "laLogRemoteUser", "laLogRemoteIP"};
const char* const kLogValueNames[CLogReportExporter::kLogColumns] = {"LogTime",   "MajorType", "MinorType",
                                                                     "ChannelId", "UserName",  "RemoteAddress"};
constexpr std::size_t kNumberWidth = 10;
constexpr std::size_t kTextWidths[CLogReportExporter::kLogColumns] = {30, 25, 25, 20, 35, 30};
constexpr int kLogHtmlWidths[CLogReportExporter::kLogColumns] = {200, 100, 200, 100, 200, 200};
constexpr int kReportHtmlWidth = 200;
constexpr float kRowHeight = 18.0f;

// Every cell: row span 1, class 20, a bottom border of half a point.
constexpr int kCellRowSpan = 1;
constexpr int kCellClass = 20;
constexpr double kCellBorderWidth = 0.5;

// The text of an element looked up under parent, or null when it is missing or has none. The
// pointer lives as long as holder.
const char* ChildText(const CXmlNode& parent, const char* name, CXmlNode* holder)
{
    *holder = parent.GetChildNode(name);
    return holder->GetText(0);
}

// printf's "%-Ns": the text whole, then spaces up to width.
void AppendPadded(std::string& line, std::string_view text, std::size_t width)
{
    line.append(text);
    if (text.size() < width)
        line.append(width - text.size(), ' ');
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view FirstWord(std::string_view text)
{
    std::size_t b = 0;
    while (b < text.size() && IsSpace(text[b]))
        ++b;
    std::size_t e = b;
    while (e < text.size() && !IsSpace(text[e]))
        ++e;
    return text.substr(b, e - b);
}

} // namespace

CLogReportExporter::~CLogReportExporter()
{
    if (m_hTextFile != OSA_INVALID_FILE)
        OSA_CloseFile(m_hTextFile);
}

std::string CLogReportExporter::GetFirstWord(const char* text)
{
    return text != nullptr ? std::string(FirstWord(text)) : std::string();
}

std::vector<std::string> CLogReportExporter::SplitNameList(const char* text)
{
    std::vector<std::string> names;
    if (text == nullptr)
        return names;
    std::string_view rest(text);
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        if (!piece.empty())
            names.emplace_back(FirstWord(piece));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

int CLogReportExporter::WriteLogTextLine(OSA_FILE file, int number, const char* const texts[kLogColumns])
{
    // Grown as needed: a long value is written whole and pushes the columns after it right.
    std::string line;
    line.reserve(256);
    if (number <= 0) {
        AppendPadded(line, " ", kNumberWidth);
    } else {
        char digits[16];
        const auto r = std::to_chars(digits, digits + sizeof digits, number);
        AppendPadded(line, std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)), kNumberWidth);
    }
    for (int i = 0; i < kLogColumns; ++i)
        AppendPadded(line, UTF8ToANSI(texts[i]), kTextWidths[i]);
    line.append("\r\n");
    if (line.size() > static_cast<std::size_t>(INT32_MAX))
        return -1;
    return OSA_WriteFile(file, line.data(), static_cast<int>(line.size()), nullptr) == 0 ? 0 : -1;
}

int CLogReportExporter::WriteLogHtmlRow(const char* const texts[kLogColumns], bool isTitleRow)
{
    if (isTitleRow)
        for (int width : kLogHtmlWidths)
            m_writer.WriteCol(1, width);
    m_writer.BeginRow(kRowHeight);
    for (int i = 0; i < kLogColumns; ++i)
        m_writer.WriteCell(m_tdTag, texts[i]);
    m_writer.EndRow();
    return 0;
}

int CLogReportExporter::WriteReportRow(const std::vector<const char*>& texts, bool isTitleRow)
{
    if (texts.empty())
        return -1;
    if (isTitleRow)
        for (std::size_t i = 0; i < texts.size(); ++i)
            m_writer.WriteCol(1, kReportHtmlWidth);
    m_writer.BeginRow(kRowHeight);
    for (const char* text : texts)
        m_writer.WriteCell(m_tdTag, text);
    m_writer.EndRow();
    return 0;
}

bool CLogReportExporter::CloseTextFile()
{
    const int r = OSA_CloseFile(m_hTextFile);
    m_hTextFile = OSA_INVALID_FILE;
    return r == 0;
}

void CLogReportExporter::DiscardTextFile(const char* outPath)
{
    // Only a file on disk is removed: a device or a pipe named as the output is left alone.
    OSA_FILE_STAT st;
    const bool onDisk = OSA_FileStat(m_hTextFile, &st) == 0 && st.type == OSA_FILE_TYPE_DISK;
    CloseTextFile();
    if (onDisk)
        OSA_DeleteFile(outPath);
    SetSDKLastError(KV_ERROR_WRITE_FILE);
}

int CLogReportExporter::WriteLogHead(const CXmlNode& searchResult, const char* outPath, int format)
{
    m_iFormat = format;
    CXmlNode titles[kLogColumns];
    const char* texts[kLogColumns];
    for (int i = 0; i < kLogColumns; ++i) {
        texts[i] = ChildText(searchResult, kLogTitleNames[i], &titles[i]);
        if (titles[i].IsEmpty()) {
            SetSDKLastError(KV_ERROR_XML_NODE_MISSING);
            return -1;
        }
    }
    if (m_iFormat == kFormatHtml) {
        if (m_writer.Open(outPath) != CExcelHtmlWriter::EXCEL_HTML_OK) {
            SetSDKLastError(KV_ERROR_WRITE_FILE);
            return -1;
        }
        m_tdTag = CExcelHtmlWriter::BuildTdTag(kCellRowSpan, kCellClass,
                                               CExcelHtmlWriter::BuildCellStyle(kCellBorderWidth), "");
        return WriteLogHtmlRow(texts, true);
    }
    m_hTextFile = OSA_OpenFile(outPath, OSA_WRITE | OSA_CREATE | OSA_TRUNCATE, OSA_MODE_WRITE);
    if (m_hTextFile == OSA_INVALID_FILE) {
        SetSDKLastError(KV_ERROR_OPEN_FILE);
        return -1;
    }
    if (WriteLogTextLine(m_hTextFile, 0, texts) != 0) {
        DiscardTextFile(outPath);
        return -1;
    }
    return 0;
}

int CLogReportExporter::WriteReportHead(const CXmlNode& table, const char* outPath)
{
    m_iFormat = kFormatHtml;
    const CXmlNode head = table.GetChildNode("tHead");
    CXmlNode nameList;
    const char* names = ChildText(head, "NameList", &nameList);
    if (names == nullptr || *names == '\0') {
        SetSDKLastError(KV_ERROR_XML_NODE_MISSING);
        return -1;
    }
    m_columnNames = SplitNameList(names);
    if (m_columnNames.empty()) {
        SetSDKLastError(KV_ERROR_XML_NODE_MISSING);
        return -1;
    }
    // Every title element is found before the file exists.
    std::vector<CXmlNode> titles(m_columnNames.size());
    std::vector<const char*> texts(m_columnNames.size());
    for (std::size_t i = 0; i < m_columnNames.size(); ++i) {
        if (!m_columnNames[i].empty())
            texts[i] = ChildText(head, m_columnNames[i].c_str(), &titles[i]);
        if (titles[i].IsEmpty()) {
            SetSDKLastError(KV_ERROR_XML_NODE_MISSING);
            return -1;
        }
    }
    if (m_writer.Open(outPath) != CExcelHtmlWriter::EXCEL_HTML_OK) {
        SetSDKLastError(KV_ERROR_WRITE_FILE);
        return -1;
    }
    m_tdTag = CExcelHtmlWriter::BuildTdTag(kCellRowSpan, kCellClass, CExcelHtmlWriter::BuildCellStyle(kCellBorderWidth),
                                           "");
    return WriteReportRow(texts, true);
}

namespace {

// Parses a text handed in by the host and finds its document element: the element, or the
// empty node with the last error set (22 or 23).
CXmlNode ParseDocument(const char* xmlText, const char* rootName, CXmlNode* doc)
{
    XmlParseOutcome outcome{};
    *doc = CXmlNode::ParseString(xmlText, nullptr, &outcome);
    if (outcome.error != XML_ERROR_NONE) {
        SetSDKLastError(KV_ERROR_XML_PARSE);
        return CXmlNode();
    }
    CXmlNode root = XmlFindRoot(*doc, rootName);
    if (root.IsEmpty())
        SetSDKLastError(KV_ERROR_XML_NODE_MISSING);
    return root;
}

} // namespace

int CLogReportExporter::ExportDeviceLog(const char* xmlText, const char* outPath, int format)
{
    CXmlNode doc;
    const CXmlNode result = ParseDocument(xmlText, "CMSearchResult", &doc);
    if (result.IsEmpty())
        return -1;
    if (WriteLogHead(result, outPath, format) != 0)
        return -1;
    const bool html = m_iFormat == kFormatHtml;

    // The file is finished either way; a failed finish is a write error, unless an earlier
    // failure is already being reported.
    auto finish = [&](int failure) {
        const bool written = html ? m_writer.End() == CExcelHtmlWriter::EXCEL_HTML_OK : CloseTextFile();
        if (failure != 0) {
            SetSDKLastError(failure);
            return -1;
        }
        if (!written) {
            SetSDKLastError(KV_ERROR_WRITE_FILE);
            return -1;
        }
        return 0;
    };

    const CXmlNode matchList = result.GetChildNode("matchList");
    if (matchList.IsEmpty())
        return finish(KV_ERROR_XML_NODE_MISSING);

    // One position walks the entries in document order, each child visited once.
    int position = 0;
    int number = 0;
    for (CXmlNode item = matchList.GetChildNode("searchMatchItem", &position); !item.IsEmpty();
         item = matchList.GetChildNode("searchMatchItem", &position)) {
        CXmlNode cells[kLogColumns];
        const char* texts[kLogColumns];
        for (int i = 0; i < kLogColumns; ++i)
            texts[i] = ChildText(item, kLogValueNames[i], &cells[i]);
        ++number;
        if (html) {
            WriteLogHtmlRow(texts, false);
        } else if (WriteLogTextLine(m_hTextFile, number, texts) != 0) {
            // The lines before this one stay in the file.
            return finish(KV_ERROR_WRITE_FILE);
        }
    }
    return finish(0);
}

int CLogReportExporter::ExportReport(const char* xmlText, const char* outPath, int format)
{
    // A report is always an HTML table, and its rows are written whatever format says.
    (void)format;
    CXmlNode doc;
    const CXmlNode table = ParseDocument(xmlText, "KVTable", &doc);
    if (table.IsEmpty())
        return -1;
    if (WriteReportHead(table, outPath) != 0)
        return -1;

    const CXmlNode body = table.GetChildNode("tBody");
    if (body.IsEmpty()) {
        m_writer.End();
        SetSDKLastError(KV_ERROR_XML_NODE_MISSING);
        return -1;
    }
    std::vector<CXmlNode> cells(m_columnNames.size());
    std::vector<const char*> texts(m_columnNames.size());
    int position = 0;
    for (CXmlNode item = body.GetChildNode("tDataItem", &position); !item.IsEmpty();
         item = body.GetChildNode("tDataItem", &position)) {
        for (std::size_t i = 0; i < m_columnNames.size(); ++i) {
            texts[i] = ChildText(item, m_columnNames[i].c_str(), &cells[i]);
            if (cells[i].IsEmpty()) {
                // The rows so far stay, without the closing lines.
                m_writer.Close();
                SetSDKLastError(KV_ERROR_XML_NODE_MISSING);
                return -1;
            }
        }
        WriteReportRow(texts, false);
    }
    if (m_writer.End() != CExcelHtmlWriter::EXCEL_HTML_OK) {
        SetSDKLastError(KV_ERROR_WRITE_FILE);
        return -1;
    }
    return 0;
}

extern "C" KV_API int KV_ExportDeviceLog(const char* xmlText, const char* outPath, int format)
{
    return KvCallExport([&] {
        if (xmlText == nullptr || outPath == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        CLogReportExporter exporter;
        return exporter.ExportDeviceLog(xmlText, outPath, format);
    });
}

extern "C" KV_API int KV_ExportReport(const char* xmlText, const char* outPath, int format)
{
    return KvCallExport([&] {
        if (xmlText == nullptr || outPath == nullptr) {
            SetSDKLastError(KV_ERROR_PARAMETER);
            return -1;
        }
        CLogReportExporter exporter;
        return exporter.ExportReport(xmlText, outPath, format);
    });
}
