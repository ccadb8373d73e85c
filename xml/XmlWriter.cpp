// CXmlNode::CreateString: the same recursive writer runs twice, first only adding up lengths,
// then into one buffer of exactly that length, so the text is allocated once.
#include "xml/XmlNode.h"
#include "xml/XmlRecord.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Measuring sink: counts bytes. Writing sink: copies them.
struct Measure {
    size_t length = 0;
    void Put(const char* s, size_t n)
    {
        (void)s;
        length += n;
    }
    void PutChar(char) { length += 1; }
    void Tabs(int n) { length += size_t(n); }
    // Must return exactly the number of bytes that XmlEncodeEntities writes for the same text,
    // because the buffer is sized from this sum.
    void Encoded(const char* text) { length += XmlEncodedLength(text); }
};

// Does no bounds check: it stays inside the buffer only because WriteNode makes the same calls on
// it as on Measure. A method added to one sink needs a counterpart of equal length in the other.
struct Write {
    char* out;
    void Put(const char* s, size_t n)
    {
        std::memcpy(out, s, n);
        out += n;
    }
    void PutChar(char c) { *out++ = c; }
    void Tabs(int n)
    {
        std::memset(out, '\t', size_t(n));
        out += n;
    }
    void Encoded(const char* text) { out += XmlEncodeEntities(out, text); }
};

inline bool HasName(const char* name) { return name && *name; }

template <class Sink>
void WriteNode(Sink& s, const XmlNodeRecord* r, int level, bool formatted)
{
    const bool named = HasName(r->name);
    // Attributes don't count as content, so an element with attributes alone ends in "/>". An
    // empty text does count: the element is written as <a></a> although the text itself adds
    // nothing.
    const bool hasContent = r->childCount + r->textCount + r->clearCount > 0;
    if (named) {
        if (formatted)
            s.Tabs(level);
        s.PutChar('<');
        if (r->isDeclaration)
            s.PutChar('?');
        s.Put(r->name, std::strlen(r->name));
        for (int32_t i = 0; i < r->attrCount; ++i) {
            const XmlAttrPair& a = r->attrs[i];
            if (!HasName(a.name))
                continue;
            s.PutChar(' ');
            s.Put(a.name, std::strlen(a.name));
            // A null value writes the bare name, while an empty one writes name="".
            if (a.value) {
                s.Put("=\"", 2);
                s.Encoded(a.value);
                s.PutChar('"');
            }
        }
        if (r->isDeclaration)
            s.Put("?>", 2);
        else if (hasContent)
            s.PutChar('>');
        else
            s.Put("/>", 2);
        if (formatted)
            s.PutChar('\n');
    }
    // A nameless node or a declaration adds no depth: children of a nameless top node at level 0
    // stay at level 0, those of a named element there go to level 1.
    const int childLevel = (named && !r->isDeclaration) ? level + 1 : level;
    const int32_t items = XmlItemCount(r);
    for (int32_t i = 0; i < items; ++i) {
        const int32_t entry = r->order[i];
        // The low two bits are the kind, the rest the index: entry 9 is index 2 of kind 1.
        const int32_t index = entry >> 2;
        switch (entry & 3) {
        case XML_ITEM_CHILD: WriteNode(s, r->children[index], childLevel, formatted); break;
        case XML_ITEM_TEXT: {
            const char* text = r->texts[index];
            if (!*text)
                break; // encodes to nothing
            if (formatted)
                s.Tabs(level + 1);
            s.Encoded(text);
            if (formatted)
                s.PutChar('\n');
            break;
        }
        case XML_ITEM_CLEAR: {
            const XmlClearItem& c = r->clears[index];
            if (formatted)
                s.Tabs(level + 1);
            // Written raw, without entity encoding, between its own delimiters.
            s.Put(c.open, std::strlen(c.open));
            s.Put(c.value, std::strlen(c.value));
            s.Put(c.close, std::strlen(c.close));
            if (formatted)
                s.PutChar('\n');
            break;
        }
        default: // attributes are written in the head
            break;
        }
    }
    // Has to match the case that ended the head with a plain '>', or tags would be left
    // unbalanced.
    if (named && !r->isDeclaration && hasContent) {
        if (formatted)
            s.Tabs(level);
        s.Put("</", 2);
        s.Put(r->name, std::strlen(r->name));
        s.PutChar('>');
        if (formatted)
            s.PutChar('\n');
    }
}

} // namespace

// The caller owns the malloc'd result. On a null return *length is 0; a record that writes nothing
// gives an empty string instead.
char* CXmlNode::CreateString(int formatted, int* length) const
{
    if (length)
        *length = 0;
    if (!m_pRecord)
        return nullptr;
    Measure m;
    WriteNode(m, m_pRecord, 0, formatted != 0);
    // The length is reported as an int: larger output is refused rather than cut.
    if (m.length >= size_t(INT_MAX))
        return nullptr;
    char* text = static_cast<char*>(std::malloc(m.length + 1));
    if (!text)
        return nullptr;
    Write w{text};
    // Needs the same record, level and flag as the measuring pass, with the tree unchanged in
    // between.
    WriteNode(w, m_pRecord, 0, formatted != 0);
    *w.out = '\0';
    if (length)
        *length = int(m.length);
    return text;
}
