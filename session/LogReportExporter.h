// CLogReportExporter: turns a device log search result into a fixed-width text file or a
// spreadsheet HTML table, and a report table into a spreadsheet HTML table. One exporter serves
// one call on the caller's thread; nothing is sent to a device.
#pragma once

#include "runtime/OsaFile.h"
#include "session/ExcelHtmlWriter.h"
#include "xml/XmlNode.h"

#include <string>
#include <vector>

class CLogReportExporter {
public:
    // The six columns of a device log.
    static constexpr int kLogColumns = 6;

    CLogReportExporter() = default;
    CLogReportExporter(const CLogReportExporter&) = delete;
    CLogReportExporter& operator=(const CLogReportExporter&) = delete;
    // A file still open (an export cut short) is closed; the HTML file without its closing
    // lines.
    ~CLogReportExporter();

    // 0, or -1 with the last error set (22 parse, 23 element missing, 10 / 11 file).
    int ExportDeviceLog(const char* xmlText, const char* outPath, int format);
    int ExportReport(const char* xmlText, const char* outPath, int format);

    // Read the titles, open the file and write the title row or line: 0 or -1.
    int WriteLogHead(const CXmlNode& searchResult, const char* outPath, int format);
    int WriteReportHead(const CXmlNode& table, const char* outPath);

    // One text line; a number of 0 or less gives the title form. 0, or -1 when it cannot be
    // written.
    static int WriteLogTextLine(OSA_FILE file, int number, const char* const texts[kLogColumns]);
    // One HTML row of the log, preceded by the log's column definitions for the title row.
    int WriteLogHtmlRow(const char* const texts[kLogColumns], bool isTitleRow);
    // One HTML row of the report, preceded by one column definition per text for the title
    // row: 0, or -1 when texts is empty.
    int WriteReportRow(const std::vector<const char*>& texts, bool isTitleRow);

    // The first word of text: leading whitespace skipped, ended by whitespace or the end.
    static std::string GetFirstWord(const char* text);
    // The report's column names from the NameList text: every non-empty piece between commas
    // gives one name, its first word (a piece of whitespace only gives an empty name).
    static std::vector<std::string> SplitNameList(const char* text);

private:
    // Closes the text file: true when the close reported no error.
    bool CloseTextFile();
    // The text file's lines failed to reach the disk: close, remove, error 11.
    void DiscardTextFile(const char* outPath);

    std::vector<std::string> m_columnNames;
    OSA_FILE m_hTextFile = OSA_INVALID_FILE;
    int m_iFormat = 0;
    CExcelHtmlWriter m_writer;
    std::string m_tdTag; // the one td tag every cell uses
};
