// CXmlNode handles, records, building and lookup operations, and the character stepping.
#include "xml/XmlNode.h"
#include "xml/XmlRecord.h"

#include "runtime/OsaString.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Arena

struct XmlArenaBlock {
    XmlArenaBlock* next;
    size_t size;
};

namespace {
constexpr size_t kArenaAlign = 8;
constexpr size_t kArenaMaxBlock = size_t(4) << 20;
constexpr size_t kBlockHead = (sizeof(XmlArenaBlock) + kArenaAlign - 1) & ~(kArenaAlign - 1);

bool ArenaAddBlock(XmlArena* arena, size_t need)
{
    size_t size = arena->nextBlockSize;
    if (size < need + kBlockHead)
        size = need + kBlockHead;
    XmlArenaBlock* block = static_cast<XmlArenaBlock*>(std::malloc(size));
    if (!block)
        return false;
    block->next = arena->blocks;
    block->size = size;
    arena->blocks = block;
    arena->next = reinterpret_cast<char*>(block) + kBlockHead;
    arena->left = size - kBlockHead;
    if (arena->nextBlockSize < kArenaMaxBlock)
        arena->nextBlockSize *= 2;
    return true;
}
} // namespace

XmlArena* XmlArenaCreate(size_t firstBlock)
{
    if (firstBlock < 1024)
        firstBlock = 1024;
    if (firstBlock > kArenaMaxBlock)
        firstBlock = kArenaMaxBlock;
    // The arena's own fields and its first block share one allocation: a small document costs
    // this one malloc when the first block is large enough for its whole tree.
    constexpr size_t kHead = (sizeof(XmlArena) + kArenaAlign - 1) & ~(kArenaAlign - 1);
    XmlArena* arena = static_cast<XmlArena*>(std::malloc(kHead + firstBlock));
    if (!arena)
        return nullptr;
    arena->records = 0;
    arena->handles = 0;
    arena->heapArrays = 0;
    arena->blocks = nullptr; // the blocks added later; the first one is part of the arena
    arena->next = reinterpret_cast<char*>(arena) + kHead;
    arena->left = firstBlock;
    arena->nextBlockSize = firstBlock * 2 < kArenaMaxBlock ? firstBlock * 2 : kArenaMaxBlock;
    return arena;
}

void XmlArenaDestroy(XmlArena* arena)
{
    if (!arena)
        return;
    XmlArenaBlock* b = arena->blocks;
    while (b) {
        XmlArenaBlock* next = b->next;
        std::free(b);
        b = next;
    }
    std::free(arena);
}

void* XmlArenaAllocSlow(XmlArena* arena, size_t size)
{
    if (size > (size_t(1) << 40) || !ArenaAddBlock(arena, size))
        return nullptr;
    void* p = arena->next;
    arena->next += size;
    arena->left -= size;
    return p;
}

void XmlArenaShrinkLast(XmlArena* arena, void* last, size_t allocated, size_t used)
{
    allocated = (allocated + kArenaAlign - 1) & ~(kArenaAlign - 1);
    used = (used + kArenaAlign - 1) & ~(kArenaAlign - 1);
    if (static_cast<char*>(last) + allocated == arena->next && used <= allocated) {
        arena->next -= allocated - used;
        arena->left += allocated - used;
    }
}

// ---------------------------------------------------------------------------------------------
// Records

void XmlRecordAddRef(XmlNodeRecord* r)
{
    if (!r)
        return;
    r->refCount++;
    if (r->arena)
        r->arena->handles++;
}

