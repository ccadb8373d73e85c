// The parser's cursor, tokens and entity decoding (internal to xml/; tests use them directly).
#pragma once

#include "xml/XmlNode.h"
#include "xml/XmlRecord.h"

#include <cstddef>
#include <cstdint>
#include <vector>

enum XmlTokenKind : int {
    XML_TOKEN_END,          // end of the text
    XML_TOKEN_CLEAR,        // a clear-section opener ("<![CDATA[", "<!--", ...)
    XML_TOKEN_QUOTED,       // "..." or '...', quotes included
    XML_TOKEN_SHORT_CLOSE,  // "/>"
    XML_TOKEN_END_TAG_OPEN, // "</"
    XML_TOKEN_DECL_OPEN,    // "<?"
    XML_TOKEN_TAG_OPEN,     // "<"
    XML_TOKEN_EQUALS,       // "="
    XML_TOKEN_TAG_CLOSE,    // ">"
    XML_TOKEN_TEXT,         // anything else, up to whitespace, "<", ">", "=", "/>" or the end
};

struct XmlToken {
    XmlTokenKind kind;
    const char* start;
    size_t length;
    const XmlClearTag* clear; // the table entry of a clear-section opener
};

// The clear-section table, in matching order, and its size.
extern const XmlClearTag kXmlClearTags[];
extern const int kXmlClearTagCount;

// Items of the element being filled at one nesting level; moved into the record, at exact
// size, when the element ends.
struct XmlLevelItems {
    // The open element of this level and the length of its name, kept while a child is parsed.
    XmlNodeRecord* record = nullptr;
    size_t nameLength = 0;
    std::vector<XmlNodeRecord*> children;
    std::vector<char*> texts;
    std::vector<XmlClearItem> clears;
    std::vector<XmlAttrPair> attrs;
    std::vector<int32_t> order;
};

// One entry of a parse's table of element names. Element names repeat throughout a document,
// so the records of one document share one arena copy of each name the table remembers; an
// entry belongs to the parse whose number it holds.
struct XmlNameSlot {
    const char* name;
    size_t length;
    uint64_t parse;
};

struct XmlParseCursor {
    const char* text = nullptr;
    size_t pos = 0; // byte index of the next token
    int32_t error = XML_ERROR_NONE;
    size_t errorMark = 0;             // where error 1 was last recorded
    const char* pendingEnd = nullptr; // name of an end tag that closed no element yet
    size_t pendingLength = 0;         // 0: none pending
    bool firstCall = true;            // only the top node starts in content state
    const char* known = nullptr;      // every byte before it is text (none is the NUL); set
                                      // (at least to text) before the first token is read
    XmlArena* arena = nullptr;
    std::vector<XmlLevelItems> levels; // items of the open element at each nesting level
    int deepest = 0;                   // deepest level reached
    bool shareNames = false;           // whether the document's records share names
    std::vector<XmlNameSlot> names;    // element names copied so far (see XmlNameSlot)
    uint64_t parse = 0;                // this parse's number on its thread
};

// Skips whitespace (TAB, LF, CR, space) and reads the next token; the cursor moves past it.
XmlToken XmlGetNextToken(XmlParseCursor& cursor);

// Decodes the five entities and numeric character references of length bytes of text (ending
// early at a NUL) into out, which holds at least length + 1 bytes; a code point is written as
// UTF-8. Returns the decoded length (a NUL follows), or -1 for an unknown entity or a malformed
// reference.
long XmlDecodeInto(char* out, const char* text, size_t length);

// A newly allocated (malloc) decoded copy, or null with error 14 in the cursor.
char* XmlDecodeEntities(const char* text, size_t length, XmlParseCursor& cursor);

// Line and column (both from 1) of byte position pos of text, stepping by characters.
void XmlLineColumn(const char* text, size_t pos, int32_t* line, int32_t* column);
