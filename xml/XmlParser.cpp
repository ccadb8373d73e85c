// CXmlNode::ParseString: a tolerant single-pass parser for device answers and host documents.
// No document types, namespaces or validation; unclosed elements close at an enclosing end
// tag, comments and CDATA are kept as clear sections, and a declaration holds what follows it.
#include "xml/XmlParser.h"

#include "runtime/OsaString.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

const XmlClearTag kXmlClearTags[] = {
    {"<![CDATA[", 9, "]]>", 3}, {"<PRE>", 5, "</PRE>", 6}, {"<Script>", 8, "</Script>", 9},
    {"<!--", 4, "-->", 3},      {"<!DOCTYPE", 9, ">", 1},
};
const int kXmlClearTagCount = int(sizeof(kXmlClearTags) / sizeof(kXmlClearTags[0]));

namespace {
// The comment's entry of the table.
constexpr int kCommentTag = 3;
} // namespace

namespace {

// Byte classes of the scanners.
enum : uint8_t {
    kPlain = 0, // a one-byte character that ends nothing
    kStop = 1,  // ends a text token: NUL, whitespace, '<', '>', '='
    kSlash = 2, // ends a text token only when '>' follows
    kLead = 3,  // first byte of a multi-byte sequence: step by the stepping table
};

// Bits of the quoted-scan classes.
enum : uint8_t { kDoubleQuoted = 1, kSingleQuoted = 2 };

struct Classes {
    uint8_t text[256];
    bool space[256];
    // Bytes that, right after a '<', start the element's name token directly: not the end,
    // whitespace (skipped before a token), nor the start of another token ("<", ">", "=",
    // quotes, "/" of "</", "?" of "<?").
    bool nameStart[256];
    // Bytes that start a text token in a start tag: not the end, whitespace, "<", ">", "=",
    // a quote, nor "/" (which may start "/>").
    bool attrStart[256];
    // Bit i set: the second byte of opener i of the clear-section table is this byte (in
    // either letter case).
    uint8_t clearSecond[256];
    // Bytes that end the scan of a quoted token: its quote (kDoubleQuoted, kSingleQuoted), and
    // for both NUL, '<' and a lead byte (which steps by its character).
    uint8_t quoted[256];
    Classes()
    {
        for (int b = 0; b < 256; ++b) {
            text[b] = (b >= 0xC2 && b <= 0xF4) ? kLead : kPlain;
            space[b] = false;
        }
        for (int b : {'\0', '\t', '\n', '\r', ' ', '<', '>', '='})
            text[b] = kStop;
        text[int('/')] = kSlash;
        for (int b : {'\t', '\n', '\r', ' '})
            space[b] = true;
        static_assert(sizeof(kXmlClearTags) / sizeof(kXmlClearTags[0]) <= 8, "one bit per opener");
        for (int b = 0; b < 256; ++b)
            clearSecond[b] = 0;
        for (int i = 0; i < kXmlClearTagCount; ++i) {
            clearSecond[OSA_AsciiUpper(static_cast<uint8_t>(kXmlClearTags[i].open[1]))] |= uint8_t(1u << i);
            clearSecond[OSA_AsciiLower(static_cast<uint8_t>(kXmlClearTags[i].open[1]))] |= uint8_t(1u << i);
        }
        for (int b = 0; b < 256; ++b)
            nameStart[b] = text[b] != kStop && b != '"' && b != '\'' && b != '/' && b != '?';
        for (int b = 0; b < 256; ++b)
            attrStart[b] = text[b] != kStop && b != '"' && b != '\'' && b != '/';
        for (int b = 0; b < 256; ++b)
            quoted[b] = (b == 0 || b == '<' || text[b] == kLead) ? kDoubleQuoted | kSingleQuoted : 0;
        quoted[int('"')] = kDoubleQuoted;
        quoted[int('\'')] = kSingleQuoted;
    }
};
const Classes kClass;

inline bool IsSpace(char c) { return kClass.space[static_cast<uint8_t>(c)]; }

// Sixteen bytes at a time. A scan may load the 16 bytes at p only when they lie before limit:
// every byte before the cursor's `known` is text, so such a load never reads past the NUL.
constexpr ptrdiff_t kVector = 16;
// Bytes that the scanners step one by one before they take vector steps.
constexpr int kShortScan = 16;

inline bool CanLoad16(const char* p, const char* limit) { return limit - p >= kVector; }
inline bool CanLoad8(const char* p, const char* limit) { return limit - p >= 8; }

#if defined(__SSE2__)
inline __m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Bits of the 16 bytes at p that may end a text token: a control byte or space (NUL and the
// four whitespace bytes among them), '<', '>', '=', '/', or a byte of 0x80 and above (a lead
// byte steps by its character). A set bit is only a candidate; the byte table decides.
inline unsigned TextStops16(const char* p)
{
    const __m128i v = Load16(p);
    __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x21)); // signed: also 0x80..0xFF
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
    return unsigned(_mm_movemask_epi8(m));
}

// Bits of the 16 bytes at p that are '<', NUL, or 0x80 and above (bytes the content scan
// must look at one by one).
inline unsigned MarkupStops16(const char* p)
{
    const __m128i v = Load16(p);
    const __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return unsigned(_mm_movemask_epi8(_mm_or_si128(m, v))); // the high bit of v: 0x80 and above
}
#endif

#if defined(__SSE2__)
// Bits of the 16 bytes at p that are the quote q, '<', NUL, or 0x80 and above.
inline unsigned QuotedStops16(const char* p, char q)
{
    const __m128i v = Load16(p);
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(q)), _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return unsigned(_mm_movemask_epi8(_mm_or_si128(m, v)));
}
#endif

// Steps p over up to kShortScan bytes whose class in table has none of the bits of mask, four
// at a time: to the first byte that has one, or by kShortScan. The byte that ends the text has
// a class with the bits, so the steps never pass it.
XML_HOT_INLINE const char* SkipShort(const char* p, const uint8_t* table, uint8_t mask)
{
    const char* const end = p + kShortScan;
    while (p != end && !(table[static_cast<uint8_t>(*p)] & mask))
        ++p;
    return p;
}

// Where a quoted token whose quote q stands just before p would end: at its closing quote, or
// at a '<' or the end of the text that comes first (then it is no quoted token).
XML_HOT_INLINE const char* ScanQuoted(const char* p, char q, const char* limit)
{
    // Most values are short: their bytes are stepped one by one first (see ScanText).
    const uint8_t quote = q == '"' ? kDoubleQuoted : kSingleQuoted;
    p = SkipShort(p, kClass.quoted, quote);
    if (*p == q) // the common short value
        return p;
    if (!(kClass.quoted[static_cast<uint8_t>(*p)] & quote)) {
#if defined(__SSE2__)
        while (CanLoad16(p, limit)) {
            const unsigned stops = QuotedStops16(p, q);
            if (stops != 0) {
                p += __builtin_ctz(stops);
                break;
            }
            p += kVector;
        }
#else
        (void)limit;
#endif
    }
    while (*p && *p != q && *p != '<')
        p += (static_cast<uint8_t>(*p) < 0xC2) ? 1 : XmlCharStep(p);
    return p;
}

// End of a text token that starts (or is scanned from) p; limit as for CanLoad16.
XML_HOT_INLINE const char* ScanText(const char* p, const char* limit)
{
    for (;;) {
        // Names and values are mostly short: their first bytes are stepped one by one, which
        // the branch predictor runs ahead of, whereas each vector step waits for the one
        // before. The vector steps take over in longer runs.
        p = SkipShort(p, kClass.text, 0xFF);
        if (kClass.text[static_cast<uint8_t>(*p)] == kStop) // the common short name
            return p;
#if defined(__SSE2__)
        // Plain ASCII runs in steps of 16: up to the first byte that may end the token.
        while (kClass.text[static_cast<uint8_t>(*p)] == kPlain && CanLoad16(p, limit)) {
            const unsigned stops = TextStops16(p);
            if (stops != 0) {
                p += __builtin_ctz(stops);
                break;
            }
            p += kVector;
        }
#endif
        while (kClass.text[static_cast<uint8_t>(*p)] == kPlain)
            ++p;
        const uint8_t k = kClass.text[static_cast<uint8_t>(*p)];
        if (k == kStop)
            return p;
        if (k == kSlash) {
            if (p[1] == '>')
                return p;
            ++p;
        } else {
            p += XmlCharStep(p);
        }
    }
}

