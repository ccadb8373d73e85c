#include "http/HttpMsg.h"

#include "runtime/OsaString.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const char* const kMethodNames[] = {"INVALID", "UNKNOWN", "GET",    "POST",  "HEAD",
                                    "OPTIONS", "PUT",     "DELETE", "TRACE", "CONNECT"};
constexpr int kMinMethod = -1;
constexpr int kMaxMethod = 8;

// The block every request carries after its HOST line.
const char kFixedBlock[] = "User-Agent: KV-HTTP/1.0\r\n"
                           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*.*;q=0.8\r\n"
                           "Accept-Language: ZH-cn;zh;q=0.5\r\n"
                           "Accept-Charset: gb2312,utf8;q=0.7,*;q=0.7\r\n";

bool HasLineBreak(const char* s) { return std::strpbrk(s, "\r\n") != nullptr; }

// Appends text to the head area; false when it would not fit.
bool Append(char* area, int& used, const char* text, size_t len)
{
    if (len > static_cast<size_t>(CHttpMsg::kHeadArea - used))
        return false;
    std::memcpy(area + used, text, len);
    used += static_cast<int>(len);
    return true;
}

bool AppendLine(char* area, int& used, const char* name, const char* value)
{
    const size_t n = std::strlen(name);
    const size_t v = std::strlen(value);
    if (n + v + 4 > static_cast<size_t>(CHttpMsg::kHeadArea - used))
        return false;
    return Append(area, used, name, n) && Append(area, used, ": ", 2) && Append(area, used, value, v) &&
           Append(area, used, "\r\n", 2);
}

// Copies at most cap-1 bytes of [from, to) into out, terminated.
void CopyClipped(char* out, size_t cap, const char* from, const char* to)
{
    size_t n = static_cast<size_t>(to - from);
    if (n > cap - 1)
        n = cap - 1;
    std::memcpy(out, from, n);
    out[n] = '\0';
}

} // namespace

CHttpMsg::CHttpMsg()
    : m_pResponseHead(nullptr),
      m_iResponseLen(0),
      m_pRequestBuf(nullptr),
      m_iRequestCap(0),
      m_pParsePos(nullptr),
      m_response(),
      m_iMethod(-1)
{
    m_szHost[0] = '\0';
    m_szTarget[0] = '\0';
}

CHttpMsg::~CHttpMsg()
{
    std::free(m_pResponseHead);
    std::free(m_pRequestBuf);
}

int CHttpMsg::SetRequestLine(int method, const char* target)
{
    if (method < kMinMethod || method > kMaxMethod || !target)
        return -1;
    const size_t len = std::strlen(target);
    if (len >= sizeof(m_szTarget) || HasLineBreak(target))
        return -1;
    m_iMethod = method;
    std::memcpy(m_szTarget, target, len + 1);
    return 0;
}

