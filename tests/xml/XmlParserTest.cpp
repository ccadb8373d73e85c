// The parser's behaviour as one table of (input, code, line:col, tree), plus the cases that
// need generated input: nesting depth, the tag argument and the root lookup.
#include "xml/XmlNode.h"
#include "xml/XmlParser.h"
#include "XmlDump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using xmltest::Dump;

namespace {

struct ParseCase {
    const char* input;
    int code;
    int line; // checked when code != 0
    int column;
    const char* tree;
};

// Forty spaces: what stands behind an attribute in some cases below.
#define PAD "                                        "

const ParseCase kCases[] = {
    // Empty documents give the nameless top node, not the empty node.
    {"", 0, 0, 0, "#"},
    {" \t\r\n ", 0, 0, 0, "#"},
    // A declaration holds the root; without one the root is the result.
    {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ResponseStatus><statusCode>1</statusCode></ResponseStatus>", 0, 0, 0,
     "?xml[version='1.0',encoding='UTF-8']{ResponseStatus{statusCode{'1'}}}"},
    {"<ResponseStatus><statusCode>1</statusCode></ResponseStatus>", 0, 0, 0, "ResponseStatus{statusCode{'1'}}"},
    {"<?xml v=1?><a/>", 0, 0, 0, "?xml[v='1']{a}"},
    {"<?xml?>", 0, 0, 0, "?xml?"},
    {"<?xml version=\"1.0\"", 0, 0, 0, "?xml[version='1.0']"},
    // Text beside the root keeps the top node as the result.
    {"\xEF\xBB\xBF<a/>", 0, 0, 0, "#{'\\xEF\\xBB\\xBF',a}"},
    {"<a>x</a>tail<b/>", 0, 0, 0, "#{a{'x'},'tail',b}"},
    {"<a>x</a>dropped", 0, 0, 0, "a{'x'}"},
    // Entities and character references.
    {"<a>x &amp; y</a>", 0, 0, 0, "a{'x & y'}"},
    {"<a>&LT;&Gt;&quot;&apos;</a>", 0, 0, 0, "a{'<>\"\\x27'}"},
    {"<a>&#65;&#x42;&#X43;&#0068;</a>", 0, 0, 0, "a{'ABCD'}"},
    {"<a>&#321;</a>", 0, 0, 0, "a{'\\xC5\\x81'}"},
    {"<a>&#128;&#x800;&#x10FFFF;</a>", 0, 0, 0, "a{'\\xC2\\x80\\xE0\\xA0\\x80\\xF4\\x8F\\xBF\\xBF'}"},
    {"<a>AT&T</a>", 14, 1, 10, "(empty)"},
    {"<a>&#0;</a>", 14, 1, 10, "(empty)"},
    {"<a>&#;</a>", 14, 1, 9, "(empty)"},
    {"<a>&#x;</a>", 14, 1, 10, "(empty)"},
    {"<a>&#xD800;</a>", 14, 1, 14, "(empty)"},
    {"<a>&#x110000;</a>", 14, 1, 16, "(empty)"},
    {"<a>&#99999999999999999999;</a>", 14, 1, 29, "(empty)"},
    {"<a>&#12a;</a>", 14, 1, 12, "(empty)"},
    {"<a>&#65</a>", 14, 1, 10, "(empty)"},
    {"<a b=\"&lt;&#x263A;\"/>", 0, 0, 0, "a[b='<\\xE2\\x98\\xBA']"},
    {"<a b=\"&x;\"/>", 14, 1, 11, "(empty)"},
    // Attribute values with text enough behind them to be decoded where they were copied: entities
    // in any letter case, an '&' in the name only, references and multi-byte characters (decoded
    // in general), a bad entity, and a pair of 32 bytes.
    {"<a b=\"x&amp;y&lt;z\" c=\"&quot;&apos;&gt;\" d=\"&AMP;q\"" PAD "/>", 0, 0, 0, "a[b='x&y<z',c='\"\\x27>',d='&q']"},
    {"<a n&m=\"v&amp;\" n&=\"w\"" PAD "/>", 0, 0, 0, "a[n&m='v&',n&='w']"},
    {"<a b=\"&amp;&#65;\" c=\"\xC3\xA9&amp;\"" PAD "/>", 0, 0, 0, "a[b='&A',c='\\xC3\\xA9&']"},
    {"<a b=\"ok&zz;\"" PAD "/>", 14, 1, 14, "(empty)"},
    {"<a kkkk=\"0123456&amp;0123456&gt;xyz\" k=\"0123456&amp;0123456&gt;xy\"" PAD "/>", 0, 0, 0,
     "a[kkkk='0123456&0123456>xyz',k='0123456&0123456>xy']"},
    // Text runs: inner spacing kept, outer whitespace cut, quotes and markup characters kept.
    {"<a>  text with  inner   spaces   </a>", 0, 0, 0, "a{'text with  inner   spaces'}"},
    {"<a>'q' \"r\" = > /></a>", 0, 0, 0, "a{'\\x27q\\x27 \"r\" = > />'}"},
    {"<a>1<b/>2</a>", 0, 0, 0, "a{'1',b,'2'}"},
    // A stray lead byte steps over the byte after it, markup included.
    {"<a>\xC3<b/></a>", 0, 0, 0, "a{'\\xC3<b/>'}"},
    {"<a>x\xE2\x82</a>", 1, 1, 9, "a"},
    {"<a b=\"\xC3\"/>", 0, 0, 0, "a[b='\"\\xC3\"']"},
    // The same stepping in entity decoding: a lead byte's character takes the "&" after it.
    {"<a>\xC3&amp;</a>", 0, 0, 0, "a{'\\xC3&amp;'}"},
    {"<a>\xC3&T</a>", 0, 0, 0, "a{'\\xC3&T'}"},
    {"<a b=\"\xE2&lt;\"/>", 0, 0, 0, "a[b='\\xE2&lt;']"},
    {"<a>\xC3\xA9&amp;\xE2\x82&amp;</a>", 0, 0, 0, "a{'\\xC3\\xA9&\\xE2\\x82&amp;'}"},
    // Clear sections.
    {"<a>x<![CDATA[<b>]]>y</a>", 0, 0, 0, "a{'x',!<![CDATA[|<b>|]]>,'y'}"},
    {"<a>1 &amp; 2<!--c--></a>", 0, 0, 0, "a{'1 &amp; 2',!<!--|c|-->}"},
    {"<a><!----></a>", 0, 0, 0, "a{!<!--||-->}"},
    {"<a><PRE><b></PRE></a>", 0, 0, 0, "a{!<PRE>|<b>|</PRE>}"},
    {"<a><pre>t</pre></a>", 8, 1, 9, "(empty)"},
    {"<a><![CDATA[x</a>", 8, 1, 13, "(empty)"},
    // Closing texts found past false starts, within the first 16 bytes and beyond them, with and
    // without text enough behind them for steps of 16.
    {"<a><!--0123456789abcd-e--f--x-->" PAD "</a>", 0, 0, 0, "a{!<!--|0123456789abcd-e--f--x|-->}"},
    {"<a><!--0123456789abcd-e--f--x--></a>", 0, 0, 0, "a{!<!--|0123456789abcd-e--f--x|-->}"},
    {"<a><![CDATA[x]]y]]]>" PAD "</a>", 0, 0, 0, "a{!<![CDATA[|x]]y]|]]>}"},
    {"<a><!-- -- -" PAD PAD "</a>", 8, 1, 8, "(empty)"},
    {"<!DOCTYPE x [<!ENTITY e \"v\">]>", 0, 0, 0, "#{!<!DOCTYPE| x [<!ENTITY e \"v\"|>}"},
    // Unclosed elements and mismatched end tags.
    {"<a><b></a>", 1, 1, 11, "a{b}"},
    {"<a><b></c></a>", 7, 1, 11, "(empty)"},
    {"<a/></b>", 1, 1, 9, "a"},
    {"<a>", 1, 1, 4, "a"},
    {"<a>text", 1, 1, 8, "a"},
    {"<a b", 1, 1, 5, "a"},
    {"<A></a>", 0, 0, 0, "A"},
    {"<ab></a>", 7, 1, 9, "(empty)"},
    {"<a><?pi x?></a>", 1, 1, 16, "a{?pi[x]}"},
    {"</a>", 1, 1, 5, "#"},
    // Start tags.
    {"<a b=\"1\" c d='2'/>", 0, 0, 0, "a[b='1',c,d='2']"},
    {"<a b=1/>", 0, 0, 0, "a[b='1']"},
    {"<a b=\"x/>", 0, 0, 0, "a[b='\"x']"},
    {"<a =\"1\">", 9, 1, 5, "(empty)"},
    {"<a b=\"x<y\"/>", 9, 1, 9, "(empty)"},
    {"<a b=>", 9, 1, 7, "(empty)"},
    {"< >", 4, 1, 4, "(empty)"},
    {"<", 4, 1, 2, "(empty)"},
    {"</a b>", 5, 1, 6, "(empty)"},
    {"</>", 5, 1, 4, "(empty)"},
    // Elements read without a level of their own ("<b/>", a start tag with attributes and "/>"),
    // a declaration whose attributes end with " ?>" or "/>", and comments between elements.
    {"<a><b/><c d=\"1\"/></a>", 0, 0, 0, "a{b,c[d='1']}"},
    {"<a><b c=\"1\"><d/></b></a>", 0, 0, 0, "a{b[c='1']{d}}"},
    {"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<a/>", 0, 0, 0, "?xml[version='1.0',encoding='UTF-8']{a}"},
    {"<?xml a=\"1\"/><b/>", 0, 0, 0, "#{?xml[a='1'],b}"},
    {"<?xml a=\"1\"?x><b/>", 0, 0, 0, "?xml[a='1',?x]{b}"},
    {"<a><!-- c --><b/>x<!--d--></a>", 0, 0, 0, "a{!<!--| c |-->,b,'x',!<!--|d|-->}"},
    // Short ASCII texts and values with references, with text enough behind them to be decoded in
    // moves of 16: entities and character references, up to the longest such span (64 bytes).
    {"<a>Cam 1 &#x2014; &quot;B&quot;</a>" PAD, 0, 0, 0, "a{'Cam 1 \\xE2\\x80\\x94 \"B\"'}"},
    {"<a b=\"Cam 1 &#x2014; &quot;Dock &quot;B&quot; 1&quot;\" c=\"&#65;&#x42;\">Channel 1 &amp; time</a>" PAD, 0, 0, 0,
     "a[b='Cam 1 \\xE2\\x80\\x94 \"Dock \"B\" 1\"',c='AB']{'Channel 1 & time'}"},
    {"<a b=\"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv&amp;&lt;x\"" PAD "/>", 0, 0, 0,
     "a[b='vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv&<x']"},
    {"<a>tttttttttttttttttttttttttttttttttttttttttttttttttttttttttt&#65;z</a>" PAD, 0, 0, 0,
     "a{'ttttttttttttttttttttttttttttttttttttttttttttttttttttttttttAz'}"},
    {"<a>x &#xD800; y</a>" PAD, 14, 1, 18, "(empty)"},
    {"<a b=\"1\">t &amp; u</a>", 0, 0, 0, "a[b='1']{'t & u'}"},
    // Positions count characters and lines.
    {"<a>\n<", 4, 2, 2, "(empty)"},
    {"<a>\xC3\xA9\xE2\x82\xAC\n\n  &bad;</a>", 14, 3, 10, "(empty)"},
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, CodePositionAndTree)
{
    const ParseCase& c = GetParam();
    XmlParseOutcome outcome{-1, -1, -1};
    CXmlNode doc = CXmlNode::ParseString(c.input, nullptr, &outcome);
    EXPECT_EQ(outcome.error, c.code) << c.input;
    if (c.code != 0) {
        EXPECT_EQ(outcome.line, c.line) << c.input;
        EXPECT_EQ(outcome.column, c.column) << c.input;
    } else {
        // Success writes only the code.
        EXPECT_EQ(outcome.line, -1);
        EXPECT_EQ(outcome.column, -1);
    }
    bool parentsOk = true;
    EXPECT_EQ(Dump(doc, &parentsOk), c.tree) << c.input;
    EXPECT_TRUE(parentsOk);
    if (!doc.IsEmpty()) {
        EXPECT_TRUE(doc.GetParent().IsEmpty()) << "the result is never left with a parent";
    }
}

INSTANTIATE_TEST_SUITE_P(Xml, ParseTable, testing::ValuesIn(kCases));

TEST(XmlParse, NoTextIsError11)
{
    XmlParseOutcome outcome{-1, -1, -1};
    EXPECT_TRUE(CXmlNode::ParseString(nullptr, nullptr, &outcome).IsEmpty());
    EXPECT_EQ(outcome.error, 11);
    EXPECT_EQ(outcome.line, 0);
    EXPECT_EQ(outcome.column, 0);
    EXPECT_TRUE(CXmlNode::ParseString(nullptr).IsEmpty());
}

std::string Nested(int depth, bool declaration)
{
    std::string s = declaration ? "<?xml version=\"1.0\"?>" : "";
    for (int i = 0; i < depth; ++i)
        s += "<e>";
    s += "x";
    for (int i = 0; i < depth; ++i)
        s += "</e>";
    return s;
}

TEST(XmlParse, NestingIsBounded)
{
    XmlParseOutcome outcome{};
    CXmlNode ok = CXmlNode::ParseString(Nested(XML_MAX_DEPTH, false).c_str(), nullptr, &outcome);
    EXPECT_EQ(outcome.error, 0);
    ASSERT_FALSE(ok.IsEmpty());
    CXmlNode n = ok;
    for (int i = 1; i < XML_MAX_DEPTH; ++i)
        n = n.GetChildNode("e");
    ASSERT_STREQ(n.GetText(0), "x");

    // The declaration is a level of its own.
    for (bool decl : {false, true}) {
        int depth = decl ? XML_MAX_DEPTH : XML_MAX_DEPTH + 1;
        EXPECT_TRUE(CXmlNode::ParseString(Nested(depth, decl).c_str(), nullptr, &outcome).IsEmpty());
        EXPECT_EQ(outcome.error, XML_ERROR_TOO_DEEP);
    }
    // Deep garbage fails the same way and quickly, never by running out of stack.
    std::string deep;
    for (int i = 0; i < 300000; ++i)
        deep += "<a>";
    std::string decls;
    for (int i = 0; i < 100000; ++i)
        decls += "<?d?>";
    for (const std::string* s : {&deep, &decls}) {
        EXPECT_TRUE(CXmlNode::ParseString(s->c_str(), nullptr, &outcome).IsEmpty());
        EXPECT_EQ(outcome.error, XML_ERROR_TOO_DEEP);
    }
}

struct TagCase {
    const char* input;
    const char* tag;
    int code;
    const char* tree;
};

const TagCase kTagCases[] = {
    {"<a><b>1</b></a>", "A", 0, "a{b{'1'}}"},
    {"<a><b>1</b></a>", "b", 0, "b{'1'}"},
    {"<?xml?><a><b>1</b></a>", "a", 0, "a{b{'1'}}"},
    {"<?xml?><?inner?><c/>", "c", 0, "c"},
    {"<a><b>1</b></a>", "c", 13, "(empty)"},
    {"<a><b>1</a>", "b", 1, "b{'1'}"},
    {"<a>&bad;</a>", "a", 14, "(empty)"},
    {"<a/>", "", 0, "a"},
};

TEST(XmlParse, TagSelectsTheElement)
{
    for (const TagCase& c : kTagCases) {
        XmlParseOutcome outcome{-1, -1, -1};
        CXmlNode node = CXmlNode::ParseString(c.input, c.tag, &outcome);
        EXPECT_EQ(outcome.error, c.code) << c.input << " " << c.tag;
        EXPECT_EQ(Dump(node), c.tree) << c.input << " " << c.tag;
        if (c.code == 13) {
            EXPECT_EQ(outcome.line, 0);
            EXPECT_EQ(outcome.column, 0);
        }
    }
}

struct RootCase {
    const char* input;
    const char* name;
    const char* found; // dump of the element found
};

const RootCase kRootCases[] = {
    {"<?xml version=\"1.0\"?><ResponseStatus><statusCode>1</statusCode></ResponseStatus>", "ResponseStatus",
     "ResponseStatus{statusCode{'1'}}"},
    {"<ResponseStatus><statusCode>1</statusCode></ResponseStatus>", "responsestatus",
     "ResponseStatus{statusCode{'1'}}"},
    {"\xEF\xBB\xBF<?xml version=\"1.0\"?><ResponseStatus/>", "ResponseStatus", "ResponseStatus"},
    {"\xEF\xBB\xBF<ResponseStatus/>", "ResponseStatus", "ResponseStatus"},
    {"<?xml version=\"1.0\"?><Other/>", "ResponseStatus", "(empty)"},
    {"<Other><x/></Other>", "ResponseStatus", "(empty)"},
    {"<a>&bad;</a>", "a", "(empty)"},
};

TEST(XmlFindRoot, FindsTheDocumentElementWithOrWithoutDeclaration)
{
    for (const RootCase& c : kRootCases) {
        CXmlNode doc = CXmlNode::ParseString(c.input);
        CXmlNode root = XmlFindRoot(doc, c.name);
        EXPECT_EQ(Dump(root), c.found) << c.input;
        doc = CXmlNode();
        EXPECT_EQ(Dump(root), c.found) << "the found element outlives the document";
    }
    EXPECT_TRUE(XmlFindRoot(CXmlNode(), "a").IsEmpty());
    CXmlNode a = CXmlNode::ParseString("<a/>");
    EXPECT_TRUE(XmlFindRoot(a, nullptr).IsEmpty());
}

struct TokenCase {
    const char* input;
    XmlTokenKind kind;
    const char* token;
};

const TokenCase kTokens[] = {
    {"", XML_TOKEN_END, ""},
    {"  \t\r\n", XML_TOKEN_END, ""},
    {" <![cdata[", XML_TOKEN_CLEAR, "<![cdata["},
    {"<!--x", XML_TOKEN_CLEAR, "<!--"},
    {"<!doctype", XML_TOKEN_CLEAR, "<!doctype"},
    {"<script>", XML_TOKEN_CLEAR, "<script>"},
    {"\"a b\" c", XML_TOKEN_QUOTED, "\"a b\""},
    {"'a\"b' c", XML_TOKEN_QUOTED, "'a\"b'"},
    {"\"a b<", XML_TOKEN_TEXT, "\"a"},
    {"\"ab", XML_TOKEN_TEXT, "\"ab"},
    {"/>", XML_TOKEN_SHORT_CLOSE, "/>"},
    {"/a/b>", XML_TOKEN_TEXT, "/a/b"},
    {"</a", XML_TOKEN_END_TAG_OPEN, "</"},
    {"<?x", XML_TOKEN_DECL_OPEN, "<?"},
    {"<a", XML_TOKEN_TAG_OPEN, "<"},
    {"=", XML_TOKEN_EQUALS, "="},
    {">", XML_TOKEN_TAG_CLOSE, ">"},
    {"ab\"c'd=", XML_TOKEN_TEXT, "ab\"c'd"},
    {"a/b/>", XML_TOKEN_TEXT, "a/b"},
    {"\xC3\xA9t\xC3<x", XML_TOKEN_TEXT, "\xC3\xA9t\xC3<x"},
    {"ab\xE2\x82", XML_TOKEN_TEXT, "ab\xE2\x82"},
};

TEST(XmlTokens, KindsAndExtents)
{
    for (const TokenCase& c : kTokens) {
        XmlParseCursor cursor;
        cursor.text = c.input;
        XmlToken t = XmlGetNextToken(cursor);
        EXPECT_EQ(t.kind, c.kind) << c.input;
        EXPECT_EQ(std::string(t.start, t.length), c.token) << c.input;
    }
}

TEST(XmlEntities, DecodeCopiesAndStopsAtTheSpan)
{
    XmlParseCursor cursor;
    const char* text = "a&lt;b&amp;";
    char* out = XmlDecodeEntities(text, 5, cursor);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "a<");
    std::free(out);
    // An entity cut by the span's end is unknown.
    EXPECT_EQ(XmlDecodeEntities(text, 4, cursor), nullptr);
    EXPECT_EQ(cursor.error, XML_ERROR_ENTITY);
    // A NUL ends the span early.
    char buf[16];
    EXPECT_EQ(XmlDecodeInto(buf, "ab\0&bad;", 8), 2);
    EXPECT_STREQ(buf, "ab");
}

} // namespace
