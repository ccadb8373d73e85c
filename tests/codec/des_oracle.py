#!/usr/bin/env python3
"""Independent model of the double-block cipher for the tests.

Each 16-byte block is two DES blocks; three stages (encrypt with key bytes 0-7, decrypt with
bytes 8-15, encrypt with bytes 0-7; the reverse for decryption) run on both halves, and the
second and third 32-bit words are exchanged between stages. Single DES comes from the
cryptography package (an 8-byte TripleDES key is single DES).

Input lines: "enc|dec <key hex, 16 bytes> <data hex, a multiple of 16 bytes>".
Output lines: the result in hex.
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def des(key8, block8, encrypt):
    cipher = Cipher(algorithms.TripleDES(key8), modes.ECB())
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(block8) + op.finalize()


def exchange(block):
    return block[0:4] + block[8:12] + block[4:8] + block[12:16]


def double_block(key16, block, encrypt):
    k1, k2 = key16[:8], key16[8:]
    stages = [(k1, encrypt), (k2, not encrypt), (k1, encrypt)]
    for n, (k, e) in enumerate(stages):
        block = des(k, block[:8], e) + des(k, block[8:], e)
        if n < 2:
            block = exchange(block)
    return block


def main():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        op, key, data = parts[0], bytes.fromhex(parts[1]), bytes.fromhex(parts[2])
        out = b"".join(double_block(key, data[i:i + 16], op == "enc") for i in range(0, len(data), 16))
        print(out.hex())


if __name__ == "__main__":
    main()
