#!/usr/bin/env python3
"""An executable model of the XML parser's rules, written apart from the C++ parser, for
the model test: it reads the parser's inputs and prints the code, the position and the tree
dump (in the dump format of XmlDump.h) that the parser must give.

Input on stdin: records of a 4-byte little-endian length and that many bytes.
Output on stdout: for each record, its result's length in decimal, a line feed, the result.
"""
import struct
import sys

sys.setrecursionlimit(10000)
# Whitespace, the clear-section table (in matching order) and the five entities.
WS = b'\t\n\r '
CLEAR = [(b'<![CDATA[', b']]>'), (b'<PRE>', b'</PRE>'), (b'<Script>', b'</Script>'), (b'<!--', b'-->'), (b'<!DOCTYPE', b'>')]
ENT = [(b'&amp;', ord('&')), (b'&lt;', ord('<')), (b'&gt;', ord('>')), (b'&quot;', ord('"')), (b'&apos;', ord("'"))]
# ASCII upper case (never the locale's).
def up(b): return bytes(c - 32 if 97 <= c <= 122 else c for c in b)

class Fail(Exception):
    """A parse error other than 1: the code is in the parser state."""

class Node:
    def __init__(s, name, decl, parent):
        s.name, s.decl, s.parent, s.items = name, decl, parent, []

class P:
    """One parse: the text, the position, the error code and mark, the pending end tag."""
    def __init__(s, t):
        s.t = t; s.n = len(t); s.pos = 0; s.err = 0; s.mark = 0; s.pend = None
    def at(s, i): return s.t[i] if i < s.n else 0
    # Bytes of the character at i, judged by its first byte, never past the end.
    def step(s, i):
        b = s.at(i)
        if b == 0: return 0
        L = 1 if b <= 0xC1 else 2 if b <= 0xDF else 3 if b <= 0xEF else 4 if b <= 0xF4 else 1
        for k in range(1, L):
            if i + k >= s.n: return k
        return L
    def scan_text(s, j):
        while True:
            c = s.at(j)
            if c == 0 or c in WS or c in b'<>=': return j
            if c == ord('/') and s.at(j+1) == ord('>'): return j
            j += s.step(j)
    # The next token: (kind, start, end, clear-table index).
    def tok(s):
        p = s.pos
        while s.at(p) != 0 and s.at(p) in WS: p += 1
        c = s.at(p)
        if c == 0: r = ('END', p, p, None)
        else:
            r = None
            for k, (o, cl) in enumerate(CLEAR):
                if up(s.t[p:p+len(o)]) == up(o): r = ('CLEAR', p, p + len(o), k); break
            if r is None:
                if c in b'"\'':
                    j = p + 1
                    while s.at(j) != 0 and s.at(j) != c and s.at(j) != ord('<'): j += s.step(j)
                    r = ('QUOTED', p, j + 1, None) if s.at(j) == c else ('TEXT', p, s.scan_text(p + 1), None)
                elif c == ord('/'):
                    r = ('SHORT', p, p + 2, None) if s.at(p+1) == ord('>') else ('TEXT', p, s.scan_text(p + 1), None)
                elif c == ord('<'):
                    d = s.at(p+1)
                    r = ('ENDOPEN', p, p+2, None) if d == ord('/') else ('DECLOPEN', p, p+2, None) if d == ord('?') else ('TAGOPEN', p, p+1, None)
                elif c == ord('='): r = ('EQ', p, p+1, None)
                elif c == ord('>'): r = ('CLOSE', p, p+1, None)
                else: r = ('TEXT', p, s.scan_text(p), None)
        s.pos = r[2]
        return r
    def fail(s, code):
        s.err = code; raise Fail()
    # Entities and character references of a span; None for error 14.
    def decode(s, b):
        out = bytearray(); i = 0; L = len(b)
        def st(i):
            c = b[i]
            n = 1 if c <= 0xC1 else 2 if c <= 0xDF else 3 if c <= 0xEF else 4 if c <= 0xF4 else 1
            return min(n, L - i)
        while i < L:
            c = b[i]
            if c == ord('&'):
                left = L - i
                if left >= 3 and b[i+1] == ord('#'):
                    j = i + 2; hx = b[j] in b'xX'
                    if hx: j += 1
                    d0 = j
                    while j < L and b[j] != ord(';'): j += 1
                    if j >= L: return None
                    dg = b[d0:j]
                    if not dg: return None
                    ok = all((48 <= x <= 57) or (hx and (65 <= x <= 70 or 97 <= x <= 102)) for x in dg)
                    if not ok: return None
                    v = int(dg, 16 if hx else 10)
                    if v == 0 or v > 0x10FFFF or 0xD800 <= v <= 0xDFFF: return None
                    out += chr(v).encode('utf-8'); i = j + 1; continue
                for nm, ch in ENT:
                    if left >= len(nm) and up(b[i:i+len(nm)]) == up(nm):
                        out.append(ch); i += len(nm); break
                else: return None
                continue
            n = st(i); out += b[i:i+n]; i += n
        return bytes(out)
    def end_run(s, node, run, end, dec):
        if run is None: return
        while end > run and s.t[end-1] in WS: end -= 1
        span = s.t[run:end]
        if dec:
            v = s.decode(span)
            if v is None: s.fail(14)
        else: v = span
        node.items.append(('T', v))
    def eqname(s, a, b): return bool(a) and up(a) == up(b)
    # Parses one element (or the top node, in content from the start): True when it ended
    # normally, False when the parse stops.
    def element(s, node, depth, content):
        sub = 0; attr = None; run = None
        while True:
            k, st, en, ci = s.tok()
            if k == 'END':
                if not node.decl and node.parent is not None: s.err = 1; s.mark = s.pos
                return False
            if not content:
                if sub == 0:
                    if k == 'TEXT': attr = s.t[st:en]; sub = 1
                    elif k == 'CLOSE': content = True
                    elif k == 'SHORT': return True
                    else: s.fail(9)
                elif sub == 1:
                    if k == 'TEXT': node.items.append(('A', attr, None)); attr = s.t[st:en]
                    elif k == 'EQ': sub = 2
                    elif k in ('CLOSE', 'SHORT'):
                        if node.decl and attr.endswith(b'?'): attr = attr[:-1]
                        if attr: node.items.append(('A', attr, None))
                        if k == 'SHORT': return True
                        content = True; sub = 0
                    else: s.fail(9)
                else:
                    if k not in ('TEXT', 'QUOTED'): s.fail(9)
                    v = s.t[st:en]
                    if node.decl and v.endswith(b'?'): v = v[:-1]
                    if k == 'QUOTED': v = v[1:-1]
                    d = s.decode(v)
                    if d is None: s.fail(14)
                    node.items.append(('A', attr, d)); sub = 0
                continue
            if k in ('TEXT', 'QUOTED', 'CLOSE', 'EQ', 'SHORT'):
                if run is None: run = st
                continue
            if k in ('TAGOPEN', 'DECLOPEN'):
                s.end_run(node, run, st, True); run = None
                nk, ns, ne, _ = s.tok()
                if nk != 'TEXT': s.fail(4)
                if depth + 1 > 256: s.fail(15)
                child = Node(s.t[ns:ne], k == 'DECLOPEN', node)
                node.items.append(('E', child))
                if not s.element(child, depth + 1, False): return False
                if s.pend is not None:
                    if not node.name: s.fail(7)
                    if s.eqname(node.name, s.pend): s.pend = None
                    return True
                continue
            if k == 'ENDOPEN':
                s.end_run(node, run, st, True); run = None
                nk, ns, ne, _ = s.tok()
                if nk != 'TEXT': s.fail(5)
                ck = s.tok()[0]
                if ck != 'CLOSE': s.fail(5)
                nm = s.t[ns:ne]
                if s.eqname(node.name, nm): return True
                s.err = 1; s.mark = s.pos; s.pend = nm
                return True
            if k == 'CLEAR':
                s.end_run(node, run, st, False); run = None
                o, cl = CLEAR[ci]
                idx = s.t.find(cl, s.pos)
                if idx < 0: s.fail(8)
                node.items.append(('C', ci, s.t[s.pos:idx])); s.pos = idx + len(cl)