namespace {
void FreeArrays(XmlNodeRecord* r)
{
    std::free(r->children);
    std::free(r->texts);
    std::free(r->clears);
    std::free(r->attrs);
    std::free(r->order);
}

void FreeRecord(XmlNodeRecord* r);

// Drops the reference of a parent's child entry (or of a record never handed out).
inline void ReleaseEntry(XmlNodeRecord* r)
{
    if (--r->refCount == 0)
        FreeRecord(r);
}

// Frees a record whose count reached 0: its children lose their parent link and the
// reference of their entry, then its parts go.
void FreeRecord(XmlNodeRecord* r)
{
    for (int32_t i = 0; i < r->childCount; ++i) {
        XmlNodeRecord* child = r->children[i];
        child->parent = nullptr;
        if (child->refCount == 1 && child->childCount == 0 && !child->arraysOnHeap && child->arena &&
            child->arena == r->arena) {
            // A parsed leaf that nobody else holds only leaves its arena's count, which r keeps
            // above 0 until r itself goes.
            child->refCount = 0;
            child->arena->records--;
            continue;
        }
        ReleaseEntry(child);
    }
    XmlArena* arena = r->arena;
    if (!arena) {
        for (int32_t i = 0; i < r->textCount; ++i)
            std::free(r->texts[i]);
        for (int32_t i = 0; i < r->clearCount; ++i)
            std::free(r->clears[i].value);
        for (int32_t i = 0; i < r->attrCount; ++i) {
            std::free(r->attrs[i].name);
            std::free(r->attrs[i].value);
        }
        FreeArrays(r);
        std::free(r);
        return;
    }
    // Parts of a parsed record live in the arena; only arrays moved by building go back now.
    if (r->arraysOnHeap) {
        FreeArrays(r);
        arena->heapArrays--;
    }
    if (--arena->records == 0)
        XmlArenaDestroy(arena);
}
} // namespace

void XmlRecordRelease(XmlNodeRecord* r)
{
    if (!r)
        return;
    XmlArena* arena = r->arena;
    if (arena)
        arena->handles--;
    if (--r->refCount > 0)
        return;
    if (arena && arena->handles == 0 && arena->heapArrays == 0) {
        // No handle holds a record of this arena any more: every record still alive hangs
        // below r through child entries only (children live in their parent's arena), and
        // all of their parts are in the arena. Released as a whole, without a walk.
        XmlArenaDestroy(arena);
        return;
    }
    FreeRecord(r);
}

// ---------------------------------------------------------------------------------------------
// Handles

CXmlNode::CXmlNode(const CXmlNode& other) noexcept : m_pRecord(other.m_pRecord) { XmlRecordAddRef(m_pRecord); }

CXmlNode::CXmlNode(CXmlNode&& other) noexcept : m_pRecord(other.m_pRecord) { other.m_pRecord = nullptr; }

CXmlNode& CXmlNode::operator=(const CXmlNode& other) noexcept
{
    if (this != &other && m_pRecord != other.m_pRecord) {
        XmlNodeRecord* old = m_pRecord;
        m_pRecord = other.m_pRecord;
        XmlRecordAddRef(m_pRecord);
        XmlRecordRelease(old);
    }
    return *this;
}

CXmlNode& CXmlNode::operator=(CXmlNode&& other) noexcept
{
    if (this != &other) {
        XmlNodeRecord* old = m_pRecord;
        m_pRecord = other.m_pRecord;
        other.m_pRecord = nullptr;
        XmlRecordRelease(old);
    }
    return *this;
}

CXmlNode::~CXmlNode() { XmlRecordRelease(m_pRecord); }

CXmlNode CXmlNode::Adopt(XmlNodeRecord* record) noexcept
{
    CXmlNode node;
    node.m_pRecord = record;
    return node;
}

// ---------------------------------------------------------------------------------------------
// Building