// In content, every token up to the next "<" (or the end) only extends the pending text run,
// so the run is found by stepping characters to the first "<" that starts one.
XML_HOT_INLINE const char* ScanToMarkup(const char* p, const char* limit)
{
#if defined(__SSE2__)
    // ASCII text in steps of 16 up to the '<' that ends it; any other stop (NUL, a byte of
    // 0x80 and above) goes on below.
    while (CanLoad16(p, limit)) {
        const unsigned stops = MarkupStops16(p);
        if (stops == 0) {
            p += kVector;
            continue;
        }
        p += __builtin_ctz(stops);
        if (*p == '<')
            return p;
        break;
    }
#else
    (void)limit;
#endif
    // Most texts of an answer are a few ASCII bytes: those are stepped here, one byte each,
    // until a '<', the end, or a byte that needs the stepping below.
    for (int i = 0; i < 16; ++i) {
        const uint8_t c = static_cast<uint8_t>(p[i]);
        if (c == '<' || c == 0)
            return p + i;
        if (c & 0x80)
            break;
    }
    // Fast path: the next '<' (or the end) found by the C library is where stepping stops too,
    // unless a multi-byte lead byte close before it could step over it.
    const char* q = strchrnul(p, '<');
    const size_t back = size_t(q - p) < 3 ? size_t(q - p) : 3;
    uint8_t high = 0;
    for (size_t i = 1; i <= back; ++i)
        high |= static_cast<uint8_t>(q[-ptrdiff_t(i)]);
    if (!(high & 0x80)) // only ASCII just before it: nothing can step over it
        return q;
    for (;;) {
        const uint8_t c = static_cast<uint8_t>(*p);
        if (c == '<' || c == 0)
            return p;
        p += (c < 0xC2) ? 1 : XmlCharStep(p);
    }
}

// Whether the n bytes at a equal the n bytes at b, where one of them holds no NUL in its n
// bytes: the comparison stops at the first difference, so it never reads past a NUL of the
// other. Names are short, so a plain loop beats a library call.
inline bool SameBytes(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// Whether the n bytes from p are text, before its terminating NUL; learns more of the text's
// length, 64 KiB at a time, as the parse gets there.
inline bool InText(XmlParseCursor& c, const char* p, size_t n)
{
    while (c.known < p || size_t(c.known - p) < n) {
        if (*c.known == '\0')
            return false;
        c.known += strnlen(c.known, 65536);
    }
    return true;
}

// Whether the n bytes at a equal the n bytes at b, both readable: eight at a time, the last
// eight (or four) overlapping.
inline bool SameReadableBytes(const char* a, const char* b, size_t n)
{
    if (n >= 8) {
        for (size_t i = 0; i + 8 <= n; i += 8) {
            if (XmlLoad8(a + i) != XmlLoad8(b + i))
                return false;
        }
        return XmlLoad8(a + n - 8) == XmlLoad8(b + n - 8);
    }
    if (n >= 4) {
        uint32_t x, y, u, v;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        std::memcpy(&u, a + n - 4, 4);
        std::memcpy(&v, b + n - 4, 4);
        return x == y && u == v;
    }
    return SameBytes(a, b, n);
}

inline bool SameName(const char* name, const char* token, size_t length)
{
    // The token holds no NUL, so a name that matches over length ends there or is longer.
    if (!name || length > size_t(INT_MAX))
        return false;
    if (SameBytes(name, token, length)) // the common case: the same letters
        return name[length] == '\0';
    return OSA_StrNCaseCmp(name, token, int(length)) == 0 && name[length] == '\0';
}

// The first occurrence of the closing text (n bytes, letter case significant) from p on. Most
// sections (comments above all) are short: their text is searched 16 bytes at a time up to
// limit (as for CanLoad16), without a library call; the rest by the C library.
inline const char* FindCloseText(const char* p, const char* close, size_t n, const char* limit)
{
#if defined(__SSE2__)
    if (n == 3) {
        // "-->" and "]]>": the positions where all three bytes match, sixteen at a time.
        const __m128i c0 = _mm_set1_epi8(close[0]);
        const __m128i c1 = _mm_set1_epi8(close[1]);
        const __m128i c2 = _mm_set1_epi8(close[2]);
        while (CanLoad16(p + 2, limit)) {
            const __m128i m = _mm_and_si128(
                _mm_and_si128(_mm_cmpeq_epi8(Load16(p), c0), _mm_cmpeq_epi8(Load16(p + 1), c1)),
                _mm_cmpeq_epi8(Load16(p + 2), c2));
            const unsigned bits = unsigned(_mm_movemask_epi8(m));
            if (bits != 0)
                return p + __builtin_ctz(bits);
            p += kVector;
        }
    }
    const __m128i first = _mm_set1_epi8(close[0]);
    while (CanLoad16(p, limit)) {
        for (unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(p), first))); m != 0; m &= m - 1) {
            const char* q = p + __builtin_ctz(m);
            if (SameBytes(close, q, n))
                return q;
        }
        p += kVector;
    }
#else
    (void)limit;
#endif
    for (p = std::strchr(p, close[0]); p; p = std::strchr(p + 1, close[0])) {
        if (SameBytes(close, p, n))
            return p;
    }
    return nullptr;
}

} // namespace

namespace {
// The first eight bytes of each clear-section opener for one masked comparison: an opener
// matches the eight bytes v at a '<' (its first 8 bytes, letter case ignored) when
// ((v | fold) & mask) == head, where fold has 0x20 at the opener's letters (x | 0x20 is the
// small letter only for that letter in either case) and mask covers the opener's bytes.
struct ClearHeads {
    uint64_t head[8];
    uint64_t fold[8];
    uint64_t mask[8];
    ClearHeads()
    {
        for (int i = 0; i < kXmlClearTagCount; ++i) {
            head[i] = fold[i] = mask[i] = 0;
            for (int k = 0; k < kXmlClearTags[i].openLength && k < 8; ++k) {
                const uint8_t b = static_cast<uint8_t>(kXmlClearTags[i].open[k]);
                const bool letter = OSA_AsciiLower(b) != OSA_AsciiUpper(b);
                head[i] |= uint64_t(letter ? OSA_AsciiLower(b) : b) << (8 * k);
                fold[i] |= uint64_t(letter ? 0x20 : 0) << (8 * k);
                mask[i] |= uint64_t(0xFF) << (8 * k);
            }
        }
    }
};
const ClearHeads kClearHeads;

// The clear-section opener that starts at p (a '<'), or null; limit as for CanLoad16.
inline const XmlClearTag* ClearOpenerAt(const char* p, const char* limit)
{
    // Only the openers whose second byte matches are compared, in table order (two openers
    // with different second bytes never both match).
    unsigned candidates = kClass.clearSecond[static_cast<uint8_t>(p[1])];
    if (candidates == 0)
        return nullptr;
    if (CanLoad8(p, limit)) {
        // Eight bytes at once, then the bytes past them one by one (no NUL within the eight).
        const uint64_t v = XmlLoad8(p);
        for (; candidates != 0; candidates &= candidates - 1) {
            const int i = __builtin_ctz(candidates);
            if (((v | kClearHeads.fold[i]) & kClearHeads.mask[i]) != kClearHeads.head[i])
                continue;
            const XmlClearTag& tag = kXmlClearTags[i];
            int k = 8;
            while (k < tag.openLength &&
                   OSA_AsciiUpper(static_cast<uint8_t>(p[k])) == OSA_AsciiUpper(static_cast<uint8_t>(tag.open[k])))
                ++k;
            if (k >= tag.openLength)
                return &tag;
        }
        return nullptr;
    }
    for (; candidates != 0; candidates &= candidates - 1) {
        const XmlClearTag& tag = kXmlClearTags[__builtin_ctz(candidates)];
        // Letter case ignored; the comparison ends at the first difference, so it never reads
        // past the text's NUL (the openers hold none).
        int k = 2;
        while (k < tag.openLength &&
               OSA_AsciiUpper(static_cast<uint8_t>(p[k])) == OSA_AsciiUpper(static_cast<uint8_t>(tag.open[k])))
            ++k;
        if (k == tag.openLength)
            return &tag;
    }
    return nullptr;
}

XML_HOT_INLINE XmlToken NextToken(XmlParseCursor& cursor)
{
    const char* p = cursor.text + cursor.pos;
    while (IsSpace(*p))
        ++p;
    XmlToken t{XML_TOKEN_TEXT, p, 0, nullptr};
    const char* end = p;
    switch (*p) {
    case '\0': t.kind = XML_TOKEN_END; break;
    case '<':
        if ((t.clear = ClearOpenerAt(p, cursor.known)) != nullptr) {
            t.kind = XML_TOKEN_CLEAR;
            end = p + t.clear->openLength;
            break;
        }
        if (p[1] == '/') {
            t.kind = XML_TOKEN_END_TAG_OPEN;
            end = p + 2;
        } else if (p[1] == '?') {
            t.kind = XML_TOKEN_DECL_OPEN;
            end = p + 2;
        } else {
            t.kind = XML_TOKEN_TAG_OPEN;
            end = p + 1;
        }
        break;
    case '"':
    case '\'': {
        const char q = *p;
        const char* s = ScanQuoted(p + 1, q, cursor.known);
        if (*s == q) {
            t.kind = XML_TOKEN_QUOTED;
            end = s + 1;
        } else {
            end = ScanText(p + 1, cursor.known);
        }
        break;
    }
    case '/':
        if (p[1] == '>') {
            t.kind = XML_TOKEN_SHORT_CLOSE;
            end = p + 2;
        } else {
            end = ScanText(p + 1, cursor.known);
        }
        break;
    case '=':
        t.kind = XML_TOKEN_EQUALS;
        end = p + 1;
        break;
    case '>':
        t.kind = XML_TOKEN_TAG_CLOSE;
        end = p + 1;
        break;
    default: end = ScanText(p, cursor.known); break;
    }
    t.length = size_t(end - p);
    cursor.pos = size_t(end - cursor.text);
    return t;
}
} // namespace

