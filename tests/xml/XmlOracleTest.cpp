// This parser and writer against independent parsers (libxml2, expat, pugixml):
// - generated documents in the subset all of them read alike give the same tree everywhere;
// - documents the writer produces are read by libxml2 as the tree that was built;
// - a table of the places where this parser intentionally reads differently, each row stating
//   this parser's verdict and tree and each oracle's verdict.
#include "XmlOracles.h"
#include "XmlDump.h"

#include "runtime/OsaString.h"
#include "xml/XmlNode.h"

#include <gtest/gtest.h>

#include <cstring>

#include <random>
#include <string>

using namespace xmltest;

namespace {

// ---- this library

void FromOurs(const CXmlNode& n, CElem& e)
{
    // A null name becomes "", because building a std::string from a null pointer is undefined. The
    // result has the same CElem form that the oracles fill, so one Canon prints all four trees.
    e.name = n.GetName() ? n.GetName() : "";
    for (int i = 0; i < n.GetAttributeCount(); ++i) {
        const XmlAttrPair* a = n.GetAttribute(i);
        // A null value is stored as "", so Canon cannot tell an attribute without a value from an
        // empty one. The divergence table compares Dump text instead, where the former reads a[b].
        e.attrs.push_back({a->name, a->value ? a->value : ""});
    }
    // GetItem gives the kind of item i and, through index, its place among the items of that kind.
    // Text, child, text is thus read as text 0, child 0, text 1, which keeps mixed content in
    // document order.
    for (int i = 0; i < n.GetItemCount(); ++i) {
        int index = 0;
        switch (n.GetItem(i, &index)) {
        case XML_ITEM_CHILD: {
            auto child = std::make_shared<CElem>();
            FromOurs(n.GetChildNodeAt(index), *child);
            e.items.push_back({'E', "", child});
            break;
        }
        case XML_ITEM_TEXT: AddText(e, n.GetText(index)); break;
        case XML_ITEM_CLEAR: {
            const XmlClearItem* c = n.GetClear(index);
            // The opening text is compared exactly. Any other clear section, such as PRE, gets
            // '?', a kind that no oracle fills in, so its canonical text cannot agree with theirs.
            char kind = std::strcmp(c->open, "<!--") == 0 ? 'M' : std::strcmp(c->open, "<![CDATA[") == 0 ? 'C' : '?';
            e.items.push_back({kind, c->value, nullptr});
            break;
        }
        default: break;
        }
    }
}

// Canonical document element of a tree: a declaration's or the top node's only element.
std::string OursCanon(const CXmlNode& doc)
{
    // The empty node gives "", the same value by which the oracles report a refused document.
    if (doc.IsEmpty())
        return "";
    CXmlNode root = doc;
    while (!root.IsEmpty() && (root.IsDeclaration() || !root.GetName() || !*root.GetName())) {
        // Only child elements count, so text beside the root goes unnoticed here. With none or
        // several the marker is returned, which matches no oracle's result; ?xml{a} has one child
        // and goes on to a.
        if (root.GetChildCount() != 1)
            return "(not one element)";
        root = root.GetChildNodeAt(0);
    }
    CElem e;
    FromOurs(root, e);
    return Canon(e);
}

class Gen {
public:
    explicit Gen(unsigned seed) : m_rng(seed) {}

    // Gives 0 to n - 1. n must be positive, since R(0) would divide by zero.
    int R(int n) { return int(m_rng() % unsigned(n)); }

