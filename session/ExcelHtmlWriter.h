// CExcelHtmlWriter: an HTML file that spreadsheet programs open as a worksheet. A fixed head
// (style sheet and workbook settings), then one table whose column definitions, rows and cells
// the caller adds one call at a time, then the closing lines.
//
// Calling order: Open; for the first row one WriteCol per column and then the row; each row
// BeginRow, one WriteCell per cell, EndRow; finally End, or Close to abandon the file as it
// stands. Written through the standard library's buffered file streams; numbers are formatted
// in the classic locale whatever the process's locale is.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The head template, from "<head>" to "</head>" and its line feed (no zero byte in it).
extern const char kExcelHtmlHead[];
extern const std::size_t kExcelHtmlHeadLength;

class CExcelHtmlWriter {
public:
    // Results of Open and End.
    enum {
        EXCEL_HTML_OK = 0,
        EXCEL_HTML_OPEN_FAILED = 1,  // Open: the file cannot be created or emptied
        EXCEL_HTML_NO_FILE = 4,      // End: no file is open
        EXCEL_HTML_WRITE_FAILED = 5, // End: a write, the final flush or the close failed
    };

    CExcelHtmlWriter() = default;
    CExcelHtmlWriter(const CExcelHtmlWriter&) = delete;
    CExcelHtmlWriter& operator=(const CExcelHtmlWriter&) = delete;
    // Abandons a file still open, like Close.
    ~CExcelHtmlWriter() { Close(); }

    // Creates (or empties) path and writes the html start tag, the head, the body start tag and
    // the table start tag. A file still open is closed first. EXCEL_HTML_OK or
    // EXCEL_HTML_OPEN_FAILED (then no file is held).
    int Open(const char* path);
    // Writes the head template, nothing more.
    static void WriteHead(std::FILE* stream);

    // The writing operations do nothing when no file is open. Errors are remembered by the
    // stream and reported by End.
    void WriteCol(int span, int width);
    void BeginRow(float height);
    // The td tag text as it stands, then text with & < > " ' replaced by their entities.
    void WriteCell(const std::string& tdTag, const char* text);
    void EndRow();

    // Writes the closing lines and closes the file: EXCEL_HTML_OK, EXCEL_HTML_NO_FILE, or
    // EXCEL_HTML_WRITE_FAILED when any write, the final flush or the close failed (the file
    // is closed either way).
    int End();
    // Closes the file without writing anything; nothing when no file is open.
    void Close();

    bool IsOpen() const { return m_pFile != nullptr; }

    // "  <td rowspan=R class=xlC  style='S' E>\n".
    static std::string BuildTdTag(int rowSpan, int classNumber, const std::string& styleText,
                                  const std::string& extraText);
    // "border-bottom:W" "pt solid black;border-top:none;", W in the stream's default form.
    static std::string BuildCellStyle(double borderWidth);

private:
    void Put(const char* text, std::size_t n) { std::fwrite(text, 1, n, m_pFile); }
    void PutEscaped(const char* text);

    std::FILE* m_pFile = nullptr;
};