XmlToken XmlGetNextToken(XmlParseCursor& cursor)
{
    if (!cursor.known)
        cursor.known = cursor.text; // nothing learnt of the text yet
    return NextToken(cursor);
}

// ---------------------------------------------------------------------------------------------
// Entity decoding

namespace {
struct Entity {
    const char* text;
    size_t length;
    char c;
};
const Entity kEntities[] = {
    {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
};

// Whether byte b is the small letter l in either case (b | 0x20 gives l only for the two).
inline bool IsLetter(char b, char l) { return (static_cast<uint8_t>(b) | 0x20) == static_cast<uint8_t>(l); }

// The entity of the table that the left (at least 1) bytes at p (an '&') start with, letter
// case ignored; null for none. The second letter picks the one entity that can match (no two
// share their first two letters), which is then compared byte by byte up to the first
// difference: never past the span's end nor past a NUL, which matches no entity byte.
inline const Entity* EntityAt(const char* p, size_t left)
{
    if (left < 4) // shorter than every entity
        return nullptr;
    switch (static_cast<uint8_t>(p[1]) | 0x20) {
    case 'a':
        if (IsLetter(p[2], 'm'))
            return left >= 5 && IsLetter(p[3], 'p') && p[4] == ';' ? &kEntities[0] : nullptr;
        return left >= 6 && IsLetter(p[2], 'p') && IsLetter(p[3], 'o') && IsLetter(p[4], 's') && p[5] == ';'
                   ? &kEntities[4]
                   : nullptr;
    case 'l': return IsLetter(p[2], 't') && p[3] == ';' ? &kEntities[1] : nullptr;
    case 'g': return IsLetter(p[2], 't') && p[3] == ';' ? &kEntities[2] : nullptr;
    case 'q':
        return left >= 6 && IsLetter(p[2], 'u') && IsLetter(p[3], 'o') && IsLetter(p[4], 't') && p[5] == ';'
                   ? &kEntities[3]
                   : nullptr;
    default: return nullptr;
    }
}

// The step of the character at p, never past left bytes (nor past a NUL).
inline size_t StepWithin(const char* p, size_t left)
{
    const size_t n = size_t(XmlCharStep(p));
    return n == 0 ? 1 : (n < left ? n : left);
}

inline size_t PutUtf8(char* out, uint32_t cp)
{
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (cp >> 18));
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

// Decodes the reference at text (an '&', left bytes before the span's end) into o, moving o
// past what it wrote: a character reference ("&#65;", "&#x41;") as UTF-8, an entity as its
// character. Returns the bytes the reference spans; 0 when it is not well formed (a reference
// spans at least 3). Reads never pass left bytes nor a NUL.
XML_HOT_INLINE size_t ReadReference(const char* text, size_t left, char*& o)
{
    if (left >= 3 && text[1] == '#') {
        size_t j = 2;
        const bool hex = text[j] == 'x' || text[j] == 'X';
        if (hex)
            ++j;
        uint32_t value = 0;
        size_t digits = 0;
        for (; j < left && text[j] != ';'; ++j, ++digits) { // a NUL is no digit
            const int d = hex ? OSA_HexDigitValue(static_cast<unsigned char>(text[j]))
                              : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
            if (d < 0)
                return 0;
            if (value <= 0x10FFFF)
                value = value * (hex ? 16 : 10) + uint32_t(d);
        }
        if (j >= left || text[j] != ';' || digits == 0)
            return 0;
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return 0;
        o += PutUtf8(o, value);
        return j + 1;
    }
    const Entity* e = EntityAt(text, left);
    if (!e)
        return 0;
    *o++ = e->c;
    return e->length;
}
} // namespace

long XmlDecodeInto(char* out, const char* text, size_t length)
{
    // A reference never decodes to more bytes than it spans ("&#128;" is 6 bytes for 2,
    // "&#65536;" 8 for 4), so the output fits in length + 1.
    char* o = out;
    size_t i = 0;
    while (i < length) {
        // ASCII without NUL eight bytes at a time, up to the next '&'. (The output never runs
        // ahead of the input, so the eight bytes at o may be written.)
        while (length - i >= 8) {
            const uint64_t v = XmlLoad8(text + i);
            if ((v & 0x8080808080808080ull) != 0 || XmlZeroBytes8(v) != 0)
                break;
            XmlStore8(o, v);
            const uint64_t amps = XmlZeroBytes8(v ^ 0x2626262626262626ull);
            if (amps != 0) {
                const size_t k = size_t(__builtin_ctzll(amps)) / 8; // little-endian
                o += k;
                i += k;
                break;
            }
            o += 8;
            i += 8;
        }
        if (i == length)
            break;
        // Characters are stepped as the text is: a lead byte takes the bytes of its character
        // with it, an "&" among them included, which then starts no entity.
        const uint8_t b = static_cast<uint8_t>(text[i]);
        if (b == 0)
            break;
        if (b != '&') {
            if (b < 0xC2) {
                *o++ = char(b);
                ++i;
            } else {
                for (size_t n = StepWithin(text + i, length - i); n > 0; --n)
                    *o++ = text[i++];
            }
            continue;
        }
        const size_t spanned = ReadReference(text + i, length - i, o);
        if (spanned == 0)
            return -1;
        i += spanned;
    }
    *o = '\0';
    return long(o - out);
}

char* XmlDecodeEntities(const char* text, size_t length, XmlParseCursor& cursor)
{
    char* out = static_cast<char*>(std::malloc(length + 1));
    if (!out) {
        cursor.error = XML_ERROR_NO_MEMORY;
        return nullptr;
    }
    if (XmlDecodeInto(out, text, length) < 0) {
        std::free(out);
        cursor.error = XML_ERROR_ENTITY;
        return nullptr;
    }
    return out;
}

void XmlLineColumn(const char* text, size_t pos, int32_t* line, int32_t* column)
{
    int32_t l = 1;
    int32_t c = 1;
    size_t i = 0;
    while (i < pos && text[i] && l < INT32_MAX && c < INT32_MAX) {
        if (text[i] == '\n') {
            ++l;
            c = 1;
            ++i;
        } else {
            ++c;
            i += size_t(XmlCharStep(text + i));
        }
    }
    *line = l;
    *column = c;
}

// ---------------------------------------------------------------------------------------------
// Element parsing

namespace {

[[noreturn]] void OutOfMemory() { throw std::bad_alloc(); }

char* ArenaBytes(XmlParseCursor& c, size_t n)
{
    void* p = XmlArenaAlloc(c.arena, n);
    if (!p)
        OutOfMemory();
    return static_cast<char*>(p);
}

XML_HOT_INLINE char* ArenaCopy(XmlParseCursor& c, const char* s, size_t n)
{
    char* p = ArenaBytes(c, n + 1);
    if (n <= kXmlShortSpan)
        XmlCopyShort(p, s, n, CanLoad8(s, c.known));
    else
        std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

// Decodes the n bytes at s, which hold an '&', into p, the last allocation of the arena
// (block, head + n + 1 bytes long), giving back what decoding saved; null (error 14) for a
// bad entity.
inline size_t Round8(size_t n) { return (n + 7) & ~size_t(7); }

#if defined(__SSE2__)
// Spans up to this long are decoded by DecodeShortAscii.
constexpr size_t kAsciiDecodeSpan = 64;

// Decodes the n bytes at src (at most kAsciiDecodeSpan) into o as XmlDecodeInto does, when they
// are ASCII without a NUL and every reference among them is well formed: each reference gives its
// character and the bytes up to the next '&' follow in moves of 16. The 16 bytes past the span
// may be read and the n + 17 bytes at o written. Returns the decoded length (a NUL follows), or
// -1 when the span is left to XmlDecodeInto (another byte, or a reference it rejects).
long DecodeShortAscii(char* o, const char* src, size_t n)
{
    uint64_t amps = 0;
    uint64_t others = 0; // NUL and bytes of 0x80 and above
    for (size_t k = 0; k < n; k += kVector) {
        const __m128i v = Load16(src + k);
        amps |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('&'))))) << k;
        others |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_setzero_si128()))))) << k;
    }
    const uint64_t span = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
    if ((others & span) != 0)
        return -1;
    amps &= span;
    char* const start = o;
    size_t i = 0;
    for (;;) {
        const size_t next = amps ? size_t(__builtin_ctzll(amps)) : n;
        for (size_t j = i; j < next; j += kVector)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (j - i)), Load16(src + j));
        o += next - i;
        i = next;
        if (i == n)
            break;
        // The reference at i.
        const size_t spanned = ReadReference(src + i, n - i, o);
        if (spanned == 0)
            return -1;
        i += spanned;
        amps = i >= 64 ? 0 : amps & (~uint64_t(0) << i);
    }
    *o = '\0';
    return long(o - start);
}
#endif

