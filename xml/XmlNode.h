// CXmlNode: the library's small reference-counted XML document tree, its writer and its
// tolerant single-pass parser. A CXmlNode is a handle on one record (or on none: the empty
// node, which stands for "not found", a failed parse and a failed insertion).
//
// Documents are not thread-safe: reference counts are plain integers, so a document and every
// handle into it belong to one thread at a time. Separate documents are independent.
#pragma once

#include <cstddef>
#include <cstdint>

// Error codes of ParseString (XmlParseOutcome::error). Readers treat anything but 0 as failure.
enum XmlParseError : int32_t {
    XML_ERROR_NONE = 0,
    XML_ERROR_NOT_CLOSED = 1,        // text ended inside an element, or an end tag named another
    XML_ERROR_NO_TAG_NAME = 4,       // "<" or "<?" not followed by a name
    XML_ERROR_BAD_END_TAG = 5,       // "</" not followed by a name and ">"
    XML_ERROR_UNMATCHED_END_TAG = 7, // an end tag that matches no open element
    XML_ERROR_UNCLOSED_SECTION = 8,  // a clear section without its closing text
    XML_ERROR_BAD_TAG_TOKEN = 9,     // a token that may not stand where it stands in a start tag
    XML_ERROR_NO_TEXT = 11,          // no text was given
    XML_ERROR_TAG_NOT_FOUND = 13,    // the element asked for by name is not in the document
    XML_ERROR_ENTITY = 14,           // unknown entity or malformed character reference
    XML_ERROR_TOO_DEEP = 15,         // elements nested deeper than XML_MAX_DEPTH
    XML_ERROR_NO_MEMORY = 16,        // the tree could not be allocated
};

// Deepest nesting of elements (declarations included) that a parse accepts.
constexpr int XML_MAX_DEPTH = 256;
// The stack a thread needs to parse, write and release the deepest document the parser accepts
// (XML_MAX_DEPTH levels; the parse keeps its levels on the heap, the writer and the release
// descend with a few hundred bytes of recursion per level; measured: under 96 KiB in a release
// build), with room for the caller's own frames. The rule: every thread of this library
// that parses XML is created with at least this stack; the runtime scales thread stacks in
// sanitizer builds, so the rule holds there too.
constexpr int XML_PARSE_STACK_BYTES = 256 * 1024;

struct XmlParseOutcome {
    int32_t error;
    int32_t line;
    int32_t column;
};

// An attribute; value is null for an attribute written without a value.
struct XmlAttrPair {
    char* name;
    char* value;
};

// One entry of the parser's clear-section table ("<![CDATA[" ... "]]>" and the like).
struct XmlClearTag {
    const char* open;
    int openLength;
    const char* close;
    int closeLength;
};

// A clear section: what stood between its opening and closing texts, kept as it stood.
// open and close point into the clear-section table (not owned).
struct XmlClearItem {
    char* value;
    const char* open;
    const char* close;
};

// Kinds of the entries of a node's document order.
enum XmlItemKind : int {
    XML_ITEM_CHILD = 0,
    XML_ITEM_ATTRIBUTE = 1,
    XML_ITEM_TEXT = 2,
    XML_ITEM_CLEAR = 3,
};

struct XmlNodeRecord;
struct XmlParseCursor;

class CXmlNode {
public:
    CXmlNode() noexcept : m_pRecord(nullptr) {}
    CXmlNode(const CXmlNode& other) noexcept;
    CXmlNode(CXmlNode&& other) noexcept;
    CXmlNode& operator=(const CXmlNode& other) noexcept;
    CXmlNode& operator=(CXmlNode&& other) noexcept;
    ~CXmlNode();

    bool IsEmpty() const { return m_pRecord == nullptr; }

    // Building. On the empty node every building operation adds nothing.
    // A new parentless node; name null gives a nameless node.
    static CXmlNode CreateTopNode(const char* name, int isDeclaration);
    // position -1 (or any value outside 0 .. items-1) appends; a position inside that range
    // inserts at that place of the document order. name null adds nothing (empty node).
    CXmlNode AddChild(const char* name, int isDeclaration, int position = -1);
    // Appends an attribute (value null: without value). The pair stays valid until the node's
    // attributes change. name null adds nothing and returns a shared empty pair.
    XmlAttrPair* AddAttribute(const char* name, const char* value);
    // Adds a copy of text (stored as given, encoded only when written); returns the copy.
    const char* AddText(const char* text, int position = -1);

    // Lookup. Names are compared ignoring ASCII letter case. Each result holds its own reference.
    // First child at index >= *position (0 when position is null) named name; on success
    // *position becomes its index + 1, so repeated calls walk all children of that name.
    CXmlNode GetChildNode(const char* name, int* position = nullptr) const;
    // The n-th child (from 0; n <= 0 gives the first) named name.
    CXmlNode GetChildNodeByIndex(const char* name, int n) const;
    // The i-th child in child order.
    CXmlNode GetChildNodeAt(int i) const;
    // The i-th text of the node, or null.
    const char* GetText(int i) const;

    // Read-only views of the record (null / 0 / empty on the empty node).
    const char* GetName() const;
    bool IsDeclaration() const;
    CXmlNode GetParent() const;
    int GetChildCount() const;
    int GetTextCount() const;
    int GetClearCount() const;
    int GetAttributeCount() const;
    const XmlAttrPair* GetAttribute(int i) const;
    const XmlClearItem* GetClear(int i) const;
    // Document order: number of items, and the kind and kind-array index of item i
    // (-1 when i is out of range).
    int GetItemCount() const;
    int GetItem(int i, int* index) const;

    // Writes the node and everything below it into a newly allocated NUL-terminated text that
    // the caller releases with XmlFreeString. formatted != 0 indents with TABs and breaks
    // lines; 0 writes one line. *length (when given) receives the length without the NUL.
    // The empty node (or an allocation failure) gives null and *length = 0.
    char* CreateString(int formatted, int* length) const;

    // Parses text into a tree. With a declaration first the result is the declaration node
    // with the document's root as its child; without one, the root element itself; otherwise
    // the nameless top node. tag (null or empty: unused) names the element to return.
    // outcome (optional) receives the error code and, when it is not 0, its line and column.
    static CXmlNode ParseString(const char* text, const char* tag = nullptr, XmlParseOutcome* outcome = nullptr);

    // The record behind the handle (for the parser and writer of this folder).
    XmlNodeRecord* Record() const { return m_pRecord; }
    // Takes over one reference to record (no count is added).
    static CXmlNode Adopt(XmlNodeRecord* record) noexcept;

private:
    bool ParseElement(XmlParseCursor& cursor, int depth);

    XmlNodeRecord* m_pRecord;
};

// Finds a document element by name (ASCII case ignored) in a parse result, whether the result
// is that element itself, a declaration holding it, or the nameless top node: when parsed is
// not named name, its children are scanned in order and declaration children are entered.
// The empty node when there is none.
CXmlNode XmlFindRoot(const CXmlNode& parsed, const char* name);

// Releases a text returned by CreateString.
void XmlFreeString(char* text);

// UTF-8 stepping shared by the writer and the parser: the byte length of the character at p,
// judged by its first byte (0 at the terminating NUL), never stepping past a NUL.
int XmlCharStep(const char* p);

// Length of text with "&<>\"'" replaced by their entities (the measuring pass of the writer).
size_t XmlEncodedLength(const char* text);
// Writes text into out with the entity characters replaced and a NUL at the end; out holds at
// least XmlEncodedLength(text) + 1 bytes. Returns the number of bytes written before the NUL.
size_t XmlEncodeEntities(char* out, const char* text);