int CHttpMsg::SetHeader(const char* name, const char* value)
{
    if (!name || !value || !*name || HasLineBreak(name) || HasLineBreak(value))
        return -1;
    try {
        for (HeaderPair& pair : m_RequestHeaders) {
            if (OSA_StrCaseCmp(pair.name.c_str(), name) == 0) {
                pair.value = value;
                return 0;
            }
        }
        m_RequestHeaders.push_back(HeaderPair{name, value});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

char* CHttpMsg::BuildRequest(const void* body, int length, int* outLength)
{
    if (outLength)
        *outLength = 0;
    if (length < 0 || (length > 0 && !body))
        return nullptr;

    char area[kHeadArea];
    int used = 0;
    const char* method = GetMethodName();
    const bool fits = Append(area, used, method, std::strlen(method)) && Append(area, used, " ", 1) &&
                      Append(area, used, m_szTarget, std::strlen(m_szTarget)) &&
                      Append(area, used, " HTTP/1.1\r\n", 11) && AppendLine(area, used, "HOST", m_szHost) &&
                      Append(area, used, kFixedBlock, sizeof(kFixedBlock) - 1);
    if (!fits)
        return nullptr;
    for (const HeaderPair& pair : m_RequestHeaders) {
        if (!AppendLine(area, used, pair.name.c_str(), pair.value.c_str()))
            return nullptr;
    }
    if (!Append(area, used, "\r\n", 2))
        return nullptr;

    if (length > INT32_MAX - used)
        return nullptr;
    const int total = used + length;
    if (!m_pRequestBuf || m_iRequestCap < total) {
        std::free(m_pRequestBuf);
        m_pRequestBuf = static_cast<char*>(std::malloc(static_cast<size_t>(total)));
        m_iRequestCap = m_pRequestBuf ? total : 0;
        if (!m_pRequestBuf)
            return nullptr;
    }
    std::memset(m_pRequestBuf, 0, static_cast<size_t>(m_iRequestCap));
    std::memcpy(m_pRequestBuf, area, static_cast<size_t>(used));
    if (length > 0)
        std::memcpy(m_pRequestBuf + used, body, static_cast<size_t>(length));
    if (outLength)
        *outLength = total;
    return m_pRequestBuf;
}

int CHttpMsg::SetResponse(const char* head, int length)
{
    std::free(m_pResponseHead);
    m_pResponseHead = nullptr;
    m_iResponseLen = 0;
    m_pParsePos = nullptr;
    if (!head || length < 0)
        return -1;
    m_pResponseHead = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (!m_pResponseHead)
        return -1;
    std::memcpy(m_pResponseHead, head, static_cast<size_t>(length));
    m_pResponseHead[length] = '\0';
    m_iResponseLen = length;
    if (ParseStatusLine() != 0)
        return -1;
    ParseHeaders();
    return 0;
}

const char* CHttpMsg::GetHeader(const char* name) const
{
    if (!name)
        return nullptr;
    for (const HeaderPair& pair : m_ResponseHeaders) {
        if (OSA_StrCaseCmp(pair.name.c_str(), name) == 0)
            return pair.value.c_str();
    }
    return nullptr;
}

const char* CHttpMsg::GetMethodName() const
{
    if (m_iMethod < kMinMethod || m_iMethod > kMaxMethod)
        return kMethodNames[0];
    return kMethodNames[m_iMethod - kMinMethod];
}

int CHttpMsg::ParseStatusLine()
{
    if (!m_pResponseHead)
        return -1;
    const char* line = SkipBlank(m_pResponseHead);
    const char* next = nullptr;
    const char* end = FindLineEnd(line, &next);
    if (!end)
        return -1;
    const char* sp1 = static_cast<const char*>(std::memchr(line, ' ', static_cast<size_t>(end - line)));
    if (!sp1 || OSA_StrNCaseCmp(line, "HTTP/", 5) != 0 || end - sp1 < 4)
        return -1;
    int code = 0;
    for (int i = 1; i <= 3; ++i) {
        if (sp1[i] < '0' || sp1[i] > '9')
            return -1;
        code = code * 10 + (sp1[i] - '0');
    }
    // After the code: the end of the line, or a space and the reason.
    const char* after = sp1 + 4;
    if (after != end && *after != ' ')
        return -1;

    m_response.iStatusCode = code;
    CopyClipped(m_response.szVersion, sizeof(m_response.szVersion), line, sp1);
    if (after == end)
        m_response.szReason[0] = '\0';
    else
        CopyClipped(m_response.szReason, sizeof(m_response.szReason), after + 1, end);
    m_pParsePos = next;
    return 0;
}

void CHttpMsg::ParseHeaders()
{
    ClearHeaderList(m_ResponseHeaders);
    const char* pos = SkipBlank(m_pParsePos);
    while (pos) {
        const char* next = nullptr;
        const char* end = FindLineEnd(pos, &next);
        if (!end)
            break;
        if (end == pos) {
            m_pParsePos = next;
            break;
        }
        const char* colon = static_cast<const char*>(std::memchr(pos, ':', static_cast<size_t>(end - pos)));
        if (colon) {
            const char* value = colon + 1;
            while (value < end && *value == ' ')
                ++value;
            try {
                m_ResponseHeaders.push_back(HeaderPair{std::string(pos, colon), std::string(value, end)});
            } catch (const std::bad_alloc&) {
                break;
            }
        }
        pos = next;
    }
}

void CHttpMsg::ClearHeaderList(std::vector<HeaderPair>& list) { list.clear(); }

const char* CHttpMsg::SkipBlank(const char* text)
{
    if (!text)
        return nullptr;
    while (*text == '\t' || *text == '\n' || *text == '\r' || *text == ' ')
        ++text;
    return text;
}

const char* CHttpMsg::FindLineEnd(const char* text, const char** next)
{
    if (!text || !next)
        return nullptr;
    const char* lf = std::strchr(text, '\n');
    if (!lf)
        return nullptr;
    *next = lf + 1;
    return (lf > text && lf[-1] == '\r') ? lf - 1 : lf;
}