    std::string Name()
    {
        static const char first[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
        static const char rest[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789.-";
        for (;;) {
            // The "- 1" leaves out the array's terminating NUL. R(8) adds 0 to 7 characters, so a
            // name has 1 to 8. No colon can occur, which keeps namespace prefixes out of the
            // comparison.
            std::string n(1, first[R(sizeof first - 1)]);
            for (int i = R(8); i > 0; --i)
                n += rest[R(sizeof rest - 1)];
            // "pre" and "script" open clear sections here; "xml..." names are reserved.
            std::string low;
            // The comparison is made in lower case because clear sections open in any letter case:
            // "PRE" and "Script" have to be drawn again as well.
            for (char c : n)
                low += char(OSA_AsciiLower(c));
            if (low != "pre" && low != "script" && low.compare(0, 3, "xml") != 0)
                return n;
        }
    }

    // Escaped character data: raw characters, multi-byte text, entities and references.
    // quote: the attribute's quote (0 in content); refs: entities allowed.
    std::string Chars(char quote, bool refs, int maxLength)
    {
        // Each entry is a whole character, so a multi-byte sequence is never split. '<' and '&'
        // are absent because they would start markup, and ']' because "]]>" must not arise in text
        // or end a CDATA section early. Tab and newline are absent too: XML parsers turn them into
        // spaces in attribute values.
        static const char* raw[] = {"a",
                                    "b",
                                    "Z",
                                    "0",
                                    "9",
                                    " ",
                                    ".",
                                    ",",
                                    ";",
                                    ":",
                                    "!",
                                    "?",
                                    "/",
                                    "=",
                                    "(",
                                    ")",
                                    "+",
                                    "#",
                                    "%",
                                    "*",
                                    "@",
                                    ">",
                                    "\"",
                                    "'",
                                    "\xC3\xA9",
                                    "\xE2\x82\xAC",
                                    "\xF0\x9F\x98\x80",
                                    "\xE4\xB8\xAD"};
        // The five predefined entities plus decimal and hexadecimal references. The x is lower
        // case throughout, as a capital X is refused by libxml2 and expat (see kDivergences).
        static const char* ents[] = {"&amp;",  "&lt;",   "&gt;",     "&quot;",    "&apos;",  "&#65;",
                                     "&#x42;", "&#233;", "&#x20AC;", "&#x1F600;", "&#x263a;"};
        std::string s;
        int n = 1 + R(maxLength);
        for (int i = 0; i < n; ++i) {
            if (refs && R(5) == 0) {
                s += ents[R(sizeof ents / sizeof *ents)];
                continue;
            }
            const char* c = raw[R(sizeof raw / sizeof *raw)];
            // A raw quote equal to the enclosing one would end the value early, so its entity is
            // written instead. The other quote character may stay as it is.
            if (quote && c[0] == quote)
                c = quote == '"' ? "&quot;" : "&apos;";
            if (!refs && c[0] == '&')
                c = "x";
            s += c;
        }
        return s;
    }

    // Empty two times out of three, otherwise one to three equal characters. Where it touches
    // text, Canon's trimming removes it, so it varies the input without changing the expected
    // tree.
    std::string Space() { return R(3) == 0 ? std::string(1 + R(3), R(2) ? ' ' : '\n') : ""; }

    void Element(std::string& out, int depth)
    {
        std::string name = Name();
        out += "<" + name;
        std::vector<std::string> used;
        for (int i = R(4); i > 0; --i) {
            std::string a = Name();
            bool dup = false;
            for (const std::string& u : used)
                dup = dup || u == a;
            // A repeated name is dropped, because this parser keeps duplicate attributes while
            // libxml2 and expat refuse the document. An element may therefore get fewer attributes
            // than were drawn.
            if (dup)
                continue;
            used.push_back(a);
            char q = R(2) ? '"' : '\'';
            out += " " + a + (R(4) == 0 ? " = " : "=") + q + Chars(q, true, 12) + q;
        }
        out += Space();
        int items = R(5);
        if (items == 0 && R(2)) {
            out += "/>";
            return;
        }
        out += ">";
        // Kinds first: 0 text, 1 CDATA, 2 comment, 3 element.
        std::vector<int> kinds;
        for (int i = 0; i < items; ++i) {
            // Kind 3 can be drawn only below depth 6, which bounds the recursion: elements stand
            // at depths 0 to 6, seven levels at most. The whole list is drawn before anything is
            // written because a text has to know what follows it.
            int kind = R(depth < 6 ? 4 : 3);
            // libxml2 joins adjacent CDATA sections: keep texts and CDATA apart from their own kind.
            if ((kind == 0 || kind == 1) && !kinds.empty() && kinds.back() == kind)
                kind = 2;
            kinds.push_back(kind);
        }
        for (size_t i = 0; i < kinds.size(); ++i) {
            out += Space();
            switch (kinds[i]) {
            case 0: {
                // A text that ends at a clear section is kept undecoded here: only plain
                // characters may stand right before one.
                bool clearNext = i + 1 < kinds.size() && (kinds[i + 1] == 1 || kinds[i + 1] == 2);
                out += Chars(0, !clearNext, 20);
                break;
            }
            // The fixed "<&" at the end puts markup characters into every section, so a parser
            // that decoded or interpreted them would give a different value.
            case 1: out += "<![CDATA[" + Chars(0, false, 15) + "<&]]>"; break;
            // The body never contains "--", which libxml2 and expat refuse. The leading space in "
            // note " matters, since Canon does not trim comments.
            case 2: out += "<!--" + std::string(R(2) ? " note " : "") + "c" + std::to_string(R(100)) + "-->"; break;
            default: Element(out, depth + 1); break;
            }
        }
        out += Space() + "</" + name + Space() + ">";
    }

    std::string Document()
    {
        std::string out;
        // The declaration has to be the very first thing in an XML document, so the optional
        // whitespace is added only after it.
        if (R(2))
            out += std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + (R(2) ? "\n" : "");
        out += Space();
        Element(out, 0);
        out += Space();
        return out;
    }

private:
    // Every draw advances this one state, so adding or removing a call to R changes everything
    // generated after it.
    std::mt19937 m_rng;
};

TEST(XmlDifferential, GeneratedDocumentsReadAlikeEverywhere)
{
    // The fixed seed makes a run repeatable, and a failure message prints the whole document.
    Gen g(20261226);
    for (int i = 0; i < 400; ++i) {
        std::string doc = g.Document();
        XmlParseOutcome outcome{};
        CXmlNode ours = CXmlNode::ParseString(doc.c_str(), nullptr, &outcome);
        ASSERT_EQ(outcome.error, 0) << doc;
        std::string mine = OursCanon(ours);
        std::string lx = LibxmlCanon(doc);
        ASSERT_FALSE(lx.empty()) << "libxml2 refused a generated document:\n" << doc;
        EXPECT_EQ(mine, lx) << doc;
        EXPECT_EQ(ExpatCanon(doc), lx) << doc;
        EXPECT_EQ(PugiCanon(doc), lx) << doc;
        // The EXPECT checks do not leave the loop by themselves; this stops at the first differing
        // document instead of printing hundreds.
        if (HasFailure())
            break;
    }
}

// Built trees: elements, attributes with every character that needs an entity, texts.
void BuildElement(Gen& g, CXmlNode node, int depth)
{
    // Values are given unescaped and the writer has to escape them. "&amp; stays text" must come
    // back with its five characters "&amp;" intact, so the ampersand itself needs escaping. The
    // draws below use R(10), which has to match the number of entries.
    static const char* values[] = {"plain",           "a & b", "<tag>",
                                   "say \"hi\"",      "it's",  "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
                                   "x=1/>",           "",      "&amp; stays text",
                                   "\xF0\x9F\x98\x80"};
    for (int i = g.R(3); i > 0; --i)
        node.AddAttribute(("a" + std::to_string(i)).c_str(), values[g.R(10)]);
    bool lastText = false;
    for (int i = g.R(5); i > 0; --i) {
        // Two texts in a row would be read back as one, since nothing in the written document
        // separates them. At depth 6 no element is added either, so such a turn may add nothing.
        if (!lastText && g.R(2)) {
            const char* v = values[g.R(10)];
            node.AddText(*v ? v : "t", -1);
            lastText = true;
        } else if (depth < 6) {
            // The node is passed by value, yet additions made through the copy must reach the
            // caller's tree: the test prints top after building through root.
            BuildElement(g, node.AddChild(g.Name().c_str(), 0, -1), depth + 1);
            lastText = false;
        }
    }
}

TEST(XmlWriterOracle, LibxmlReadsWhatWasBuilt)
{
    Gen g(7);
    for (int i = 0; i < 200; ++i) {
        CXmlNode top;
        CXmlNode root;
        if (g.R(2)) {
            top = CXmlNode::CreateTopNode("xml", 1);
            top.AddAttribute("version", "1.0");
            top.AddAttribute("encoding", "utf-8");
            root = top.AddChild(g.Name().c_str(), 0, -1);
        } else {
            // Without a declaration the root is itself the top node, so both variables refer to
            // it.
            top = root = CXmlNode::CreateTopNode(g.Name().c_str(), 0);
        }
        BuildElement(g, root, 0);
        const std::string built = OursCanon(top);
        // Both layouts must give the same canonical text. Whitespace added between elements
        // disappears because Canon trims texts and drops blank ones.
        for (int formatted : {0, 1}) {
            char* text = top.CreateString(formatted, nullptr);
            ASSERT_NE(text, nullptr);
            std::string s(text);
            // The string belongs to the caller and is released with XmlFreeString. It is copied
            // into s first, since the checks below still need it.
            XmlFreeString(text);
            EXPECT_EQ(LibxmlCanon(s), built) << s;
            XmlParseOutcome outcome{};
            CXmlNode back = CXmlNode::ParseString(s.c_str(), nullptr, &outcome);
            EXPECT_EQ(outcome.error, 0) << s;
            EXPECT_EQ(OursCanon(back), built) << s;
        }
        if (HasFailure())
            break;
    }
}

// Where this parser reads differently by design. ours: the parse code and the dump of the
// result; the oracles: whether each accepts the document (true) or refuses it (false).
struct Divergence {
    const char* what;
    const char* input;
    // 0 is success. Code 1 still comes with a tree, while the rows with other codes expect
    // "(empty)".
    int code;
    const char* tree;
    // These flags record acceptance only. In "text is trimmed" all three accept the document,
    // although their trees may keep the spaces.
    bool libxml2;
    bool expat;
    bool pugixml;
};

const Divergence kDivergences[] = {
    {"end tags match ignoring case", "<a></A>", 0, "a", false, false, false},
    {"attributes without value", "<a b/>", 0, "a[b]", false, false, false},
    {"unquoted attribute values", "<a b=1/>", 0, "a[b='1']", false, false, false},
    {"duplicate attributes are kept", "<a b=\"1\" b=\"2\"/>", 0, "a[b='1',b='2']", false, false, true},
    {"PRE is a clear section", "<a><PRE><b></PRE></a>", 0, "a{!<PRE>|<b>|</PRE>}", false, false, false},
    {"Script is a clear section (opened in any case, closed exactly)", "<a><script>if (x<y) {}</Script></a>", 0,
     "a{!<Script>|if (x<y) {}|</Script>}", false, false, false},
    {"the declaration is the parent of the root", "<?xml version=\"1.0\"?><a/>", 0, "?xml[version='1.0']{a}", true,
     true, true},
    {"a processing instruction is an unclosed declaration", "<a><?pi x?></a>", 1, "a{?pi[x]}", true, true, true},
    {"an enclosing end tag closes open elements (code 1, tree kept)", "<a><b></a>", 1, "a{b}", false, false, false},
    {"entity names ignore case", "<a>&LT;</a>", 0, "a{'<'}", false, false, true},
    {"text is trimmed", "<a>  x  </a>", 0, "a{'x'}", true, true, true},
    {"text that ends at a clear section is not decoded", "<a>1 &amp; 2<!--c--></a>", 0, "a{'1 &amp; 2',!<!--|c|-->}",
     true, true, true},
    {"items after the root keep the top node", "<a/>tail<b/>", 0, "#{a,'tail',b}", false, false, true},
    {"comments may hold --", "<a><!-- x -- y --></a>", 0, "a{!<!--| x -- y |-->}", false, false, true},
    {"DOCTYPE ends at its first > and declares nothing", "<!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>", 14, "(empty)",
     true, true, true},
    {"the empty text is a document", "", 0, "#", false, false, false},
    {"a byte-order mark is text of the top node", "\xEF\xBB\xBF<a/>", 0, "#{'\\xEF\\xBB\\xBF',a}", true, true, true},
    {"control characters by reference", "<a>&#1;</a>", 0, "a{'\\x01'}", false, false, true},
    {"bytes are not checked as UTF-8", "<a>\xFF</a>", 0, "a{'\\xFF'}", false, false, true},
    {"a stray end tag after the root ends the parse (code 1)", "<a/></b>", 1, "a", false, false, false},
    {"an element left open at the end (code 1, tree kept)", "<a><b>", 1, "a{b}", false, false, false},
    {"references beyond Unicode fail", "<a>&#x110000;</a>", 14, "(empty)", false, false, true},
    {"hexadecimal references with a capital X", "<a>&#X42;</a>", 0, "a{'B'}", false, false, true},
    {"a '<' in an attribute fails", "<a b=\"x<y\"/>", 9, "(empty)", false, false, true},
};

TEST(XmlDifferential, IntendedDivergences)
{
    // Rows are independent and checked with EXPECT, so one run reports every mismatch, labelled by
    // what.
    for (const Divergence& d : kDivergences) {
        XmlParseOutcome outcome{};
        CXmlNode ours = CXmlNode::ParseString(d.input, nullptr, &outcome);
        EXPECT_EQ(outcome.error, d.code) << d.what;
        // Dump is used rather than OursCanon because it also shows what the canonical form leaves
        // out, such as the declaration, the nameless top node and the delimiters of clear
        // sections.
        EXPECT_EQ(Dump(ours), d.tree) << d.what;
        // An accepted document gives at least its root's name, so a non-empty text means accepted.
        EXPECT_EQ(!LibxmlCanon(d.input).empty(), d.libxml2) << d.what << " (libxml2)";
        EXPECT_EQ(!ExpatCanon(d.input).empty(), d.expat) << d.what << " (expat)";
        EXPECT_EQ(!PugiCanon(d.input).empty(), d.pugixml) << d.what << " (pugixml)";
    }
}

} // namespace
