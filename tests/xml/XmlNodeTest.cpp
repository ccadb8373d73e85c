// Handles, building, lookup and the writer of CXmlNode.
#include "xml/XmlNode.h"
#include "XmlDump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using xmltest::Dump;

namespace {

// Copies the text into a string before handing the buffer back to XmlFreeString, since nothing may
// read it after that. The length starts at -1, so a CreateString that leaves it unset fails the
// size check. A null result becomes "(null)" and skips both steps.
std::string Write(const CXmlNode& node, int formatted)
{
    int length = -1;
    char* text = node.CreateString(formatted, &length);
    if (!text)
        return "(null)";
    std::string s(text);
    EXPECT_EQ(size_t(length), s.size());
    XmlFreeString(text);
    return s;
}

// The declaration is itself the top node and the root element is its child, yet the child is
// written after "?>" with no closing tag and no extra indentation. Formatted output puts the text
// of IP on a line of its own, one tab deeper than its tag.
TEST(XmlWriter, NetInfoDocumentOnOneLine)
{
    CXmlNode doc = CXmlNode::CreateTopNode("xml", 1);
    doc.AddAttribute("version", "1.0");
    doc.AddAttribute("encoding", "utf-8");
    CXmlNode info = doc.AddChild("NetInfo", 0, -1);
    info.AddChild("IP", 0, -1).AddText("1.2.3.4", -1);
    EXPECT_EQ(Write(doc, 0), "<?xml version=\"1.0\" encoding=\"utf-8\"?><NetInfo><IP>1.2.3.4</IP></NetInfo>");
    EXPECT_EQ(Write(doc, 1),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<NetInfo>\n\t<IP>\n\t\t1.2.3.4\n\t</IP>\n</NetInfo>\n");
}

// The builders are lambdas without captures, which is what lets them convert to a plain function
// pointer. Each returns its node by value, and that handle keeps the record alive once the
// lambda's own local is gone.
struct WriteCase {
    const char* what;
    CXmlNode (*build)();
    const char* unformatted;
    const char* formatted;
};

const WriteCase kWrites[] = {
    {"formatted element with attribute, text and empty child",
     [] {
         CXmlNode a = CXmlNode::CreateTopNode("a", 0);
         a.AddAttribute("b", "1 & 2");
         a.AddText("x<y", -1);
         a.AddChild("c", 0, -1);
         return a;
     },
     "<a b=\"1 &amp; 2\">x&lt;y<c/></a>", "<a b=\"1 &amp; 2\">\n\tx&lt;y\n\t<c/>\n</a>\n"},
    {"attributes alone give />",
     [] {
         CXmlNode a = CXmlNode::CreateTopNode("a", 0);
         a.AddAttribute("b", "1");
         return a;
     },
     "<a b=\"1\"/>", "<a b=\"1\"/>\n"},
    {"declaration without attributes", [] { return CXmlNode::CreateTopNode("xml", 1); }, "<?xml?>", "<?xml?>\n"},
    {"valueless, empty-valued and nameless attributes",
     [] {
         CXmlNode a = CXmlNode::CreateTopNode("a", 0);
         a.AddAttribute("flag", nullptr);
         a.AddAttribute("e", "");
         // The expected text has no trace of this attribute: an empty name drops the pair on
         // writing, while an empty value is still written as e="" and a null value leaves the bare
         // name.
         a.AddAttribute("", "skipped");
         a.AddAttribute("q", "\"'<>");
         return a;
     },
     "<a flag e=\"\" q=\"&quot;&apos;&lt;&gt;\"/>", "<a flag e=\"\" q=\"&quot;&apos;&lt;&gt;\"/>\n"},
    {"an empty text is not written but still opens the element",
     [] {
         CXmlNode a = CXmlNode::CreateTopNode("a", 0);
         // The empty text counts as an item, which rules out the short form "/>", but it gets no
         // line of its own in the formatted text.
         a.AddText("", -1);
         return a;
     },
     "<a></a>", "<a>\n</a>\n"},
    {"nameless node writes only its items",
     [] {
         // With no tag to write, the indentation differs by kind of item: the text still gets one
         // tab, while the child element starts at column zero.
         CXmlNode top = CXmlNode::CreateTopNode(nullptr, 0);
         top.AddText("t", -1);
         top.AddChild("a", 0, -1).AddChild("b", 0, -1);
         return top;
     },
     "t<a><b/></a>", "\tt\n<a>\n\t<b/>\n</a>\n"},
    {"multi-byte text is copied whole; a stray lead byte carries no markup out",
     [] {
         CXmlNode a = CXmlNode::CreateTopNode("a", 0);
         a.AddText("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", -1);
         // Here a lead byte announces a longer character than the text holds: \xC3 claims two
         // bytes and the second is '<'. Copying two bytes blindly would let a raw '<' into the
         // output, so the writer has to escape it even inside such a character.
         a.AddText("\xC3<\xE2\x82&\xF0\"x", -1);
         a.AddAttribute("v", "\xC3\"");
         return a;
     },
     "<a v=\"\xC3&quot;\">\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3&lt;\xE2\x82&amp;\xF0&quot;x</a>",
     "<a v=\"\xC3&quot;\">\n\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\t\xC3&lt;\xE2\x82&amp;\xF0&quot;x\n</a>\n"},
};

TEST(XmlWriter, Cases)
{
    for (const WriteCase& c : kWrites) {
        // The same node is written in both forms, so the first call must leave nothing behind that
        // changes the second.
        CXmlNode node = c.build();
        EXPECT_EQ(Write(node, 0), c.unformatted) << c.what;
        EXPECT_EQ(Write(node, 1), c.formatted) << c.what;
    }
}

// The input is already in the form the writer produces, so the one-line output must equal it byte
// for byte. The text "t &amp; u" is encoded again on writing, whereas the comment and CDATA
// sections go out as they are: the <b> in the CDATA stays unescaped.
TEST(XmlWriter, ParsedClearSectionsAndDeclarationsRoundTrip)
{
    const char* text = "<?xml version=\"1.0\"?><a x=\"&lt;\"><!--c--><![CDATA[<b>]]>t &amp; u<b/></a>";
    CXmlNode doc = CXmlNode::ParseString(text);
    EXPECT_EQ(Write(doc, 0), text);
    EXPECT_EQ(Write(doc, 1),
              "<?xml version=\"1.0\"?>\n<a x=\"&lt;\">\n\t<!--c-->\n\t<![CDATA[<b>]]>\n\tt &amp; u\n\t<b/>\n</a>\n");
}

TEST(XmlWriter, EmptyNodeGivesNull)
{
    // The 7 is there to be overwritten: a call that gives null must still set the length to 0. The
    // second call shows that the length pointer itself may be null.
    int length = 7;
    EXPECT_EQ(CXmlNode().CreateString(1, &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(CXmlNode().CreateString(0, nullptr), nullptr);
}

TEST(XmlEncode, LengthMatchesOutput)
{
    const char* texts[] = {"", "plain", "&<>\"'", "\xC3\xA9&", "\xE2\x82", "\xF0\x9F\x98\x80<", "\xFF\x80<"};
    for (const char* t : texts) {
        // XmlEncodedLength leaves out the terminating zero, hence the + 1. For the five specials
        // &<>"' it is 5+4+4+6+6 = 25, so the buffer has 26 bytes. The '?' filler makes the check
        // of the last byte prove that the zero was really written.
        std::string out(XmlEncodedLength(t) + 1, '?');
        EXPECT_EQ(XmlEncodeEntities(&out[0], t), out.size() - 1) << t;
        EXPECT_EQ(out.back(), '\0');
    }
    char out[64];
    XmlEncodeEntities(out, "a&b<c>d\"e'f");
    EXPECT_STREQ(out, "a&amp;b&lt;c&gt;d&quot;e&apos;f");
}

// The first byte alone sets the step: \xC2 to \xF4 can lead a character, while \x80, \xC1 and \xF5
// count as single bytes. The following bytes are not validated, so \xE0\x80\x80 still steps 3. The
// end of the text limits the step, and at the end it is 0, so a loop must test for that to finish.
TEST(XmlStep, LengthsByFirstByteNeverPastTheEnd)
{
    EXPECT_EQ(XmlCharStep(""), 0);
    EXPECT_EQ(XmlCharStep("a"), 1);
    EXPECT_EQ(XmlCharStep("\x80"), 1);
    EXPECT_EQ(XmlCharStep("\xC1"), 1);
    EXPECT_EQ(XmlCharStep("\xC2\x80"), 2);
    EXPECT_EQ(XmlCharStep("\xE0\x80\x80"), 3);
    EXPECT_EQ(XmlCharStep("\xF4\x80\x80\x80"), 4);
    EXPECT_EQ(XmlCharStep("\xF5\x80"), 1);
    EXPECT_EQ(XmlCharStep("\xF0\x80"), 2); // cut short by the end of the text
}

TEST(XmlNodeBuild, EmptyNodeAddsNothing)
{
    CXmlNode empty;
    EXPECT_TRUE(empty.AddChild("a", 0, -1).IsEmpty());
    EXPECT_EQ(empty.AddText("t", -1), nullptr);
    // Unlike AddText, a refused AddAttribute does not return null but a pair whose name is null.
    // Callers must look at the name to learn whether the attribute was added.
    XmlAttrPair* pair = empty.AddAttribute("n", "v");
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->name, nullptr);
    EXPECT_TRUE(empty.GetChildNode("a").IsEmpty());
    EXPECT_TRUE(empty.GetChildNodeAt(0).IsEmpty());
    EXPECT_EQ(empty.GetText(0), nullptr);

    // On a node that does exist, a null name or text is refused in the same way and leaves the
    // item count at 0.
    CXmlNode a = CXmlNode::CreateTopNode("a", 0);
    EXPECT_TRUE(a.AddChild(nullptr, 0, -1).IsEmpty());
    EXPECT_EQ(a.AddText(nullptr, -1), nullptr);
    EXPECT_EQ(a.AddAttribute(nullptr, "v"), pair); // the shared empty pair
    EXPECT_EQ(a.GetItemCount(), 0);
    EXPECT_STREQ(CXmlNode::CreateTopNode(nullptr, 0).GetName(), nullptr);
}

TEST(XmlNodeBuild, AttributesAreCopiedAndAppended)
{
    CXmlNode a = CXmlNode::CreateTopNode("a", 0);
    char value[] = "v1";
    XmlAttrPair* p = a.AddAttribute("n1", value);
    // Changing the caller's buffer after the call shows that the pair holds its own copy.
    value[1] = '9';
    EXPECT_STREQ(p->value, "v1");
    a.AddText("t", -1);
    a.AddAttribute("n2", nullptr);
    EXPECT_EQ(Dump(a), "a[n1='v1',n2]{'t'}");
    int index = -1;
    // Attributes have a place in the item order too: n1, t, n2 are items 0, 1 and 2. The index
    // returned counts within the kind, so item 2 is attribute 1. Dump hides this order because it
    // prints attributes first.
    EXPECT_EQ(a.GetItem(2, &index), XML_ITEM_ATTRIBUTE);
    EXPECT_EQ(index, 1);
}

// One building step: child chooses between AddChild and AddText, and name is then the element name
// or the text itself.
struct InsertStep {
    bool child;
    const char* name;
    int position;
};

struct InsertCase {
    InsertStep steps[5];
    int count;
    const char* tree;
};

// A position counts children and texts together, not within one kind. In the last row the items
// are b, a, 't' when 'u' is inserted at 1, so it lands between b and a although it is a text.
// Negative positions and those past the end append: b at 5 with one item present goes last, as
// does d at -7.
const InsertCase kInserts[] = {
    {{{true, "a", -1}, {true, "b", -1}, {false, "t", -1}}, 3, "x{a,b,'t'}"},
    {{{true, "a", -1}, {true, "b", 0}}, 2, "x{b,a}"},
    {{{true, "a", -1}, {false, "t", -1}, {true, "b", 1}}, 3, "x{a,b,'t'}"},
    {{{false, "t1", -1}, {true, "a", -1}, {false, "t2", -1}, {false, "t0", 1}}, 4, "x{'t1','t0',a,'t2'}"},
    {{{true, "a", -1}, {true, "b", 5}, {true, "c", 2}, {true, "d", -7}}, 4, "x{a,b,c,d}"},
    {{{false, "t", -1}, {true, "a", 0}, {true, "b", 0}, {false, "u", 1}}, 4, "x{b,'u',a,'t'}"},
};

TEST(XmlNodeBuild, PositionalInsertKeepsKindOrder)
{
    for (const InsertCase& c : kInserts) {
        CXmlNode x = CXmlNode::CreateTopNode("x", 0);
        for (int i = 0; i < c.count; ++i) {
            const InsertStep& s = c.steps[i];
            if (s.child)
                EXPECT_FALSE(x.AddChild(s.name, 0, s.position).IsEmpty());
            else
                EXPECT_NE(x.AddText(s.name, s.position), nullptr);
        }
        EXPECT_EQ(Dump(x), c.tree);
        // Within one kind the indices of the document order increase.
        int last[4] = {-1, -1, -1, -1};
        for (int i = 0; i < x.GetItemCount(); ++i) {
            // The kind serves as an index into last, so this check needs the item kinds to stay
            // within 0 to 3. For x{b,'u',a,'t'} the indices run child 0, text 0, child 1, text 1.
            // An insert that did not renumber the later items of its kind would break this.
            int index = 0;
            int kind = x.GetItem(i, &index);
            EXPECT_EQ(index, last[kind] + 1) << c.tree;
            last[kind] = index;
        }
    }
}

TEST(XmlNodeLookup, CaseInsensitiveAndPositional)
{
    CXmlNode doc = CXmlNode::ParseString("<r><item>1</item><Item>2</Item><other/></r>");
    ASSERT_FALSE(doc.IsEmpty());
    // The position works as a cursor: the search starts there and a match sets it one past the
    // child found, so repeated calls walk 0, 1, 2. A failed search leaves it at 2 rather than
    // resetting it, and a negative value starts from the first child.
    int pos = 0;
    EXPECT_STREQ(doc.GetChildNode("ITEM", &pos).GetText(0), "1");
    EXPECT_EQ(pos, 1);
    EXPECT_STREQ(doc.GetChildNode("item", &pos).GetText(0), "2");
    EXPECT_EQ(pos, 2);
    EXPECT_TRUE(doc.GetChildNode("item", &pos).IsEmpty());
    EXPECT_EQ(pos, 2);
    pos = -5;
    EXPECT_STREQ(doc.GetChildNode("item", &pos).GetText(0), "1");

    // With a declaration the top node is the declaration, so the root element is looked up as its
    // child. The whole name must match: one letter short finds nothing.
    CXmlNode status = CXmlNode::ParseString("<?xml version=\"1.0\"?><ResponseStatus/>");
    EXPECT_FALSE(status.GetChildNode("responsestatus").IsEmpty());
    EXPECT_TRUE(status.GetChildNode("responsestatu").IsEmpty());

    // This index counts the matching children only, and a negative one means the first match.
    // GetChildNodeAt counts all children and gives an empty node for a negative index.
    EXPECT_STREQ(doc.GetChildNodeByIndex("item", 1).GetText(0), "2");
    EXPECT_STREQ(doc.GetChildNodeByIndex("item", 0).GetText(0), "1");
    EXPECT_STREQ(doc.GetChildNodeByIndex("item", -3).GetText(0), "1");
    EXPECT_TRUE(doc.GetChildNodeByIndex("item", 2).IsEmpty());
    EXPECT_STREQ(doc.GetChildNodeAt(2).GetName(), "other");
    EXPECT_TRUE(doc.GetChildNodeAt(3).IsEmpty());
    EXPECT_TRUE(doc.GetChildNodeAt(-1).IsEmpty());
    EXPECT_EQ(doc.GetChildNodeAt(2).GetText(0), nullptr);
    EXPECT_EQ(doc.GetText(-1), nullptr);
}

TEST(XmlNodeHandles, SharingAndLifetime)
{
    for (bool parsed : {false, true}) {
        // Declared outside the inner block so that it is the one handle left when top and its
        // copies are destroyed.
        CXmlNode child;
        {
            CXmlNode top = parsed ? CXmlNode::ParseString("<a><b>kept</b><c/></a>") : CXmlNode::CreateTopNode("a", 0);
            if (!parsed) {
                top.AddChild("b", 0, -1).AddText("kept", -1);
                top.AddChild("c", 0, -1);
            }
            child = top.GetChildNode("b");
            EXPECT_EQ(child.GetParent().Record(), top.Record());
            CXmlNode copy(top);
            copy = copy; // self-assignment changes nothing
            CXmlNode other;
            other = copy;
            EXPECT_EQ(other.Record(), top.Record());
            CXmlNode moved(std::move(other));
            EXPECT_TRUE(other.IsEmpty());
            EXPECT_EQ(moved.Record(), top.Record());
        }
        // The document is gone; the child that was held lives on without a parent.
        EXPECT_TRUE(child.GetParent().IsEmpty());
        EXPECT_STREQ(child.GetName(), "b");
        EXPECT_STREQ(child.GetText(0), "kept");
        // Building on it still works, parsed or built.
        child.AddText("more", -1);
        // Position 0 puts d before both texts, and the two texts stay separate items that are
        // written side by side as "keptmore".
        child.AddChild("d", 0, 0).AddAttribute("k", "v");
        EXPECT_EQ(Write(child, 0), "<b><d k=\"v\"/>keptmore</b>");
    }
}

// A parsed document is freed as a whole once no handle holds any of its records; until then
// every record a handle holds, and everything below it, stays usable, whichever handle goes
// first (ASan checks the memory).
TEST(XmlNodeHandles, HeldRecordsOfAParsedDocumentOutliveTheOthers)
{
    // The low bit picks which of b and y is released first, and orders 2 and 3 add the built text:
    // order 3 builds on y and then drops y before b. z is held to the end in each order.
    for (int order = 0; order < 4; ++order) {
        CXmlNode b, y, z;
        {
            CXmlNode top = CXmlNode::ParseString("<a><b><x>1</x></b><c><y>2<z>3</z></y></c></a>");
            b = top.GetChildNode("b");
            y = top.GetChildNode("c").GetChildNode("y");
            if (order >= 2)
                y.AddText("built", -1); // arrays moved to the heap by a building operation
            z = y.GetChildNode("z");
        }
        if (order % 2 == 0)
            b = CXmlNode();
        else
            y = CXmlNode();
        if (!b.IsEmpty()) {
            EXPECT_STREQ(b.GetChildNode("x").GetText(0), "1");
        }
        if (!y.IsEmpty()) {
            EXPECT_STREQ(y.GetText(0), "2");
            EXPECT_EQ(z.GetParent().Record(), y.Record());
        }
        EXPECT_STREQ(z.GetText(0), "3");
        b = CXmlNode();
        EXPECT_STREQ(z.GetText(0), "3");
        y = CXmlNode();
        // A parent link does not keep the parent alive: while y was held z still led to it, and
        // with y released the link reads as empty.
        EXPECT_TRUE(z.GetParent().IsEmpty());
        EXPECT_EQ(Write(z, 0), "<z>3</z>");
    }
}

// In a large document the records share the copies of their names; a record kept alone keeps
// its name, whichever record the copy was made for (ASan checks the memory).
TEST(XmlNodeHandles, KeptRecordOfALargeDocumentKeepsItsName)
{
    std::string text = "<a>";
    int items = 0;
    // Grows the text past 80 KiB, beyond the 64 KiB from which names are shared, and counts the
    // items so that the last one is known to hold items - 1.
    for (; text.size() < 80 * 1024; ++items)
        text += "<item><name>" + std::to_string(items) + "</name></item>";
    text += "</a>";
    CXmlNode last;
    {
        CXmlNode doc = CXmlNode::ParseString(text.c_str());
        ASSERT_EQ(doc.GetChildCount(), items);
        // Takes one record from the very end of the document. The handles on the document and on
        // the first item are gone after this block, so last must keep the shared name usable by
        // itself.
        last = doc.GetChildNodeAt(doc.GetChildCount() - 1).GetChildNode("name");
        CXmlNode first = doc.GetChildNodeAt(0).GetChildNode("name");
        EXPECT_STREQ(first.GetName(), "name");
    }
    EXPECT_STREQ(last.GetName(), "name");
    EXPECT_TRUE(last.GetParent().IsEmpty());
    EXPECT_EQ(Write(last, 0), "<name>" + std::to_string(items - 1) + "</name>");
}

// Starts from a parsed node with one text and one child, so 200 rounds give 201 of each. The 200
// attributes all have the same name, which shows that duplicates are appended and not replaced.
TEST(XmlNodeBuild, ManyItemsOnAParsedNode)
{
    CXmlNode doc = CXmlNode::ParseString("<a>t<b/></a>");
    for (int i = 0; i < 200; ++i) {
        doc.AddChild("c", 0, i % 3 == 0 ? 1 : -1);
        doc.AddText("u", -1);
        doc.AddAttribute("n", "v");
    }
    EXPECT_EQ(doc.GetChildCount(), 201);
    EXPECT_EQ(doc.GetTextCount(), 201);
    EXPECT_EQ(doc.GetAttributeCount(), 200);
    // The string passed here is destroyed at the end of this statement, so back must not depend on
    // it when it is written below. The written texts are compared because the item counts of the
    // two trees can differ.
    CXmlNode back = CXmlNode::ParseString(Write(doc, 0).c_str());
    EXPECT_EQ(Write(back, 0), Write(doc, 0)); // adjacent texts merge when read back
}

} // namespace