__attribute__((noinline)) char* DecodeInto(XmlParseCursor& c, char* block, char* p, const char* s, size_t n,
                                           size_t head)
{
    long used = -1;
#if defined(__SSE2__)
    // The common short ASCII span, when the bytes it moves past its end may be read and written.
    if (n <= kAsciiDecodeSpan && c.known - (s + n) >= kVector && c.arena->left >= kVector &&
        c.arena->next == block + Round8(head + n + 1))
        used = DecodeShortAscii(p, s, n);
#endif
    if (used < 0)
        used = XmlDecodeInto(p, s, n);
    if (used < 0) {
        c.error = XML_ERROR_ENTITY;
        return nullptr;
    }
    XmlArenaShrinkLast(c.arena, block, head + n + 1, head + size_t(used) + 1);
    return p;
}

// Decoded copy in the arena, placed `head` bytes (a multiple of 8) into a new allocation that
// the caller fills in front of it; null (error 14 in the cursor) for a bad entity. Spans of the
// parse hold no NUL, so a span without '&' is its own copy.
XML_HOT_INLINE char* ArenaDecode(XmlParseCursor& c, const char* s, size_t n, size_t head = 0)
{
    char* block = ArenaBytes(c, head + n + 1);
    char* p = block + head;
    const bool amp = n <= kXmlShortSpan ? XmlCopyShort(p, s, n, CanLoad8(s, c.known))
                                        : std::memchr(s, '&', n) != nullptr;
    if (amp)
        return DecodeInto(c, block, p, s, n, head);
    if (n > kXmlShortSpan)
        std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

// The document order of every one-text leaf, shared by all of them: nothing writes through a
// parsed record's order array (a building operation first moves the arrays to the heap).
const int32_t kOneTextOrder[1] = {XML_ITEM_TEXT};

inline int32_t* OneTextOrder() { return const_cast<int32_t*>(kOneTextOrder); }

// Likewise the shared document orders of an element that holds up to kSharedOrderLength items
// of one kind: entry i is child i (children only) or attribute i (attributes only).
constexpr size_t kSharedOrderLength = 1024;
struct SharedOrders {
    int32_t children[kSharedOrderLength];
    int32_t attrs[kSharedOrderLength];
    SharedOrders()
    {
        for (size_t i = 0; i < kSharedOrderLength; ++i) {
            children[i] = int32_t(i * 4 + XML_ITEM_CHILD);
            attrs[i] = int32_t(i * 4 + XML_ITEM_ATTRIBUTE);
        }
    }
};
const SharedOrders kSharedOrders;

// Order entries hold index * 4 + kind in 32 bits.
constexpr size_t kMaxKindItems = size_t(1) << 29;

// Enters a content item (child, text or clear section) in the document order of its level.
// Attributes get no entries while parsing: all of them come before the content (a start tag
// ends before its content begins), so they are the first entries of the order, added when the
// element ends.
inline void AddOrder(XmlLevelItems& items, size_t index, int kind)
{
    if (index >= kMaxKindItems)
        OutOfMemory();
    items.order.push_back(int32_t(index * 4 + size_t(kind)));
}

// Copies the n entries of v to block (n is v's size) and moves block past them.
template <class T>
T* CarveArray(char*& block, std::vector<T>& v, size_t n)
{
    if (n == 0)
        return nullptr;
    T* p = reinterpret_cast<T*>(block);
    if (n <= 8) {
        for (size_t i = 0; i < n; ++i) // the common short arrays, without a library call
            p[i] = v[i];
    } else {
        std::memcpy(static_cast<void*>(p), v.data(), sizeof(T) * n);
    }
    block += Round8(sizeof(T) * n);
    v.clear();
    return p;
}

void FinalizeItems(XmlParseCursor& c, XmlNodeRecord* r, XmlLevelItems& items);

// Moves the items gathered at this level into the record, at their exact sizes, in one
// allocation. Inline for the common cases, an empty element and a one-text leaf.
XML_HOT_INLINE void Finalize(XmlParseCursor& c, XmlNodeRecord* r, XmlLevelItems& items)
{
    const size_t content = items.order.size();
    const size_t attrs = items.attrs.size();
    if (content == 0 && attrs == 0)
        return;
    if (content == 0 && attrs <= kSharedOrderLength) {
        // An element with attributes only: its pairs and the shared order.
        char* block = ArenaBytes(c, sizeof(XmlAttrPair) * attrs);
        r->attrs = CarveArray(block, items.attrs, attrs);
        r->order = const_cast<int32_t*>(kSharedOrders.attrs);
        r->attrCount = int32_t(attrs);
        return;
    }
    const size_t children = items.children.size();
    if (children == content && attrs == 0 && children <= 8) {
        // An element holding a few children and nothing else: their array, the shared order.
        XmlNodeRecord** block = reinterpret_cast<XmlNodeRecord**>(ArenaBytes(c, sizeof(XmlNodeRecord*) * children));
        for (size_t i = 0; i < children; ++i)
            block[i] = items.children[i];
        r->children = block;
        r->order = const_cast<int32_t*>(kSharedOrders.children);
        r->childCount = int32_t(children);
        items.children.clear();
        items.order.clear();
        return;
    }
    if (content == 1 && attrs == 0 && items.texts.size() == 1) {
        // The common leaf, one text: its text array in the arena, the shared order array.
        char** block = reinterpret_cast<char**>(ArenaBytes(c, sizeof(char*)));
        block[0] = items.texts[0];
        r->texts = block;
        r->order = OneTextOrder();
        r->children = nullptr;
        r->clears = nullptr;
        r->attrs = nullptr;
        r->childCount = 0;
        r->textCount = 1;
        r->clearCount = 0;
        r->attrCount = 0;
        items.texts.clear();
        items.order.clear();
        return;
    }
    FinalizeItems(c, r, items);
}

void FinalizeItems(XmlParseCursor& c, XmlNodeRecord* r, XmlLevelItems& items)
{
    const size_t content = items.order.size();
    const size_t children = items.children.size();
    const size_t texts = items.texts.size();
    const size_t clears = items.clears.size();
    const size_t attrs = items.attrs.size();
    const size_t order = attrs + content;
    // Elements of one kind of item share a document order.
    const int32_t* shared = nullptr;
    if (attrs == 0 && children == content && children <= kSharedOrderLength)
        shared = kSharedOrders.children;
    else if (content == 0 && attrs <= kSharedOrderLength)
        shared = kSharedOrders.attrs;
    char* block = ArenaBytes(c, Round8(sizeof(XmlNodeRecord*) * children) + Round8(sizeof(char*) * texts) +
                                    Round8(sizeof(XmlClearItem) * clears) + Round8(sizeof(XmlAttrPair) * attrs) +
                                    (shared ? 0 : Round8(sizeof(int32_t) * order)));
    r->children = CarveArray(block, items.children, children);
    r->texts = CarveArray(block, items.texts, texts);
    r->clears = CarveArray(block, items.clears, clears);
    r->attrs = CarveArray(block, items.attrs, attrs);
    if (shared) {
        r->order = const_cast<int32_t*>(shared);
    } else {
        // The attributes first, then the content in the order it came.
        int32_t* o = reinterpret_cast<int32_t*>(block);
        for (size_t i = 0; i < attrs; ++i)
            o[i] = int32_t(i * 4 + XML_ITEM_ATTRIBUTE);
        if (content <= 8) {
            for (size_t i = 0; i < content; ++i) // the common short orders, without a library call
                o[attrs + i] = items.order[i];
        } else {
            std::memcpy(o + attrs, items.order.data(), sizeof(int32_t) * content);
        }
        r->order = o;
    }
    items.order.clear();
    r->childCount = int32_t(children);
    r->textCount = int32_t(texts);
    r->clearCount = int32_t(clears);
    r->attrCount = int32_t(attrs);
}

bool AppendRun(XmlParseCursor& c, XmlLevelItems& items, const char*& run, const char* end, bool decode);

// Ends a pending text run at end: trailing whitespace is cut, the rest appended as a text,
// entity-decoded or as it stands. False (error 14) when decoding fails.
inline bool EndRun(XmlParseCursor& c, XmlLevelItems& items, const char*& run, const char* end, bool decode)
{
    return !run || AppendRun(c, items, run, end, decode);
}

bool AppendRun(XmlParseCursor& c, XmlLevelItems& items, const char*& run, const char* end, bool decode)
{
    while (end > run && IsSpace(end[-1]))
        --end;
    const size_t n = size_t(end - run);
    const char* start = run;
    run = nullptr;
    char* text = decode ? ArenaDecode(c, start, n) : ArenaCopy(c, start, n);
    if (!text)
        return false;
    AddOrder(items, items.texts.size(), XML_ITEM_TEXT);
    items.texts.push_back(text);
    return true;
}

// An attribute's name and its decoded value (value null: none), both in one arena allocation,
// appended to the level's attributes. False (error 14 in the cursor) for a bad entity.
XML_HOT_INLINE bool AddAttr(XmlParseCursor& c, XmlLevelItems& items, const char* name, size_t nameLength,
                            const char* value, size_t valueLength)
{
    if (items.attrs.size() >= kMaxKindItems)
        OutOfMemory();
    XmlAttrPair pair;
    XmlArena* arena = c.arena;
    const size_t need = nameLength + 1 + (value ? valueLength + 1 : 0);
    // The common short attribute: the copies of a name or value shorter than 8 bytes move 8
    // (see XmlCopyShort), so 8 bytes beyond the allocation must be free in the block.
    if (nameLength <= kXmlShortSpan && valueLength <= kXmlShortSpan && arena->left >= need + 8) {
        char* out = static_cast<char*>(XmlArenaAlloc(arena, need));
        pair.name = out;
        XmlCopyShort(out, name, nameLength, CanLoad8(name, c.known));
        out[nameLength] = '\0';
        pair.value = nullptr;
        if (value) {
            char* v = out + nameLength + 1;
            pair.value = v;
            const bool amp = XmlCopyShort(v, value, valueLength, CanLoad8(value, c.known));
            v[valueLength] = '\0';
            if (amp && !DecodeInto(c, out, v, value, valueLength, nameLength + 1))
                return false;
        }
    } else {
        pair.name = ArenaCopy(c, name, nameLength);
        pair.value = nullptr;
        if (value && !(pair.value = ArenaDecode(c, value, valueLength)))
            return false;
    }
    // Filled field by field: a pair built whole and then copied in is stored in two halves and
    // read back at once, which stalls.
    XmlAttrPair& slot = items.attrs.emplace_back();
    slot.name = pair.name;
    slot.value = pair.value;
    return true;
}

// The clear section whose opener `tag` starts at p: a pending run ends (as it stands, not
// decoded), the section's value is what stands up to the closing text, and the cursor moves
// past that. False when the parse stops (error 8: no closing text).
bool ParseClear(XmlParseCursor& c, XmlLevelItems& items, const char*& run, const char* p, const XmlClearTag& tag)
{
    c.pos = size_t(p + tag.openLength - c.text);
    if (!EndRun(c, items, run, p, false))
        return false;
    const char* from = c.text + c.pos;
    const char* close = FindCloseText(from, tag.close, size_t(tag.closeLength), c.known);
    if (!close) {
        c.error = XML_ERROR_UNCLOSED_SECTION;
        return false;
    }
    char* value = ArenaCopy(c, from, size_t(close - from));
    AddOrder(items, items.clears.size(), XML_ITEM_CLEAR);
    items.clears.push_back({value, tag.open, tag.close});
    c.pos = size_t(close - c.text) + size_t(tag.closeLength);
    return true;
}

void Fail(XmlParseCursor& c, int32_t code) { c.error = code; }

// Whether p is the end tag "</name>" written with the same bytes as the name (length bytes at
// name, no NUL among them) and closed directly.
inline bool IsOwnEndTag(XmlParseCursor& c, const char* p, const char* name, size_t length)
{
    return p[0] == '<' && p[1] == '/' && length > 0 && InText(c, p, length + 3) && p[2 + length] == '>' &&
           SameReadableBytes(p + 2, name, length);
}

// A leaf: an element whose start tag "<name>" (no attributes) is followed by nothing but an
// optional text and its own end tag written like its name. The child record gets its one text
// (or nothing) here, exactly as parsing it in content state would give it, without a level of
// its own. Returns false, with nothing consumed or added, when what follows "<name>" is not
// that; true with the cursor after the end tag, or with error 14 in the cursor when the text's
// entities do not decode.
XML_HOT_INLINE bool ParseLeaf(XmlParseCursor& c, XmlNodeRecord* child, const char* name, size_t length, bool& failed,
                              const char*& after)
{
    const char* p = name + length + 1; // after the '>'
    while (IsSpace(*p))
        ++p;
    const char* run = nullptr;
    if (*p != '<' && *p != '\0') {
        run = p;
        p = ScanToMarkup(p, c.known);
    }
    if (!IsOwnEndTag(c, p, name, length))
        return false;
    failed = false;
    if (run) {
        const char* end = p;
        while (IsSpace(end[-1])) // the run starts with a non-space byte
            --end;
        // One allocation: the text array's one entry, then the text it points at.
        char* text = ArenaDecode(c, run, size_t(end - run), sizeof(char*));
        if (!text) {
            c.pos = size_t(p + 2 - c.text); // where a failed decoding is reported
            failed = true;
            return true;
        }
        char** block = reinterpret_cast<char**>(text - sizeof(char*));
        block[0] = text;
        child->texts = block;
        child->order = OneTextOrder();
        child->textCount = 1;
    }
    after = p + 3 + length;
    return true;
}

// Number of entries of the name table (a power of two).
constexpr size_t kNameSlots = 64;

// The arena copy of an element name that this document's records share (see XmlNameSlot), when
// the name table holds one for these bytes; else null, and *slot is the entry that the copy to
// be made should take (null for a long name, which is not shared).
XML_HOT_INLINE const char* SharedName(XmlParseCursor& c, const char* name, size_t length, XmlNameSlot** slot)
{
    *slot = nullptr;
    if (!c.shareNames || length > kXmlShortSpan || !CanLoad8(name, c.known))
        return nullptr;
    // The entry is chosen by the first (up to) eight bytes and the length.
    uint64_t head = XmlLoad8(name);
    if (length < 8)
        head &= (uint64_t(1) << (8 * length)) - 1;
    static_assert(kNameSlots == 64, "the hash keeps 6 bits");
    XmlNameSlot& s = c.names[size_t(((head ^ length) * 0x9E3779B97F4A7C15ull) >> 58)];
    if (s.parse == c.parse && s.length == length && SameReadableBytes(s.name, name, length))
        return s.name;
    *slot = &s;
    return nullptr;
}

// Appends a new child element named by [name, name + length) to r's items at level depth
// (within the depth limit).
XML_HOT_INLINE XmlNodeRecord* AppendChild(XmlParseCursor& c, XmlNodeRecord* r, XmlLevelItems& items, const char* name,
                                          size_t length, bool declaration)
{
    XmlNameSlot* slot;
    const char* shared = SharedName(c, name, length, &slot);
    XmlNodeRecord* child = shared ? XmlRecordCreate(c.arena, nullptr, 0, declaration)
                                  : XmlRecordCreate(c.arena, name, length, declaration, CanLoad8(name, c.known));
    if (!child)
        OutOfMemory();
    if (shared)
        child->name = const_cast<char*>(shared);
    else if (slot) // the copy behind this record serves the next elements of that name
        *slot = {child->name, length, c.parse};
    child->parent = r;
    AddOrder(items, items.children.size(), XML_ITEM_CHILD);
    items.children.push_back(child);
    return child;
}

// What became of a child element whose start was read (see StartChild).
enum class Start {
    Done,    // it is complete: the parent's content goes on
    Stop,    // the parse stops
    Content, // it is parsed on a level of its own from its content (the cursor after its '>')
    Tag,     // it is parsed on a level of its own in tag state
};

XML_HOT_INLINE bool ReadAttributes(XmlParseCursor& c, XmlLevelItems& items, const char*& p);

// Appends the child element named by [name, name + length) after its "<" or "<?" to r at level
// depth, and reads as much of it as needs no level of parsing of its own: a leaf, an element
// written "<name/>", or a start tag whose attributes are all written name="value" and that
// ends with "/>", is read to its end. p: in, right after the name; out, where the parse goes
// on (for Tag, where the tag state starts). On Stop the cursor holds the error's position.
XML_HOT_INLINE Start StartChild(XmlParseCursor& c, XmlNodeRecord* r, int depth, XmlLevelItems* level, const char* name,
                                size_t length, bool declaration, XmlNodeRecord*& child, const char*& p)
{
    if (depth + 1 > XML_MAX_DEPTH) {
        c.pos = size_t(p - c.text);
        Fail(c, XML_ERROR_TOO_DEEP);
        return Start::Stop;
    }
    child = AppendChild(c, r, *level, name, length, declaration);
    const char next = name[length];
    if (next == '>' && !declaration) {
        // The element's content follows: a leaf is read directly.
        bool failed = false;
        if (ParseLeaf(c, child, name, length, failed, p))
            return failed ? Start::Stop : Start::Done;
        p = name + length + 1;
        return Start::Content;
    }
    if (next == '/' && name[length + 1] == '>') {
        p = name + length + 2; // no items
        return Start::Done;
    }
    if (IsSpace(next)) {
        // Attributes: those written name="value" are read here, into the child's level. An
        // element that then ends with "/>" is complete without a level of parsing of its own;
        // one that goes on with ">" (a declaration: "?>", whose "?" the tag state would drop)
        // is parsed from its content; anything else is left to the tag state, which reads what
        // follows as it would have (the attribute reading stops at the same place again).
        if (depth + 1 > c.deepest)
            c.deepest = depth + 1;
        XmlLevelItems& items = level[1]; // the child's
        if (!ReadAttributes(c, items, p)) {
            Finalize(c, child, items);
            return Start::Stop;
        }
        const char* q = p;
        while (IsSpace(*q))
            ++q;
        if (q[0] == '/' && q[1] == '>') {
            p = q + 2;
            Finalize(c, child, items);
            return Start::Done; // no end tag is pending while content is read
        }
        if (q[0] == '>') {
            p = q + 1;
            return Start::Content;
        }
        if (declaration && q[0] == '?' && q[1] == '>') {
            p = q + 2;
            return Start::Content;
        }
    }
    return Start::Tag;
}

// The longest span of an attribute written name="value" (or with single quotes), from the name
// to the value's last byte, that is copied as it stands in one move (see AddAttrPair).
constexpr size_t kPairSpan = 32;

// Arena bytes past a pair's allocation that must be free, for the decoding below.
constexpr size_t kPairSlack = 32;

// Decodes the value of a pair copied by AddAttrPair: the pair's allocation `out` holds the span
// as it stands, the value (n bytes) `head` bytes into it at v; amps and highs have bit i set
// for a '&' and for a byte of 0x80 and above at byte i of the span. A value of ASCII bytes whose
// references are entities of the table is decoded in place: the bytes before its first '&' are
// already there, each entity gives its character and the bytes up to the next '&' follow in
// moves of 32 (the source may be read and the arena written that far past the value's end).
// Anything else goes to the general decoding. False (error 14 in the cursor) for a bad entity.
__attribute__((noinline)) bool DecodePairValue(XmlParseCursor& c, char* out, const char* src, size_t head, size_t n,
                                               uint32_t amps, uint32_t highs)
{
    char* v = out + head;
    const uint32_t value = ((uint32_t(1) << n) - 1) << head; // n + head <= kPairSpan - 1
    amps = (amps & value) >> head;
    if (amps == 0) { // the '&' was in the name: the value stands as it is
        return true;
    }
    if ((highs & value) == 0 && c.known - (src + n) >= ptrdiff_t(kPairSlack)) {
        size_t i = size_t(__builtin_ctz(amps));
        char* o = v + i;
        for (;;) {
            const Entity* e = EntityAt(src + i, n - i);
            if (!e)
                break; // a character reference or a bad entity: decoded in general below
            *o++ = e->c;
            i += e->length; // at most n
            amps &= ~uint32_t(0) << i;
            const size_t next = amps ? size_t(__builtin_ctz(amps)) : n;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), Load16(src + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), Load16(src + i + 16));
            o += next - i;
            i = next;
            if (!amps) {
                *o = '\0';
                XmlArenaShrinkLast(c.arena, out, head + n + 1, head + size_t(o - v) + 1);
                return true;
            }
        }
    }
    return DecodeInto(c, out, v, src, n, head) != nullptr;
}

