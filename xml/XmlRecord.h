// The record behind a CXmlNode handle and the allocation of its parts (internal to xml/).
//
// A record made by the building operations owns each of its parts through malloc. A record
// made by the parser takes its parts from the document's arena: one growing set of blocks that
// is freed when the last record allocated from it is freed, so a child kept by a caller keeps
// its texts alive after the rest of its document is released.
#pragma once

#include "xml/XmlNode.h"

#include <cstddef>
#include <cstdint>

struct XmlArenaBlock;

struct XmlArena {
    int32_t records;          // live records allocated from the arena
    XmlArenaBlock* blocks;    // newest first
    char* next;               // free space of the newest block
    size_t left;
    size_t nextBlockSize;
};

// Creates an arena whose first block holds about firstBlock bytes; null when out of memory.
XmlArena* XmlArenaCreate(size_t firstBlock);
void XmlArenaDestroy(XmlArena* arena);
// Adds a block for at least size bytes and takes them from it; null when out of memory.
void* XmlArenaAllocSlow(XmlArena* arena, size_t size);

// size bytes, 8-aligned; null when out of memory.
inline void* XmlArenaAlloc(XmlArena* arena, size_t size)
{
    size = (size + 7) & ~size_t(7);
    if (size > arena->left)
        return XmlArenaAllocSlow(arena, size);
    void* p = arena->next;
    arena->next += size;
    arena->left -= size;
    return p;
}
// Gives back the unused end of the most recent allocation (which was `used` + unused long).
void XmlArenaShrinkLast(XmlArena* arena, void* last, size_t allocated, size_t used);

struct XmlNodeRecord {
    char* name;                  // null or empty for the nameless top node of a parse
    int32_t childCount;
    int32_t textCount;
    int32_t clearCount;
    int32_t attrCount;
    int32_t isDeclaration;
    XmlNodeRecord* parent;       // not owning; null for a top node or an orphaned child
    XmlNodeRecord** children;    // each entry holds one reference
    char** texts;
    XmlClearItem* clears;
    XmlAttrPair* attrs;
    int32_t* order;              // index into its kind's array * 4 + kind
    int32_t refCount;
    // Allocation state: the arena the parts come from (null: malloc), and whether the arrays
    // have been moved to malloc'd memory by a building operation on a parsed record.
    XmlArena* arena;
    int32_t arraysOnHeap;
};

inline int32_t XmlItemCount(const XmlNodeRecord* r)
{
    return r->childCount + r->textCount + r->clearCount + r->attrCount;
}

// A new record with count 1 and a copy of name (namelen bytes), from arena when given;
// null when out of memory.
XmlNodeRecord* XmlRecordCreate(XmlArena* arena, const char* name, size_t nameLength, int isDeclaration);
void XmlRecordAddRef(XmlNodeRecord* r);
// Drops one reference; at 0 frees the record and releases its children.
void XmlRecordRelease(XmlNodeRecord* r);
