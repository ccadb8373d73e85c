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
#include <cstdlib>
#include <cstring>
#include <new>

// Forces the inlining of the parser's small hot helpers in optimized builds. Unoptimized builds
// (the sanitizer builds among them) keep them as calls: inlined at -O0, the locals of each one
// would add to the frame of every nesting level of the recursive descent.
#if defined(__OPTIMIZE__)
#define XML_HOT_INLINE __attribute__((always_inline)) inline
#else
#define XML_HOT_INLINE inline
#endif

struct XmlArenaBlock;

struct XmlArena {
    int32_t records; // live records allocated from the arena
    // References to the arena's records held by handles (CXmlNode), as opposed to the entries
    // of parents' child arrays. When the last one goes, no record of the arena can be reached
    // any more, and the whole arena is freed at once.
    int32_t handles;
    int32_t heapArrays;    // records whose arrays a building operation moved to malloc
    XmlArenaBlock* blocks; // newest first
    char* next;            // free space of the newest block
    size_t left;
    size_t nextBlockSize;
};

// Creates an arena whose first block, allocated with it, holds firstBlock bytes (within
// 1 KiB .. 4 MiB); null when out of memory.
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

inline uint64_t XmlLoad8(const char* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void XmlStore8(char* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The high bit of each byte of v that is 0 (exact up to the lowest such byte; not 0 exactly
// when one of the bytes is 0).
inline uint64_t XmlZeroBytes8(uint64_t v) { return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull; }

// Whether one of the eight bytes of v is '&'.
inline bool XmlHasAmpersand8(uint64_t v) { return XmlZeroBytes8(v ^ 0x2626262626262626ull) != 0; }

// Spans up to this long are copied (and looked at for '&') by XmlCopyShort.
constexpr size_t kXmlShortSpan = 64;

// Copies the n (at most kXmlShortSpan) bytes at s to out and says whether one of them is '&'.
// Most texts and attributes of an answer are this short: they move eight bytes at a time, the
// last eight overlapping, without a library call. wide: the 8 bytes at s may be read and the
// 8 bytes at out written (an arena allocation is rounded up to 8), so that a span shorter than
// 8 moves as one load and one store as well.
XML_HOT_INLINE bool XmlCopyShort(char* out, const char* s, size_t n, bool wide = false)
{
    uint64_t amp = 0;
    if (n < 8 && wide) {
        const uint64_t v = XmlLoad8(s);
        XmlStore8(out, v);
        // Bytes past the span are masked to 0 (little-endian: the span is the low bytes).
        return XmlHasAmpersand8(v & ((uint64_t(1) << (8 * n)) - 1));
    }
    if (n < 8) {
        for (size_t i = 0; i < n; ++i) {
            out[i] = s[i];
            amp |= (s[i] == '&');
        }
        return amp != 0;
    }
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = XmlLoad8(s + i);
        XmlStore8(out + i, v);
        amp |= XmlHasAmpersand8(v);
    }
    if (n % 8 != 0) {
        const uint64_t v = XmlLoad8(s + n - 8);
        XmlStore8(out + n - 8, v);
        amp |= XmlHasAmpersand8(v);
    }
    return amp != 0;
}

struct XmlNodeRecord {
    char* name; // null or empty for the nameless top node of a parse
    int32_t childCount;
    int32_t textCount;
    int32_t clearCount;
    int32_t attrCount;
    int32_t isDeclaration;
    XmlNodeRecord* parent;    // not owning; null for a top node or an orphaned child
    XmlNodeRecord** children; // each entry holds one reference
    char** texts;
    XmlClearItem* clears;
    XmlAttrPair* attrs;
    int32_t* order; // index into its kind's array * 4 + kind
    int32_t refCount;
    // Allocation state: whether the arrays have been moved to malloc'd memory by a building
    // operation on a parsed record (beside the count, where it costs no room), and the arena
    // the parts come from (null: malloc).
    int32_t arraysOnHeap;
    XmlArena* arena;
};

inline int32_t XmlItemCount(const XmlNodeRecord* r)
{
    return r->childCount + r->textCount + r->clearCount + r->attrCount;
}

// A new record with count 1 and a copy of name (namelen bytes), from arena when given;
// null when out of memory. Inline: the parser makes one per element. nameWide: the 8 bytes at
// name may be read (see XmlCopyShort); only with an arena.
XML_HOT_INLINE XmlNodeRecord* XmlRecordCreate(XmlArena* arena, const char* name, size_t nameLength, int isDeclaration,
                                              bool nameWide = false)
{
    // The name lives right behind the record, in the same allocation.
    size_t size = sizeof(XmlNodeRecord) + (name ? nameLength + 1 : 0);
    void* mem = arena ? XmlArenaAlloc(arena, size) : std::malloc(size);
    if (!mem)
        return nullptr;
    // Every field is set one by one: records are made once per element, and a block clear of
    // the whole record costs more than the stores.
    XmlNodeRecord* r = new (mem) XmlNodeRecord;
    r->name = nullptr;
    r->childCount = 0;
    r->textCount = 0;
    r->clearCount = 0;
    r->attrCount = 0;
    r->isDeclaration = isDeclaration ? 1 : 0;
    r->parent = nullptr;
    r->children = nullptr;
    r->texts = nullptr;
    r->clears = nullptr;
    r->attrs = nullptr;
    r->order = nullptr;
    r->refCount = 1;
    r->arena = arena;
    r->arraysOnHeap = 0;
    if (name) {
        r->name = reinterpret_cast<char*>(r + 1);
        if (nameLength <= kXmlShortSpan)
            XmlCopyShort(r->name, name, nameLength, nameWide && arena);
        else
            std::memcpy(r->name, name, nameLength);
        r->name[nameLength] = '\0';
    }
    if (arena)
        arena->records++;
    return r;
}

// Adds one reference held by a handle.
void XmlRecordAddRef(XmlNodeRecord* r);
// Drops one reference held by a handle; at 0 frees the record and releases its children.
void XmlRecordRelease(XmlNodeRecord* r);
