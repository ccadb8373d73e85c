#!/usr/bin/env python3
"""Builds firm packs for the tests, from the format alone (it shares no code with the library).

  firmpack.py OUT SPEC_JSON

SPEC fields: key (32 hex digits); kind "multi" or "single"; entries (multi): a list of
{"name": text, "size": n, "offset": override, "length": override}; name (single) and body (single:
firmware bytes after the head); and the faults: head_size, checksum_delta, total_length, count,
magic, name44 (multi: text at offset 44). Prints JSON: {"length": file length, "parts":
[[offset, length], ...]} with each sub-package's real place in the file.
"""
import json
import struct
import sys

MULTI, SINGLE = 0x5A513230, 0x5A514D56


def scramble(head, key):
    return bytes(b ^ key[(i + i // 16) % 16] for i, b in enumerate(head))


def payload(seed, size):
    return bytes((seed * 31 + i * 7) & 0xFF for i in range(size))


def build(spec):
    key = bytes.fromhex(spec["key"])
    if spec["kind"] == "multi":
        entries = spec["entries"]
        head_size = spec.get("head_size", 64 + 44 * len(entries))
        data, parts, table = b"", [], b""
        offset = max(head_size, 64 + 44 * len(entries))
        for i, e in enumerate(entries):
            body = payload(i + 1, e["size"])
            parts.append([offset + len(data), len(body)])
            data += body
        for (off, length), e in zip(parts, entries):
            name = e["name"].encode()[:20].ljust(20, b"\0")
            table += name + b"\0" * 12 + struct.pack("<III", e.get("offset", off), e.get("length", length), 0)
        length = offset + len(data)
        fixed = struct.pack("<IIII", spec.get("magic", MULTI), 0, head_size, 0)
        fixed += struct.pack("<Ii", spec.get("total_length", length), spec.get("count", len(entries)))
        fixed += b"\0" * 40
        if "name44" in spec:
            fixed = fixed[:44] + spec["name44"].encode()[:20].ljust(20, b"\0")
        plain = (fixed + table).ljust(offset, b"\0")
    else:
        body = payload(9, spec.get("body", 200))
        head_size = spec.get("head_size", 64)
        fixed = struct.pack("<IIII", spec.get("magic", SINGLE), 0, head_size, 0) + b"\0" * 28
        fixed += spec.get("name", "").encode()[:20].ljust(20, b"\0")
        plain = fixed.ljust(max(head_size, 64), b"\0")
        data = body
        length = len(plain) + len(data)
        parts = [[0, length]]
    covered = min(head_size, len(plain))
    checksum = (sum(plain[12:covered]) + spec.get("checksum_delta", 0)) & 0xFFFFFFFF
    plain = plain[:4] + struct.pack("<I", checksum) + plain[8:]
    scrambled = scramble(plain[:covered], key) + plain[covered:]
    return scrambled + data, {"length": length, "parts": parts}


def main():
    out, spec = sys.argv[1], json.loads(sys.argv[2])
    blob, info = build(spec)
    with open(out, "wb") as f:
        f.write(blob)
    print(json.dumps(info))


if __name__ == "__main__":
    main()
