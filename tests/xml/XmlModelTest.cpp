// The parser against an executable model of its rules (xml_model.py, written apart from the
// C++ code): random texts built from markup fragments, stray bytes and references must give
// the same code, position and tree on both sides. This guards the scanning shortcuts of the
// parser (content runs, end tags, entity spans) against the plain character-by-character rules.
#include "xml/XmlNode.h"
#include "XmlDump.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kFragments[] = {
    "<",           ">",          "/",        "=",         "\"",        "'",
    "?",           "a",          "b",        "A",         " ",         "\n",
    "\t",          "\r",         "&",        ";",         "#",         "x",
    "1",           "\xC3",       "\xE2",     "\x80",      "\xF0",      "\xEF\xBB\xBF",
    "<![CDATA[",   "]]>",        "<!--",     "-->",       "<!DOCTYPE", "<PRE>",
    "</PRE>",      "<pre>",      "<Script>", "</Script>", "&amp;",     "&Amp;",
    "&lt",         "&#",         "&#x41;",   "&#65;",     "&#x263a;",  "&#0;",
    "&#xD800;",    "&#x110000;", "&#;",      "&#x;",      "&#12a;",    "&#99999999999;",
    "AT&T",        "<a>",        "</a>",     "</A>",      "<a",        "<b>",
    "</b>",        "/>",         "<?x",      "?>",        "<?xml?>",   "<?xml version=\"1.0\"?>",
    "<a b=\"1\">", "c d='2'",
};

// Fragments with runs of 16 bytes and more (names, texts, values), which the parser scans
// sixteen bytes at a time, mixed with bytes that end or bend such a run: a lead byte just
// before a '<' or a quote takes it into its character.
const char* const kLongFragments[] = {
    "<",
    ">",
    "/",
    "=",
    "\"",
    "'",
    " ",
    "\n",
    "&",
    "&amp;",
    "&#x263a;",
    "\xC3",
    "\xE2\x82",
    "\xF0\x9F\x98",
    "abcdefghijklmnop",
    "0123456789ABCDEFGHIJ",
    "q",
    "<deviceDescription>",
    "</deviceDescription>",
    "</DeviceDescription>",
    "<deviceDescription",
    "<searchMatchItem>",
    "</searchMatchItem>",
    "<a>",
    "</a>",
    " name=\"Camera 1 &amp; Gate 2 north\"",
    " id='0123456789abcdef0'",
    "=\"",
    "<!-- a long comment text -->",
    "<![CDATA[0123456789abcdefghij]]>",
    "/>",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
};

template <size_t N>
std::string Generate(std::mt19937& rng, int maxFragments, const char* const (&fragments)[N])
{
    std::string s;
    for (int i = int(rng() % unsigned(maxFragments + 1)); i > 0; --i)
        s += fragments[rng() % N];
    return s;
}

std::string Ours(const std::string& text)
{
    XmlParseOutcome outcome{-1, -1, -1};
    CXmlNode doc = CXmlNode::ParseString(text.c_str(), nullptr, &outcome);
    if (outcome.error == 0)
        outcome.line = outcome.column = 0;
    return std::to_string(outcome.error) + " " + std::to_string(outcome.line) + " " + std::to_string(outcome.column) +
           " " + xmltest::Dump(doc);
}

std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs the model over the inputs and compares its results with the parser's.
void ExpectSameAsModel(const std::vector<std::string>& inputs)
{
    char dir[] = "/tmp/kvxmlmodel.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/in";
    const std::string out = std::string(dir) + "/out";
    {
        std::ofstream f(in, std::ios::binary);
        for (const std::string& s : inputs) {
            const uint32_t n = uint32_t(s.size());
            const unsigned char len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
            f.write(reinterpret_cast<const char*>(len), 4);
            f.write(s.data(), std::streamsize(s.size()));
        }
    }
    const char* py = std::getenv("KV_PYTHON");
    const std::string command = std::string(py && *py ? py : "/usr/bin/python3") +
                                " " KV_SOURCE_DIR "/tests/xml/xml_model.py < " + in + " > " + out;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string results = ReadAll(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);

    size_t at = 0;
    int mismatches = 0;
    for (const std::string& text : inputs) {
        const size_t eol = results.find('\n', at);
        ASSERT_NE(eol, std::string::npos) << "the model gave fewer results than inputs";
        const size_t n = std::stoul(results.substr(at, eol - at));
        const std::string expected = results.substr(eol + 1, n);
        at = eol + 1 + n;
        const std::string got = Ours(text);
        if (got != expected && ++mismatches <= 5)
            ADD_FAILURE() << "input " << xmltest::Quote(text.c_str()) << "\n parser " << got << "\n model  "
                          << expected;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(XmlModel, RandomTextsParseAsTheRulesSay)
{
    std::mt19937 rng(20261226);
    std::vector<std::string> inputs;
    for (int i = 0; i < 12000; ++i)
        inputs.push_back(Generate(rng, i % 4 == 0 ? 120 : 25, kFragments));
    ExpectSameAsModel(inputs);
}

TEST(XmlModel, LongRunsParseAsTheRulesSay)
{
    std::mt19937 rng(20261229);
    std::vector<std::string> inputs;
    for (int i = 0; i < 6000; ++i)
        inputs.push_back(Generate(rng, i % 4 == 0 ? 60 : 16, kLongFragments));
    ExpectSameAsModel(inputs);
}

// Documents of 64 KiB and more, whose records share the copies of their element names: names
// that repeat, that differ only in letter case, in length or after their first eight bytes,
// and names too long to be shared, all among texts, attributes and stray markup.
TEST(XmlModel, LargeDocumentsParseAsTheRulesSay)
{
    static const char* const names[] = {
        "LogTime",
        "logtime",
        "LOGTIME",
        "LogTim",
        "LogTimeA",
        "LogTimeAB",
        "LogTimeAC",
        "a",
        "A",
        "ab",
        "b",
        "searchMatchItem",
        "searchMatchItems",
        "x0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz",
        "\xC3\xA9t\xC3\xA9",
        "n",
    };
    constexpr size_t kNames = sizeof(names) / sizeof(names[0]);
    std::mt19937 rng(20270103);
    std::vector<std::string> inputs;
    for (int d = 0; d < 6; ++d) {
        std::string s = d % 2 ? "<?xml version=\"1.0\"?>\n<root>" : "<root>";
        while (s.size() < 70 * 1024) {
            const char* outer = names[rng() % kNames];
            s += std::string("<") + outer + (rng() % 3 == 0 ? " id=\"" + std::to_string(rng() % 100) + "\">" : ">");
            for (int k = int(rng() % 6); k > 0; --k) {
                const char* inner = names[rng() % kNames];
                s += std::string("<") + inner + ">" + std::to_string(rng() % 1000) + (rng() % 5 ? "" : " &amp; x") +
                     "</" + inner + ">";
            }
            if (rng() % 50 == 0)
                s += "<!-- c --></" + std::string(names[rng() % kNames]) + ">"; // maybe another's end tag
            s += std::string("</") + outer + ">\n";
        }
        s += "</root>";
        inputs.push_back(s);
    }
    ExpectSameAsModel(inputs);
}

} // namespace