#if defined(__SSE2__)
// Appends the pair whose span (name, '=', quote and value: span bytes, at most kPairSpan) starts
// at name, where the 32 bytes from name may be read and kPairSpan + 8 + kPairSlack bytes of the
// arena's block are free. False (error 14 in the cursor) for a bad entity.
XML_HOT_INLINE bool AddAttrPair(XmlParseCursor& c, XmlLevelItems& items, XmlArena* arena, const char* name,
                                size_t nameLength, size_t span)
{
    if (items.attrs.size() >= kMaxKindItems)
        OutOfMemory();
    char* out = static_cast<char*>(XmlArenaAlloc(arena, span + 1));
    const __m128i lo = Load16(name);
    const __m128i hi = Load16(name + 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hi);
    // '&' within the span (the bits past it shifted out). One in the name, which is rare, only
    // costs a decoding of a value that has none, which gives the value as it stands.
    const __m128i amp = _mm_set1_epi8('&');
    const uint32_t amps = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, amp))) |
                          (uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, amp))) << 16);
    out[nameLength] = '\0';
    out[span] = '\0';
    char* v = out + nameLength + 2;
    if ((amps << (kPairSpan - span)) != 0) {
        const uint32_t highs = uint32_t(_mm_movemask_epi8(lo)) | (uint32_t(_mm_movemask_epi8(hi)) << 16);
        if (!DecodePairValue(c, out, name + nameLength + 2, nameLength + 2, span - nameLength - 2, amps, highs))
            return false;
    }
    XmlAttrPair& slot = items.attrs.emplace_back();
    slot.name = out;
    slot.value = v;
    return true;
}
#endif

