"""Independent reading and writing of the line Base64 text of the encrypted content format.

  content_oracle.py decode   stdin: decrypted text (zero padded) -> stdout: the bytes
  content_oracle.py encode   stdin: bytes -> stdout: the text, zero padded to 16

decode also checks the layout: lines of 80 characters, each ended by CR LF, a shorter last
line without one (80 characters when it ends in a padded group), then only zero bytes."""

import base64
import sys


def encode(data):
    text = base64.b64encode(data)
    lines = [text[i:i + 80] for i in range(0, len(text), 80)]
    out = b"".join(l + b"\r\n" if len(l) == 80 else l for l in lines)
    return out + b"\0" * (-len(out) % 16)


def decode(text):
    body = text.rstrip(b"\0")
    assert len(text) % 16 == 0, "not a multiple of 16"
    assert len(text) - len(body) < 16, "more than one block of padding"
    lines = body.split(b"\r\n")
    for l in lines[:-1]:
        assert len(l) == 80, "line of %d characters" % len(l)
    # A last line ending in a padded group may hold 80 characters without a line break.
    assert len(lines[-1]) <= 80, "last line"
    return base64.b64decode(b"".join(lines), validate=True)


if __name__ == "__main__":
    data = sys.stdin.buffer.read()
    sys.stdout.buffer.write(decode(data) if sys.argv[1] == "decode" else encode(data))