# Line and column of a byte position, counting characters.
def linecol(t, pos):
    p = P(t); l = 1; c = 1; i = 0
    while i < pos and i < len(t):
        if t[i] == 10: l += 1; c = 1; i += 1
        else: c += 1; i += p.step(i)
    return l, c

def quote(b):
    out = "'"
    for x in b:
        if x < 0x20 or x >= 0x7F or x in (0x27, 0x5C): out += '\\x%02X' % x
        else: out += chr(x)
    return out + "'"

# The one-line dump of XmlDump.h.
def dump(node):
    out = b'?' if node.decl else b''
    out += node.name if node.name else b'#'
    attrs = [i for i in node.items if i[0] == 'A']
    if attrs:
        out += b'[' + b','.join(a[1] + ((b'=' + quote(a[2]).encode('latin1')) if a[2] is not None else b'') for a in attrs) + b']'
    its = []
    for it in node.items:
        if it[0] == 'E': its.append(dump(it[1]))
        elif it[0] == 'T': its.append(quote(it[1]).encode('latin1'))
        elif it[0] == 'C': its.append(b'!' + CLEAR[it[1]][0] + b'|' + it[2] + b'|' + CLEAR[it[1]][1])
    if its: out += b'{' + b','.join(its) + b'}'
    return out

# What the parser must answer for text t: b'<code> <line> <column> <dump>'.
def parse(t):
    p = P(t)
    top = Node(None, False, None)
    try:
        p.element(top, 0, True)
    except Fail:
        pass
    res = None
    if p.err in (0, 1):
        res = top.items[0][1] if len(top.items) == 1 and top.items[0][0] == 'E' else top
    if p.err == 0: l = c = 0
    else: l, c = linecol(t, p.mark if p.err == 1 else p.pos)
    d = dump(res) if res is not None else b'(empty)'
    return b'%d %d %d ' % (p.err, l, c) + d


def main():
    data = sys.stdin.buffer.read()
    out = sys.stdout.buffer
    i = 0
    while i + 4 <= len(data):
        (n,) = struct.unpack_from('<I', data, i)
        text = data[i + 4:i + 4 + n]
        i += 4 + n
        result = parse(text)
        out.write(b'%d\n' % len(result) + result)


if __name__ == '__main__':
    main()