namespace {

char* CopyText(XmlArena* arena, const char* text)
{
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(arena ? XmlArenaAlloc(arena, n) : std::malloc(n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

void FreeText(XmlNodeRecord* r, char* text)
{
    if (!r->arena)
        std::free(text);
}

// Parsed records hold exact-size arrays in the arena; the first building operation on such a
// record moves them to malloc'd memory so that they can grow.
bool MoveArraysToHeap(XmlNodeRecord* r)
{
    if (!r->arena || r->arraysOnHeap)
        return true;
    auto move = [](void* from, size_t bytes, void** to) {
        if (bytes == 0) {
            *to = nullptr;
            return true;
        }
        *to = std::malloc(bytes);
        if (!*to)
            return false;
        std::memcpy(*to, from, bytes);
        return true;
    };
    void* c = nullptr;
    void* t = nullptr;
    void* cl = nullptr;
    void* a = nullptr;
    void* o = nullptr;
    bool ok = move(r->children, sizeof(*r->children) * r->childCount, &c) &&
              move(r->texts, sizeof(*r->texts) * r->textCount, &t) &&
              move(r->clears, sizeof(*r->clears) * r->clearCount, &cl) &&
              move(r->attrs, sizeof(*r->attrs) * r->attrCount, &a) &&
              move(r->order, sizeof(*r->order) * XmlItemCount(r), &o);
    if (!ok) {
        std::free(c);
        std::free(t);
        std::free(cl);
        std::free(a);
        std::free(o);
        return false;
    }
    r->children = static_cast<XmlNodeRecord**>(c);
    r->texts = static_cast<char**>(t);
    r->clears = static_cast<XmlClearItem*>(cl);
    r->attrs = static_cast<XmlAttrPair*>(a);
    r->order = static_cast<int32_t*>(o);
    r->arraysOnHeap = 1;
    r->arena->heapArrays++;
    return true;
}

// Grows an array by exactly one entry.
template <class T>
bool GrowByOne(T*& array, int32_t count)
{
    void* p = std::realloc(array, sizeof(T) * (size_t(count) + 1));
    if (!p)
        return false;
    array = static_cast<T*>(p);
    return true;
}

// Makes room for one more item of the given kind and enters it in the document order.
// Returns the index the new item takes in its kind's array, or -1 when out of memory (then
// nothing has changed but the capacity of the arrays).
template <class T>
int32_t InsertItem(XmlNodeRecord* r, T*& kindArray, int32_t& kindCount, int kind, int position)
{
    int32_t items = XmlItemCount(r);
    // Order entries hold index * 4 + kind in 32 bits.
    if (items >= (int32_t(1) << 29))
        return -1;
    if (!MoveArraysToHeap(r) || !GrowByOne(kindArray, kindCount) || !GrowByOne(r->order, items))
        return -1;
    int32_t index = kindCount;
    int32_t at = items;
    if (position >= 0 && position < items) {
        at = position;
        // The new item goes before the first item of its kind that follows it in document order.
        for (int32_t i = at; i < items; ++i) {
            if ((r->order[i] & 3) == kind) {
                index = r->order[i] >> 2;
                break;
            }
        }
        for (int32_t i = at; i < items; ++i) {
            if ((r->order[i] & 3) == kind && (r->order[i] >> 2) >= index)
                r->order[i] += 4;
        }
        std::memmove(r->order + at + 1, r->order + at, sizeof(int32_t) * (items - at));
        std::memmove(kindArray + index + 1, kindArray + index, sizeof(T) * (kindCount - index));
    }
    r->order[at] = index * 4 + kind;
    kindCount++;
    return index;
}

XmlAttrPair g_emptyPair = {nullptr, nullptr};

} // namespace

CXmlNode CXmlNode::CreateTopNode(const char* name, int isDeclaration)
{
    return Adopt(XmlRecordCreate(nullptr, name, name ? std::strlen(name) : 0, isDeclaration));
}

CXmlNode CXmlNode::AddChild(const char* name, int isDeclaration, int position)
{
    XmlNodeRecord* r = m_pRecord;
    if (!r || !name)
        return CXmlNode();
    XmlNodeRecord* child = XmlRecordCreate(r->arena, name, std::strlen(name), isDeclaration);
    if (!child)
        return CXmlNode();
    int32_t index = InsertItem(r, r->children, r->childCount, XML_ITEM_CHILD, position);
    if (index < 0) {
        ReleaseEntry(child); // its one reference was meant for the child entry
        return CXmlNode();
    }
    child->parent = r;
    r->children[index] = child; // the parent's reference
    XmlRecordAddRef(child);
    return Adopt(child);
}

XmlAttrPair* CXmlNode::AddAttribute(const char* name, const char* value)
{
    XmlNodeRecord* r = m_pRecord;
    if (!r || !name)
        return &g_emptyPair;
    char* n = CopyText(r->arena, name);
    char* v = value ? CopyText(r->arena, value) : nullptr;
    if (!n || (value && !v)) {
        FreeText(r, n);
        FreeText(r, v);
        return &g_emptyPair;
    }
    int32_t index = InsertItem(r, r->attrs, r->attrCount, XML_ITEM_ATTRIBUTE, -1);
    if (index < 0) {
        FreeText(r, n);
        FreeText(r, v);
        return &g_emptyPair;
    }
    r->attrs[index].name = n;
    r->attrs[index].value = v;
    return &r->attrs[index];
}

const char* CXmlNode::AddText(const char* text, int position)
{
    XmlNodeRecord* r = m_pRecord;
    if (!r || !text)
        return nullptr;
    char* copy = CopyText(r->arena, text);
    if (!copy)
        return nullptr;
    int32_t index = InsertItem(r, r->texts, r->textCount, XML_ITEM_TEXT, position);
    if (index < 0) {
        FreeText(r, copy);
        return nullptr;
    }
    r->texts[index] = copy;
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Lookup

namespace {
bool NameIs(const XmlNodeRecord* r, const char* name) { return r->name && OSA_StrCaseCmp(r->name, name) == 0; }

CXmlNode Share(XmlNodeRecord* r)
{
    XmlRecordAddRef(r);
    return CXmlNode::Adopt(r);
}
} // namespace

CXmlNode CXmlNode::GetChildNode(const char* name, int* position) const
{
    const XmlNodeRecord* r = m_pRecord;
    if (!r || !name)
        return CXmlNode();
    int32_t start = position ? *position : 0;
    if (start < 0)
        start = 0;
    for (int32_t i = start; i < r->childCount; ++i) {
        if (NameIs(r->children[i], name)) {
            if (position)
                *position = i + 1;
            return Share(r->children[i]);
        }
    }
    return CXmlNode();
}

CXmlNode CXmlNode::GetChildNodeByIndex(const char* name, int n) const
{
    int position = 0;
    CXmlNode found;
    if (n < 0)
        n = 0;
    for (int i = 0; i <= n; ++i) {
        found = GetChildNode(name, &position);
        if (found.IsEmpty())
            break;
    }
    return found;
}

CXmlNode CXmlNode::GetChildNodeAt(int i) const
{
    const XmlNodeRecord* r = m_pRecord;
    if (!r || i < 0 || i >= r->childCount)
        return CXmlNode();
    return Share(r->children[i]);
}

const char* CXmlNode::GetText(int i) const
{
    const XmlNodeRecord* r = m_pRecord;
    if (!r || i < 0 || i >= r->textCount)
        return nullptr;
    return r->texts[i];
}

const char* CXmlNode::GetName() const { return m_pRecord ? m_pRecord->name : nullptr; }
bool CXmlNode::IsDeclaration() const { return m_pRecord && m_pRecord->isDeclaration; }
CXmlNode CXmlNode::GetParent() const { return m_pRecord ? Share(m_pRecord->parent) : CXmlNode(); }
int CXmlNode::GetChildCount() const { return m_pRecord ? m_pRecord->childCount : 0; }
int CXmlNode::GetTextCount() const { return m_pRecord ? m_pRecord->textCount : 0; }
int CXmlNode::GetClearCount() const { return m_pRecord ? m_pRecord->clearCount : 0; }
int CXmlNode::GetAttributeCount() const { return m_pRecord ? m_pRecord->attrCount : 0; }
int CXmlNode::GetItemCount() const { return m_pRecord ? XmlItemCount(m_pRecord) : 0; }

const XmlAttrPair* CXmlNode::GetAttribute(int i) const
{
    const XmlNodeRecord* r = m_pRecord;
    return (r && i >= 0 && i < r->attrCount) ? &r->attrs[i] : nullptr;
}

const XmlClearItem* CXmlNode::GetClear(int i) const
{
    const XmlNodeRecord* r = m_pRecord;
    return (r && i >= 0 && i < r->clearCount) ? &r->clears[i] : nullptr;
}

int CXmlNode::GetItem(int i, int* index) const
{
    const XmlNodeRecord* r = m_pRecord;
    if (!r || i < 0 || i >= XmlItemCount(r))
        return -1;
    if (index)
        *index = r->order[i] >> 2;
    return r->order[i] & 3;
}

CXmlNode XmlFindRoot(const CXmlNode& parsed, const char* name)
{
    XmlNodeRecord* r = parsed.Record();
    if (!r || !name)
        return CXmlNode();
    if (NameIs(r, name))
        return parsed;
    // Depth-first over the children, entering declarations (each holds what follows it).
    struct Frame {
        const XmlNodeRecord* node;
        int32_t next;
    };
    std::vector<Frame> stack;
    stack.push_back({r, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.node->childCount) {
            stack.pop_back();
            continue;
        }
        XmlNodeRecord* child = f.node->children[f.next++];
        if (NameIs(child, name))
            return Share(child);
        if (child->isDeclaration)
            stack.push_back({child, 0});
    }
    return CXmlNode();
}

// ---------------------------------------------------------------------------------------------
// Character stepping and entity encoding

namespace {
struct StepTable {
    uint8_t len[256];
    StepTable()
    {
        for (int b = 0; b < 256; ++b)
            len[b] = b == 0 ? 0 : b <= 0xC1 ? 1 : b <= 0xDF ? 2 : b <= 0xEF ? 3 : b <= 0xF4 ? 4 : 1;
    }
};
const StepTable kStep;

// The writer's step: a following byte belongs to the character only when it is a
// continuation byte, so a stray lead byte never carries a markup character out unencoded.
inline int WriterStep(const char* p)
{
    int n = kStep.len[static_cast<uint8_t>(*p)];
    for (int i = 1; i < n; ++i) {
        if ((static_cast<uint8_t>(p[i]) & 0xC0) != 0x80)
            return i;
    }
    return n;
}

inline const char* EntityFor(char c, size_t* length)
{
    switch (c) {
    case '&': *length = 5; return "&amp;";
    case '<': *length = 4; return "&lt;";
    case '>': *length = 4; return "&gt;";
    case '"': *length = 6; return "&quot;";
    case '\'': *length = 6; return "&apos;";
    default: return nullptr;
    }
}
} // namespace

int XmlCharStep(const char* p)
{
    int n = kStep.len[static_cast<uint8_t>(*p)];
    for (int i = 1; i < n; ++i) {
        if (p[i] == '\0')
            return i;
    }
    return n;
}

size_t XmlEncodedLength(const char* text)
{
    size_t total = 0;
    const char* p = text;
    while (*p) {
        size_t elen;
        if (EntityFor(*p, &elen)) {
            total += elen;
            ++p;
        } else {
            int n = WriterStep(p);
            total += n;
            p += n;
        }
    }
    return total;
}

size_t XmlEncodeEntities(char* out, const char* text)
{
    char* o = out;
    const char* p = text;
    while (*p) {
        size_t elen;
        if (const char* e = EntityFor(*p, &elen)) {
            std::memcpy(o, e, elen);
            o += elen;
            ++p;
        } else {
            int n = WriterStep(p);
            std::memcpy(o, p, n);
            o += n;
            p += n;
        }
    }
    *o = '\0';
    return size_t(o - out);
}

void XmlFreeString(char* text) { std::free(text); }