// Reads the attributes of a start tag that are written the common way, name="value" or
// name='value' without spaces around the "=": the three tokens of each (text, equals, quoted)
// in one go. Stops before anything else, which is left to the tokens. pos: in, where the
// attributes start; out, where the reading stopped. False when the parse stops (error 14 in
// the cursor).
XML_HOT_INLINE bool ReadAttributes(XmlParseCursor& c, XmlLevelItems& items, const char*& pos)
{
    // Held here: the parts stored below could otherwise be the cursor's fields, to be read again.
    const char* const known = c.known;
    XmlArena* const arena = c.arena;
    const char* p = pos;
    for (;;) {
        const char* name = p;
        if (p[0] == ' ' && kClass.attrStart[static_cast<uint8_t>(p[1])]) {
            name = p + 1; // the common single space before the name
        } else {
            while (IsSpace(*name))
                ++name;
            if (!kClass.attrStart[static_cast<uint8_t>(*name)])
                break;
        }
        const char* nameEnd = ScanText(name, known);
        const char q = nameEnd[0] == '=' ? nameEnd[1] : '\0';
        if (q != '"' && q != '\'')
            break;
        const char* value = nameEnd + 2;
        const char* close = ScanQuoted(value, q, known);
        if (*close != q)
            break;
        p = close + 1;
        const size_t nameLength = size_t(nameEnd - name);
#if defined(__SSE2__)
        // The whole pair in one move when its span fits: the name's '=' and the value's
        // closing quote become their NULs (the opening quote stays, unused, between them).
        const size_t span = size_t(close - name);
        if (span <= kPairSpan && CanLoad16(name + 16, known) && arena->left >= kPairSpan + 8 + kPairSlack) {
            if (!AddAttrPair(c, items, arena, name, nameLength, span)) {
                c.pos = size_t(p - c.text); // where a failed decoding is reported
                return false;
            }
            continue;
        }
#endif
        if (!AddAttr(c, items, name, nameLength, value, size_t(close - value))) {
            c.pos = size_t(p - c.text); // where a failed decoding is reported
            return false;
        }
    }
    pos = p;
    return true;
}

