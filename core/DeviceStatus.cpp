// Device status words of answer bodies.
#include "core/DeviceStatus.h"

#include "xml/XmlNode.h"

#include <climits>
#include <cstring>

namespace {

struct StatusWord {
    const char* word;
    int code;
};

// The vocabulary shared by the devices and the host's error handling.
const StatusWord kStatusWords[] = {
    {"noMemory", 35},
    {"serviceUnavailable", 7002},
    {"upgrading", 7003},
    {"deviceBusy", 7004},
    {"deviceError", 7005},
    {"badFlash", 7006},
    {"notSupport", 7007},
    {"lowPrivilege", 403},
    {"badAuthorization", 7009},
    {"methodNotAllowed", 7010},
    {"notSetHdiskRedund", 7011},
    {"invalidOperation", 7012},
    {"badXmlFormat", 7013},
    {"badParameters", 7014},
    {"badHostAddress", 7015},
    {"badXmlContent", 7016},
    {"badIPv4Address", 7017},
    {"badIPv6Address", 7018},
    {"conflictIPv4Address", 7019},
    {"conflictIPv6Address", 7020},
    {"badDomainName", 7021},
    {"connectSreverFail", 7022},
    {"conflictDomainName", 7023},
    {"badPort", 7024},
    {"portError", 7025},
    {"importErrorData", 7026},
    {"badNetMask", 7027},
    {"badVersion", 7028},
    {"badDevType", 7029},
    {"badLanguage", 7030},
    {"rebootRequired", 7031},
    {"formatting", 7032},
    {"typeDuplicate", 7033},
    {"writeHDError", 7034},
    {"picResError", 7035},
    {"typeMis", 7036},
    {"invalidHD", 7037},
    {"maxFileNum", 7038},
    {"maxFileSize", 7039},
    {"maxFileNameLen", 7040},
    {"importing", 7041},
    {"fileLenZero", 7042},
};
static_assert(sizeof(kStatusWords) / sizeof(kStatusWords[0]) == 42, "42 status words");

// The decimal value of a text's leading digits (after white space and a sign), saturated
// at the int range; no digits give 0.
int LeadingDecimal(const char* p)
{
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v <= INT_MAX)
            v = v * 10 + (*p - '0');
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

int DeviceStatusWordCode(const char* word)
{
    if (word == nullptr)
        return 0;
    for (const StatusWord& entry : kStatusWords) {
        if (strcmp(entry.word, word) == 0)
            return entry.code;
    }
    return 0;
}

int ParseResponseStatus(const char* xml)
{
    if (xml == nullptr || xml[0] == '\0')
        return 0;
    XmlParseOutcome outcome{};
    CXmlNode parsed = CXmlNode::ParseString(xml, nullptr, &outcome);
    if (outcome.error != XML_ERROR_NONE || parsed.IsEmpty())
        return 0;
    CXmlNode status = XmlFindRoot(parsed, "ResponseStatus");
    if (status.IsEmpty())
        return 0;

    int code = 0;
    CXmlNode sub = status.GetChildNode("subStatusCode");
    if (!sub.IsEmpty())
        code = DeviceStatusWordCode(sub.GetText(0));

    CXmlNode extensions = status.GetChildNode("Extensions");
    if (!extensions.IsEmpty()) {
        CXmlNode detailed = extensions.GetChildNode("detailedStatusCode");
        const char* text = detailed.IsEmpty() ? nullptr : detailed.GetText(0);
        if (text != nullptr)
            code = LeadingDecimal(text);
    }
    return code;
}
