/*
 * Checks how the XML status reply of a device is reduced to one integer code. Small helpers
 * assemble reply text from fragments; one test sends each known status word through both the full
 * parse and the direct word lookup, and the other runs whole replies that are ordered, damaged or
 * wrapped in unusual ways. In both, 0 is the result when no code can be read. The tests share no
 * state, so they can run in any order.
 */
#include "core/DeviceStatus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The fixed statusCode of 4 is in every body built here, yet no case expects 4, so the tests also
// show that this element does not decide the result. Passing false for declaration lets a body be
// nested under another root, where an XML declaration would be malformed.
std::string Body(const std::string& inner, bool declaration = true)
{
    // The conditional yields a plain character pointer; wrapping it in std::string is what makes
    // the following + a concatenation.
    return std::string(declaration ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" : "") +
           "<ResponseStatus version=\"2.0\" xmlns=\"http://www.std-cgi.com/ver20/XMLSchema\">\n"
           "<requestURL>/api/System/reboot</requestURL>\n<statusCode>4</statusCode>\n"
           "<statusString>Invalid Operation</statusString>\n" +
           inner + "</ResponseStatus>\n";
}

// The word goes in unescaped, so a reference such as &#32; reaches the parser as a reference.
std::string Sub(const std::string& word) { return "<subStatusCode>" + word + "</subStatusCode>\n"; }

// The number is taken as text so that cases can pass forms no int could hold, such as 42abc or a
// value of 23 digits.
std::string Detailed(const std::string& number)
{
    return "<Extensions><detailedStatusCode>" + number + "</detailedStatusCode></Extensions>\n";
}

} // namespace

// Every word of the table gives its code.
TEST(DeviceStatus, AllWords)
{
    struct Word {
        const char* word;
        int code;
    } words[] = {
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
    // Pins the size of this list, so an entry dropped by accident fails here instead of quietly
    // shrinking the coverage.
    ASSERT_EQ(sizeof(words) / sizeof(words[0]), 42u);
    for (const Word& w : words) {
        EXPECT_EQ(ParseResponseStatus(Body(Sub(w.word)).c_str()), w.code) << w.word;
        EXPECT_EQ(DeviceStatusWordCode(w.word), w.code) << w.word;
    }
    // A null word and an unlisted one both give 0, so a caller cannot tell them apart by the
    // result.
    EXPECT_EQ(DeviceStatusWordCode(nullptr), 0);
    EXPECT_EQ(DeviceStatusWordCode("ok"), 0);
}

// A detailed code that has text replaces the word even when it reads as 0: abc beside deviceBusy
// gives 0, not 7004, while an empty element leaves 7004 standing. Digits are read up to the first
// other character, so 42abc gives 42 and 0x1234 gives 0.
TEST(DeviceStatus, Answers)
{
    struct Case {
        const char* name;
        std::string body;
        int code;
    } cases[] = {
        {"word", Body(Sub("badParameters")), 7014},
        {"capital first letter", Body(Sub("BadParameters")), 0},
        // The parser drops white space around a text; spaces that survive it (written as
        // character references) are part of the text, which must equal the word whole.
        {"white space trimmed by the parser", Body(Sub(" badParameters\n")), 7014},
        {"spaces around the word", Body(Sub("&#32;badParameters&#32;")), 0},
        {"word with a suffix", Body(Sub("badParametersX")), 0},
        {"unknown word", Body(Sub("OK")), 0},
        {"empty word", Body("<subStatusCode></subStatusCode>"), 0},
        {"detailed code wins", Body(Sub("deviceBusy") + Detailed("123")), 123},
        {"detailed code alone", Body(Detailed("0x1234")), 0},
        {"only detailed code", Body(Detailed("268435457")), 268435457},
        {"leading digits", Body(Sub("deviceBusy") + Detailed("42abc")), 42},
        {"no digits", Body(Sub("deviceBusy") + Detailed("abc")), 0},
        {"overflow saturates", Body(Detailed("99999999999999999999999")), 2147483647},
        {"empty detailed keeps the word", Body(Sub("deviceBusy") + "<Extensions><detailedStatusCode/></Extensions>"),
         7004},
        {"extensions without detailed code", Body(Sub("upgrading") + "<Extensions><x>1</x></Extensions>"), 7003},
        {"element names ignore case", Body("<SUBSTATUSCODE>noMemory</SUBSTATUSCODE>"), 35},
        {"no declaration", Body(Sub("lowPrivilege"), false), 403},
        {"no declaration, detailed", Body(Sub("lowPrivilege") + Detailed("77"), false), 77},
        {"byte-order mark before the root", "\xEF\xBB\xBF" + Body(Sub("badPort"), false), 7024},
        {"byte-order mark before the declaration", "\xEF\xBB\xBF" + Body(Sub("badPort")), 7024},
        // The element is looked up among the children of what the parse gives.
        {"ResponseStatus as a child of another root", "<Other>" + Body(Sub("badPort"), false) + "</Other>", 7024},
        {"ResponseStatus two levels down", "<A><B>" + Body(Sub("badPort"), false) + "</B></A>", 0},
        {"no ResponseStatus", "<?xml version=\"1.0\"?><Other><subStatusCode>badPort</subStatusCode></Other>", 0},
        {"not XML", "HTTP/1.1 401 Unauthorized", 0},
        {"broken XML", "<ResponseStatus><subStatusCode>badPort</subStatusCode>", 0},
        {"empty", "", 0},
    };
    // The loop goes on after a mismatch, so the name streamed here is what identifies the failing
    // case.
    for (const Case& c : cases)
        EXPECT_EQ(ParseResponseStatus(c.body.c_str()), c.code) << c.name;
    // Null is checked apart from the table because a std::string body cannot represent it.
    EXPECT_EQ(ParseResponseStatus(nullptr), 0);
}