// Parses the elements below top, which starts in content state when content is set, one level
// of c.levels per open element (the level's record and name length kept there while a child is
// parsed), without recursion. An element ends normally through its own end tag, an end tag that
// names another element (which stays pending for the enclosing ones: each of them ends too,
// until the one it names, whose end it is), or "/>". Every open element is finalized when the
// parse stops. True when top ended normally, false when the parse stopped.
bool ParseTree(XmlParseCursor& c, XmlNodeRecord* top, bool content)
{
    enum { kNoName, kNameRead, kAfterEquals } sub = kNoName;
    int depth = 0;
    XmlLevelItems* level = c.levels.data(); // the items of r's level
    XmlNodeRecord* r = top;
    size_t nameLength = top->name ? std::strlen(top->name) : 0; // 0 for the nameless top node
    const char* attrName = nullptr;
    size_t attrLength = 0;
    const char* run = nullptr; // start of the pending text run
    XmlNodeRecord* child = nullptr;
    size_t childLength = 0;
    Start start;
    // Where the parse stands. The cursor's position is brought up to it for the token reading
    // and for every stop (the reported position).
    const char* p = c.text + c.pos;

    for (;;) {
        if (content) {
            // In content every token that does not start with '<' (text, quoted, '>', '=',
            // "/>") starts or extends the pending text run, which reaches to the next markup.
            while (IsSpace(*p))
                ++p;
            if (*p != '<' && *p != '\0') {
                if (!run)
                    run = p;
                // On at the '<' (or the end) that stops the run: no whitespace to skip there.
                p = ScanToMarkup(p, c.known);
            }
            if (*p == '<') {
                const uint8_t b = static_cast<uint8_t>(p[1]);
                if (b == '/') {
                    // The element's own end tag written with the same letters and directly
                    // closed ends it as the general path below would.
                    if (IsOwnEndTag(c, p, r->name, nameLength)) {
                        if (run) {
                            c.pos = size_t(p + 2 - c.text);
                            if (!AppendRun(c, *level, run, p, true))
                                goto stop;
                        }
                        p += 3 + nameLength;
                        goto ended;
                    }
                } else if (kClass.nameStart[b]) {
                    // A clear section ("<!--" can only be a comment), or a tag opener followed
                    // directly by its name: the tokens "<" and the name, read in one go.
                    const XmlClearTag* clear = nullptr;
                    if (kClass.clearSecond[b] != 0)
                        clear = b == '!' && p[2] == '-' && p[3] == '-' ? &kXmlClearTags[kCommentTag]
                                                                       : ClearOpenerAt(p, c.known);
                    if (clear) {
                        if (!ParseClear(c, *level, run, p, *clear))
                            goto stop;
                        p = c.text + c.pos;
                        continue;
                    }
                    if (run) {
                        c.pos = size_t(p + 1 - c.text);
                        if (!AppendRun(c, *level, run, p, true))
                            goto stop;
                    }
                    const char* name = p + 1;
                    p = ScanText(name, c.known);
                    childLength = size_t(p - name);
                    start = StartChild(c, r, depth, level, name, childLength, false, child, p);
                    goto started;
                } else if (b == '?' && kClass.nameStart[static_cast<uint8_t>(p[2])]) {
                    // A declaration opener followed directly by its name.
                    if (run) {
                        c.pos = size_t(p + 2 - c.text);
                        if (!AppendRun(c, *level, run, p, true))
                            goto stop;
                    }
                    const char* name = p + 2;
                    p = ScanText(name, c.known);
                    childLength = size_t(p - name);
                    start = StartChild(c, r, depth, level, name, childLength, true, child, p);
                    goto started;
                }
            }
        }
        if (!content && sub == kNoName && !ReadAttributes(c, *level, p))
            goto stop;
        c.pos = size_t(p - c.text);
        {
            // The general path: token by token, the cursor's position moving with them.
            const XmlToken t = NextToken(c);
            if (t.kind == XML_TOKEN_END) {
                if (!r->isDeclaration && r->parent) {
                    c.error = XML_ERROR_NOT_CLOSED;
                    c.errorMark = c.pos;
                }
                goto stop;
            }

            if (!content) {
                switch (sub) {
                case kNoName:
                    if (t.kind == XML_TOKEN_TEXT) {
                        attrName = t.start;
                        attrLength = t.length;
                        sub = kNameRead;
                    } else if (t.kind == XML_TOKEN_TAG_CLOSE) {
                        content = true;
                    } else if (t.kind == XML_TOKEN_SHORT_CLOSE) {
                        p = c.text + c.pos;
                        goto ended;
                    } else {
                        Fail(c, XML_ERROR_BAD_TAG_TOKEN);
                        goto stop;
                    }
                    break;
                case kNameRead:
                    if (t.kind == XML_TOKEN_TEXT) {
                        if (!AddAttr(c, *level, attrName, attrLength, nullptr, 0))
                            goto stop;
                        attrName = t.start;
                        attrLength = t.length;
                    } else if (t.kind == XML_TOKEN_EQUALS) {
                        sub = kAfterEquals;
                    } else if (t.kind == XML_TOKEN_TAG_CLOSE || t.kind == XML_TOKEN_SHORT_CLOSE) {
                        if (r->isDeclaration && attrLength > 0 && attrName[attrLength - 1] == '?')
                            --attrLength;
                        if (attrLength > 0 && !AddAttr(c, *level, attrName, attrLength, nullptr, 0))
                            goto stop;
                        if (t.kind == XML_TOKEN_SHORT_CLOSE) {
                            p = c.text + c.pos;
                            goto ended;
                        }
                        content = true;
                        sub = kNoName;
                    } else {
                        Fail(c, XML_ERROR_BAD_TAG_TOKEN);
                        goto stop;
                    }
                    break;
                case kAfterEquals: {
                    if (t.kind != XML_TOKEN_TEXT && t.kind != XML_TOKEN_QUOTED) {
                        Fail(c, XML_ERROR_BAD_TAG_TOKEN);
                        goto stop;
                    }
                    const char* v = t.start;
                    size_t n = t.length;
                    if (r->isDeclaration && n > 0 && v[n - 1] == '?')
                        --n;
                    if (t.kind == XML_TOKEN_QUOTED) {
                        v += 1;
                        n = n >= 2 ? n - 2 : 0;
                    }
                    if (!AddAttr(c, *level, attrName, attrLength, v, n))
                        goto stop;
                    sub = kNoName;
                    break;
                }
                }
                p = c.text + c.pos;
                continue;
            }

            // Content state.
            switch (t.kind) {

            case XML_TOKEN_TAG_OPEN:
            case XML_TOKEN_DECL_OPEN: {
                if (!EndRun(c, *level, run, t.start, true))
                    goto stop;
                const XmlToken name = NextToken(c);
                if (name.kind != XML_TOKEN_TEXT) {
                    Fail(c, XML_ERROR_NO_TAG_NAME);
                    goto stop;
                }
                childLength = name.length;
                p = c.text + c.pos;
                start = StartChild(c, r, depth, level, name.start, name.length, t.kind == XML_TOKEN_DECL_OPEN, child,
                                   p);
                goto started;
            }

            case XML_TOKEN_END_TAG_OPEN: {
                if (!EndRun(c, *level, run, t.start, true))
                    goto stop;
                const XmlToken name = NextToken(c);
                if (name.kind != XML_TOKEN_TEXT || NextToken(c).kind != XML_TOKEN_TAG_CLOSE) {
                    Fail(c, XML_ERROR_BAD_END_TAG);
                    goto stop;
                }
                p = c.text + c.pos;
                if (SameName(r->name, name.start, name.length))
                    goto ended;
                c.error = XML_ERROR_NOT_CLOSED;
                c.errorMark = c.pos;
                c.pendingEnd = name.start;
                c.pendingLength = name.length;
                goto ended;
            }

            case XML_TOKEN_CLEAR:
                if (!ParseClear(c, *level, run, t.start, *t.clear))
                    goto stop;
                break;

            default: break;
            }
            p = c.text + c.pos;
        }
        continue;

    started:
        // A child whose start was read: complete, or to be parsed on the next level.
        if (start == Start::Stop)
            goto stop;
        if (start == Start::Done)
            continue;
        level->record = r;
        level->nameLength = nameLength;
        ++depth;
        ++level;
        if (depth > c.deepest)
            c.deepest = depth;
        r = child;
        nameLength = childLength;
        content = start == Start::Content;
        sub = kNoName;
        attrName = nullptr;
        attrLength = 0;
        run = nullptr;
        continue;

    ended:
        // r ended normally; so does its parent while an end tag naming another is pending.
        Finalize(c, r, *level);
        if (depth == 0) {
            c.pos = size_t(p - c.text);
            return true;
        }
        --depth;
        --level;
        r = level->record;
        nameLength = level->nameLength;
        content = true;
        sub = kNoName;
        run = nullptr;
        if (c.pendingLength > 0) {
            if (!r->name || !*r->name) {
                c.pos = size_t(p - c.text);
                Fail(c, XML_ERROR_UNMATCHED_END_TAG);
                goto stop;
            }
            if (SameName(r->name, c.pendingEnd, c.pendingLength))
                c.pendingLength = 0;
            goto ended;
        }
        continue;

    stop:
        // Every open element keeps what it holds so far.
        for (;;) {
            Finalize(c, r, *level);
            if (depth == 0)
                return false;
            --depth;
            --level;
            r = level->record;
        }
    }
}

} // namespace

