"""Query routing for scripted peers in tests: the keyword hash and a decoder
of route table update payloads (function 0x30), standard library only.

    table = QrpTable()
    for payload in payloads:          # descriptor headers stripped
        done = table.take(payload)    # True once a patch sequence is applied
    table.may_have("song")

Run as a script, it checks itself against the published hash values and a
patch built here with zlib; exit status 0 when all hold.
"""

import struct
import sys
import zlib

_MULTIPLIER = 0x4F1BBCDC


def qrp_hash(word, bits):
    """The hash of `word` (str or bytes) into `bits` bits: its bytes, ASCII
    letters lower-cased, XORed into a 32-bit word by position (byte i into
    bits 8*(i%4)), times 0x4F1BBCDC modulo 2^32, top `bits` bits kept."""
    data = word.encode("latin-1") if isinstance(word, str) else bytes(word)
    packed = 0
    for i, byte in enumerate(data):
        if 0x41 <= byte <= 0x5A:
            byte += 0x20
        packed ^= byte << (8 * (i % 4))
    return ((packed * _MULTIPLIER) & 0xFFFFFFFF) >> (32 - bits)


class QrpError(Exception):
    pass


class QrpTable:
    """A table rebuilt from RESET and PATCH payloads. Raises QrpError on
    anything malformed (the decoder is for tests: it fails loudly)."""

    MAX_SIZE = 1 << 20

    def __init__(self):
        self.values = None
        self.infinity = None
        self._seq = None

    def take(self, payload):
        payload = bytes(payload)
        if not payload:
            raise QrpError("empty payload")
        if payload[0] == 0:
            return self._reset(payload)
        if payload[0] == 1:
            return self._patch(payload)
        raise QrpError("unknown variant %d" % payload[0])

    def _reset(self, payload):
        if len(payload) != 6:
            raise QrpError("RESET of %d bytes" % len(payload))
        size, infinity = struct.unpack("<IB", payload[1:])
        if size < 2 or size > self.MAX_SIZE or size & (size - 1):
            raise QrpError("table size %d" % size)
        if infinity == 0:
            raise QrpError("infinity 0")
        self.values = [infinity] * size
        self.infinity = infinity
        self._seq = None
        return False

    def _patch(self, payload):
        if self.values is None:
            raise QrpError("PATCH before RESET")
        if len(payload) < 5:
            raise QrpError("PATCH header cut")
        seq, size, compressor, bits = payload[1:5]
        key = (size, compressor, bits)
        if seq == 1 and self._seq is None:
            if size == 0 or compressor > 1 or bits not in (4, 8):
                raise QrpError("PATCH header %r" % (key,))
            self._seq = {"key": key, "next": 1, "data": b""}
        if self._seq is None or seq != self._seq["next"] or key != self._seq["key"]:
            raise QrpError("PATCH out of sequence")
        self._seq["data"] += payload[5:]
        self._seq["next"] += 1
        if seq < size:
            return False
        data = self._seq["data"]
        self._seq = None
        expected = len(self.values) * bits // 8
        if compressor == 1:
            inflater = zlib.decompressobj()
            try:
                data = inflater.decompress(data, expected + 1)
            except zlib.error as error:
                raise QrpError("corrupt patch: %s" % error)
            if not inflater.eof or inflater.unconsumed_tail or inflater.unused_data:
                raise QrpError("patch stream not ended where the table does")
        if len(data) != expected:
            raise QrpError("patch of %d bytes for %d" % (len(data), expected))
        for slot in range(len(self.values)):
            if bits == 8:
                delta = data[slot] - 256 if data[slot] >= 128 else data[slot]
            else:
                byte = data[slot // 2]
                nibble = byte >> 4 if slot % 2 == 0 else byte & 0x0F
                delta = nibble - 16 if nibble >= 8 else nibble
            self.values[slot] = max(-128, min(127, self.values[slot] + delta))
        return True

    def bits(self):
        return len(self.values).bit_length() - 1

    def present(self, slot):
        return self.values[slot] < self.infinity

    def may_have(self, word):
        return self.present(qrp_hash(word, self.bits()))


# The reference values published with the query routing document.
PUBLISHED_VECTORS = [
    ("", 13, 0), ("eb", 13, 6791), ("ebc", 13, 7082), ("ebck", 13, 6698),
    ("ebckl", 13, 3179), ("ebcklm", 13, 3235), ("ebcklme", 13, 6438),
    ("ebcklmen", 13, 1062), ("ebcklmenq", 13, 3527),
    ("", 16, 0), ("n", 16, 65003), ("nd", 16, 54193), ("ndf", 16, 4953),
    ("ndfl", 16, 58201), ("ndfla", 16, 34830), ("ndflal", 16, 36910),
    ("ndflale", 16, 34586), ("ndflalem", 16, 37658), ("ndflaleme", 16, 45559),
    ("ol2j34lj", 10, 318), ("asdfas23", 10, 503), ("9um3o34fd", 10, 758),
    ("a234d", 10, 281), ("a3f", 10, 767), ("3nja9", 10, 581),
    ("2459345938032343", 10, 146), ("7777a88a8a8a8", 10, 342),
    ("asdfjklkj3k", 10, 861), ("adfk32l", 10, 1011), ("zzzzzzzzzzz", 10, 944),
    ("3NJA9", 10, 581), ("3nJa9", 10, 581),
]


def _self_test():
    failures = []
    for word, bits, expected in PUBLISHED_VECTORS:
        got = qrp_hash(word, bits)
        if got != expected:
            failures.append("hash(%r, %d) = %d, not %d" % (word, bits, got, expected))

    # A 2^16 table with three words, as a leaf sends it: 4-bit entries, the
    # first slot of a byte in the high nibble, present slots 1 - infinity.
    words = ["song", "artist", "holiday"]
    raw = bytearray(1 << 15)
    for word in words:
        slot = qrp_hash(word, 16)
        raw[slot // 2] |= 0xA0 if slot % 2 == 0 else 0x0A
    compressed = zlib.compress(bytes(raw), 9)
    fragments = [compressed[i:i + 20] for i in range(0, len(compressed), 20)]
    table = QrpTable()
    done = table.take(struct.pack("<BIB", 0, 1 << 16, 7))
    for number, fragment in enumerate(fragments, 1):
        done = table.take(bytes([1, number, len(fragments), 1, 4]) + fragment)
    if not done:
        failures.append("patch sequence did not complete")
    if not all(table.may_have(w) for w in words):
        failures.append("a word's slot is not present")
    present = sum(table.present(s) for s in range(1 << 16))
    if present != len({qrp_hash(w, 16) for w in words}):
        failures.append("%d slots present" % present)

    bad = [
        [struct.pack("<BIB", 0, 3, 7)],  # not a power of two
        [bytes([1, 1, 1, 1, 4]) + compressed],  # PATCH before RESET
        [struct.pack("<BIB", 0, 1 << 16, 7), bytes([1, 1, 1, 1, 4]) + compressed + b"\0"],
        [struct.pack("<BIB", 0, 1 << 16, 7), bytes([1, 1, 1, 1, 4]) + zlib.compress(bytes(raw) + b"\0")],
        [struct.pack("<BIB", 0, 1 << 16, 7), bytes([1, 2, 2, 1, 4]) + compressed],
    ]
    for number, payloads in enumerate(bad):
        try:
            t = QrpTable()
            for p in payloads:
                t.take(p)
            failures.append("malformed update %d accepted" % number)
        except QrpError:
            pass

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(_self_test())
