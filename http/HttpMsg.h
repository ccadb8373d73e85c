// The message half of the HTTP client: the request line and request headers, the exact bytes
// of a request (with the library's fixed header block), and the parsed copy of the last
// response head. No input or output of its own; one thread uses a message at a time.
#pragma once

#include <string>
#include <vector>

// One header: name and value, owned by the pair.
struct HeaderPair {
    std::string name;
    std::string value;
};

// Status line of the last response; the status is the first field.
struct HttpResponseLine {
    int iStatusCode;
    char szVersion[32];
    char szReason[256];
};

class CHttpMsg {
public:
    // Size of the area a request head is laid out in; a longer head is refused.
    static constexpr int kHeadArea = 16384;
    static constexpr int kTargetSize = 512;
    static constexpr int kHostSize = 512;

    CHttpMsg();
    ~CHttpMsg();
    CHttpMsg(const CHttpMsg&) = delete;
    CHttpMsg& operator=(const CHttpMsg&) = delete;

    // Sets the method index (-1..8) and copies the target. -1, leaving the request line as it
    // was, for a method outside the table, a NULL target, a target of 512 characters or more,
    // or a target holding CR or LF.
    int SetRequestLine(int method, const char* target);

    // Sets a request header: the first header of that name (any letter case) gets the new
    // value and keeps its place and spelling; otherwise the pair is appended. -1 for NULL or
    // an empty name, CR or LF in name or value, or no memory.
    int SetHeader(const char* name, const char* value);

    // Lays out the request: request line, HOST, the fixed block, the request headers in order,
    // the empty line, then length bytes of body. The buffer stays owned by the message. NULL
    // (and *outLength 0) when the head does not fit its 16384-byte area, length is negative,
    // body is NULL with a length above 0, or memory runs out.
    char* BuildRequest(const void* body, int length, int* outLength);

    // Keeps a copy of a response head and parses it. Returns the result of ParseStatusLine;
    // the response headers are rebuilt only when the status line parsed.
    int SetResponse(const char* head, int length);

    const HttpResponseLine* GetResponse() const { return &m_response; }
    // Value of the first response header of that name (any letter case), or NULL. Valid until
    // the next head is parsed or the message is destroyed.
    const char* GetHeader(const char* name) const;
    // Every response header of the last head, in the order of its lines.
    const std::vector<HeaderPair>& GetResponseHeaders() const { return m_ResponseHeaders; }
    const char* GetMethodName() const;
    int GetMethod() const { return m_iMethod; }
    const char* GetTarget() const { return m_szTarget; }

    // Status line "HTTP/<version> <3 digits>[ <reason>]" ended by CR LF or LF alone; -1 when
    // there is no head, no space, no line end, the version is not HTTP or the code is not
    // three digits. On failure the previous status line and headers stay.
    int ParseStatusLine();
    // Rebuilds the response header list from the parse position (lines end with CR LF or LF).
    void ParseHeaders();
    static void ClearHeaderList(std::vector<HeaderPair>& list);

    // Skips tab, LF, CR and space; returns the first other character (NULL for NULL input).
    static const char* SkipBlank(const char* text);
    // Returns the end of the line that starts at text (its CR of CR LF, or its bare LF) and
    // sets *next to the start of the next line; NULL when the text holds no LF.
    static const char* FindLineEnd(const char* text, const char** next);

    // Host text of the "HOST" header; written by the client's Open.
    char m_szHost[kHostSize];

private:
    char* m_pResponseHead;
    int m_iResponseLen;
    char* m_pRequestBuf;
    int m_iRequestCap;
    const char* m_pParsePos;
    HttpResponseLine m_response;
    int m_iMethod;
    char m_szTarget[kTargetSize];
    std::vector<HeaderPair> m_RequestHeaders;
    std::vector<HeaderPair> m_ResponseHeaders;
};