namespace {

thread_local std::vector<XmlLevelItems> t_levels;
thread_local std::vector<XmlNameSlot> t_names;
thread_local uint64_t t_parses = 0;

// Lends the thread's level arrays to one parse and takes them back, emptied; arrays that grew
// large for one big document are released rather than kept.
class ScratchLease {
public:
    // One set of arrays per level that a parse may reach (the top node is level 0), so they
    // never move while the parse holds references into them.
    explicit ScratchLease(XmlParseCursor& c) : m_c(c)
    {
        m_c.levels.swap(t_levels);
        if (m_c.levels.size() < size_t(XML_MAX_DEPTH) + 1)
            m_c.levels.resize(size_t(XML_MAX_DEPTH) + 1);
        // The name table is kept from parse to parse; the new number voids its old entries.
        m_c.names.swap(t_names);
        if (m_c.names.size() < kNameSlots)
            m_c.names.assign(kNameSlots, XmlNameSlot{nullptr, 0, 0});
        m_c.parse = ++t_parses;
    }
    ~ScratchLease()
    {
        // The first 32 levels keep arrays of up to 1024 entries (about 2 MiB at worst).
        constexpr size_t kKeepLevels = 32;
        constexpr size_t kKeep = 1024;
        for (size_t i = 0; i <= size_t(m_c.deepest) && i < m_c.levels.size(); ++i) {
            XmlLevelItems& l = m_c.levels[i];
            const size_t keep = i < kKeepLevels ? kKeep : 0;
            Trim(l.children, keep);
            Trim(l.texts, keep);
            Trim(l.clears, keep);
            Trim(l.attrs, keep);
            Trim(l.order, keep);
        }
        m_c.levels.swap(t_levels);
        m_c.names.swap(t_names);
    }

private:
    template <class T>
    static void Trim(std::vector<T>& v, size_t keep)
    {
        v.clear();
        if (v.capacity() > keep)
            std::vector<T>().swap(v);
    }
    XmlParseCursor& m_c;
};

// The first arena block for a text whose first head bytes (at most 64 KiB) were measured.
size_t FirstBlockSize(size_t head)
{
    // A tree takes a few times the bytes of its text: up to about eight times for a small
    // answer of short elements, whose whole tree then fits the first block.
    return 8 * head + 1024;
}

} // namespace

bool CXmlNode::ParseElement(XmlParseCursor& cursor, int depth)
{
    const bool content = cursor.firstCall;
    cursor.firstCall = false;
    if (!cursor.known)
        cursor.known = cursor.text;
    (void)depth; // the top node is level 0
    return ParseTree(cursor, m_pRecord, content);
}

CXmlNode CXmlNode::ParseString(const char* text, const char* tag, XmlParseOutcome* outcome)
{
    if (!text) {
        if (outcome)
            *outcome = {XML_ERROR_NO_TEXT, 0, 0};
        return CXmlNode();
    }
    XmlParseCursor cursor;
    cursor.text = text;
    CXmlNode result;
    // The first arena block is sized by the text.
    const size_t head = strnlen(text, 65536);
    cursor.known = text + head;
    // Only a large document gains from sharing its names; a small one would pay the look-ups.
    cursor.shareNames = head == 65536;
    cursor.arena = XmlArenaCreate(FirstBlockSize(head));
    XmlNodeRecord* top = cursor.arena ? XmlRecordCreate(cursor.arena, nullptr, 0, 0) : nullptr;
    if (!top) {
        XmlArenaDestroy(cursor.arena);
        cursor.error = XML_ERROR_NO_MEMORY;
    } else {
        CXmlNode topNode = Adopt(top);
        cursor.arena->handles = 1; // topNode's
        try {
            // The level arrays of earlier parses on this thread are reused; they are always
            // empty again when the lease ends.
            ScratchLease lease(cursor);
            topNode.ParseElement(cursor, 0);
        } catch (const std::bad_alloc&) {
            // Nothing of the document has left the parse: every record is in the arena.
            topNode.m_pRecord = nullptr;
            XmlArenaDestroy(cursor.arena);
            cursor.error = XML_ERROR_NO_MEMORY;
        }
        if (cursor.error == XML_ERROR_NONE || cursor.error == XML_ERROR_NOT_CLOSED) {
            if (top->childCount == 1 && XmlItemCount(top) == 1)
                result = topNode.GetChildNodeAt(0); // releasing the top clears the parent link
            else
                result = topNode;
        }
    }
    if (!result.IsEmpty() && tag && *tag) {
        result = XmlFindRoot(result, tag);
        if (result.IsEmpty()) {
            if (outcome)
                *outcome = {XML_ERROR_TAG_NOT_FOUND, 0, 0};
            return result;
        }
    }
    if (outcome) {
        outcome->error = cursor.error;
        if (cursor.error != XML_ERROR_NONE) {
            size_t at = cursor.error == XML_ERROR_NOT_CLOSED ? cursor.errorMark : cursor.pos;
            XmlLineColumn(text, at, &outcome->line, &outcome->column);
        }
    }
    return result;
}
