#!/usr/bin/env python3
"""Writes the saved corpus of every harness: fuzz/corpus/<harness>/<seed>, a
few small inputs each, built from valid input (a real handshake, real
descriptors, a real GWebCache answer, a deflated stream, ...), so that a run
starts where the parsers do their work and every later run replays them.

Harnesses that read their input through FuzzedDataProvider take numbers from
the end of the input and bytes and strings from its front; `Provided` lays an
input out that way, so that each seed decodes to exactly the values named.

Run it again after changing a harness's input layout: python3 fuzz/make_corpus.py
"""

import base64
import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


class Provided:
    """An input for FuzzedDataProvider, written in the order the harness
    consumes it."""

    def __init__(self):
        self.front = b""
        self.back = []  # each number's bytes, in the order consumed

    def _number(self, raw, range_size, width):
        # As ConsumeIntegralInRange: one byte from the end for each 8 bits of
        # the range, the first byte read the most significant.
        count = 0
        while count < width and (range_size >> (8 * count)) > 0:
            count += 1
        self.back.append(raw.to_bytes(count, "little") if count else b"")
        return self

    def integral(self, value, low, high, width):
        """ConsumeIntegralInRange<T>(low, high) giving value; width: sizeof(T)."""
        assert low <= value <= high
        return self._number(value - low, high - low, width)

    def uint(self, value, width):
        """ConsumeIntegral<uintN_t>."""
        return self._number(value, (1 << (8 * width)) - 1, width)

    def boolean(self, value):
        return self.uint(1 if value else 0, 1)

    def bytes(self, data):
        """ConsumeBytes(len(data)), or the remaining bytes."""
        self.front += data
        return self

    def string(self, text):
        """ConsumeRandomLengthString: a backslash and one more byte end it."""
        data = text if isinstance(text, bytes) else text.encode()
        self.front += data.replace(b"\\", b"\\\\") + b"\\;"
        return self

    def size(self):
        return len(self.front) + sum(len(b) for b in self.back)

    def data(self):
        return self.front + b"".join(reversed(self.back))


def header(function, payload_length, ttl=7, hops=0, ident=b"\x11" * 16):
    return ident + struct.pack("<BBBI", function, ttl, hops, payload_length)


def pong_payload(port=6346, address=(127, 0, 0, 1), files=12, kbytes=3400):
    return struct.pack("<H", port) + bytes(address) + struct.pack("<II", files, kbytes)


def query_payload(text, flags=0, extension=b""):
    block = extension + b"\0" if extension else b""
    return struct.pack("<H", flags) + text.encode() + b"\0" + block


SHA1 = base64.b32encode(bytes(range(20))).decode()
URN = f"urn:sha1:{SHA1}".encode()


def hit_payload(results, trailer=b"", servent=b"\x22" * 16, port=6346, speed=56):
    body = struct.pack("<BH", len(results), port) + bytes((127, 0, 0, 1)) + struct.pack("<I", speed)
    for index, size, name, extension in results:
        body += struct.pack("<II", index, size) + name.encode() + b"\0" + extension + b"\0"
    return body + trailer + servent


def deflated(data, pieces=1):
    d = zlib.compressobj()
    out = b""
    step = max(1, len(data) // pieces)
    for at in range(0, len(data), step):
        out += d.compress(data[at:at + step]) + d.flush(zlib.Z_SYNC_FLUSH)
    return out


CONNECT_06 = (b"GNUTELLA CONNECT/0.6\r\nUser-Agent: Seed/1.0\r\nX-Ultrapeer: False\r\n"
              b"X-Query-Routing: 0.1\r\nAccept-Encoding: deflate\r\n"
              b"Listen-IP: 127.0.0.1:6346\r\n\r\n")
OK_06 = (b"GNUTELLA/0.6 200 OK\r\nUser-Agent: Seed/1.0\r\nX-Ultrapeer: True\r\n"
         b"Content-Encoding: deflate\r\nX-Try-Ultrapeers: 127.0.0.2:6346,127.0.0.3:6347\r\n\r\n")


def seeds():
    ping = header(0x00, 0)
    pong = header(0x01, 14) + pong_payload()
    query = query_payload("beatles help")
    query_msg = header(0x80, len(query)) + query
    hit = hit_payload([(1, 70000, "Beatles - Help.mp3", URN), (2, 5, "beatles live.mp3", b"")],
                      trailer=b"QRVN\x02\x1c\x1c")
    hit_msg = header(0x81, len(hit)) + hit

    yield "cache_response_fuzz", "hosts_and_caches", (
        b"H|127.0.0.2:6346|20\r\nH|127.0.0.3:6347|5\r\nU|http://cache.example/gwc.php|3\r\n")
    yield "cache_response_fuzz", "info_line", b"I|pong|Seed 1.0|gnutella\nH|127.0.0.4:6348|1\n"
    yield "cache_response_fuzz", "url", b"http://cache.example:8080/gwc.php"

    yield "descriptor_fuzz", "ping_header_pong_payload", ping + pong_payload()
    yield "descriptor_fuzz", "pong", pong
    yield "descriptor_fuzz", "query_header", header(0x80, len(query), ttl=3, hops=2)

    def download(name, asked, size, answer):
        return Provided().string(name).uint(asked, 4).uint(size, 4).bytes(answer).data()

    yield "download_head_fuzz", "whole_200", download(
        "Beatles - Help.mp3", 0, 70000,
        b"HTTP 200 OK\r\nServer: Seed\r\nContent-type: audio/mpeg\r\n"
        b"Content-length: 70000\r\n\r\nID3")
    yield "download_head_fuzz", "range_206", download(
        "song+1 (live).mp3", 1000, 5000,
        b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-4999/5000\r\n"
        b"Content-Length: 4000\r\n\r\n")
    yield "download_head_fuzz", "chunked_200", download(
        "chunked.mp3", 3, 8000,
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5;x=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
    yield "download_head_fuzz", "not_found", download(
        "gone.mp3", 0, 10, b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")

    yield "extension_block_fuzz", "query_with_urn", query_payload("help", extension=URN)
    yield "extension_block_fuzz", "flagged_query", query_payload("beatles", flags=0xE000 | 50)
    yield "extension_block_fuzz", "urn_only", query_payload("", extension=URN)
    push_ggep = (b"\xc3\x84PUSH\x4c" + bytes((127, 0, 0, 2)) + struct.pack("<H", 6346)
                 + bytes((127, 0, 0, 3)) + struct.pack("<H", 6347))
    yield "extension_block_fuzz", "push_proxies", push_ggep
    yield "query_hit_fuzz", "push_proxies", hit_payload(
        [(1, 5, "proxied.mp3", b"")], trailer=b"QRVN\x02\x3c\x21" + push_ggep)

    def framing(reads, handshaken, small=None):
        p = Provided()
        p.boolean(small is None)
        if small is not None:
            p.integral(small, 0, 160, 8)
        capacity = 65535 if small is None else small
        p.boolean(handshaken)
        for data in reads:
            p.integral(1, 0, 15, 4)  # no switch
            p.integral(len(data), 0, 4 * capacity + 8, 8).bytes(data)
            p.integral(9, 0, 9, 4)  # nothing planted
        return p.data()

    yield "framing_fuzz", "descriptors", framing(
        [ping + pong, query_msg[:10], query_msg[10:] + hit_msg], True)
    yield "framing_fuzz", "handshake_04", framing([b"GNUTELLA CONNECT/0.4\n\n", ping], False)
    yield "framing_fuzz", "small_buffer", framing([pong, query_msg], True, small=60)
    yield "framing_fuzz", "post_in_two_reads", framing(
        [b"POST /get/1/a.mp3 HT", b"TP/1.1\r\nContent-Length: 0\r\n\r\n"], False)
    yield "framing_fuzz", "push_answer", framing(
        [b"GIV 1:0123456789ABCDEF0123456789ABCDEF/a.mp3\n\n"], False)

    def handshake(text, prefix=2, cuts=(), limit=40):
        p = Provided().integral(limit, 0, 40, 8).integral(prefix, 0, 3, 4)
        for cut in cuts:
            p.boolean(True).integral(cut, 0, 600, 8)
        p.boolean(False)
        return p.bytes(text).data()

    yield "handshake_fuzz", "connect_06", handshake(CONNECT_06)
    yield "handshake_fuzz", "ok_06_in_reads", handshake(OK_06, cuts=(10, 40, 3))
    yield "handshake_fuzz", "connect_prefix", handshake(
        CONNECT_06[len(b"GNUTELLA CONNECT/0.6\r\n"):], prefix=0)

    yield "hash_cache_fuzz", "two_files", (
        f"QVHASH1\n70000 1700000000 {SHA1} /music/Beatles - Help.mp3\n"
        f"5 1700000100 {base64.b32encode(bytes(20)).decode()} /music/live.mp3\n").encode()

    def host_list(text):
        # ConsumeIntegralInRange(0, remaining) reads one byte while the input
        # is shorter than 256 bytes; no item follows the text.
        data = text.encode()
        assert len(data) + 1 < 256
        return data + bytes([len(data)])

    yield "host_catcher_fuzz", "entries", host_list(
        "127.0.0.2:6346\r\n127.0.0.3:6347\r\nhost.example:6348\r\n")
    yield "host_catcher_fuzz", "plain_lines", host_list("10.0.0.1:1\n10.0.0.2:2\n")

    yield "download_list_fuzz", "two_downloads", (
        "QUORVANE DOWNLOADS 1\n"
        "download\nname=Beatles%20-%20Help.mp3\nsize=3500000\n"
        f"urn=urn:sha1:{SHA1}\nsource=10.0.0.2:6346\nindex=12\n"
        "servent=00112233445566778899AABBCCDDEEFF\nend\n"
        "download\nname=live.ogg\nsize=70000\nsource=10.0.0.3:6348\nindex=3\n"
        "servent=FFEEDDCCBBAA99887766554433221100\npush=1\nproxy=10.0.0.4:6346\nend\n").encode()

    yield "vendor_fuzz", "messages_supported", (bytes(8) + bytes([2, 0]) + b"BEAR" + bytes([11, 0, 1, 0])
                                                 + b"BEAR" + bytes([12, 0, 1, 0]))
    yield "vendor_fuzz", "query_status", b"BEAR" + bytes([12, 0, 1, 0, 17, 0])

    yield "byte_ranges_fuzz", "marker_map", b"\x01\x00\x20\x00\x00" + b"0-524287,1048576-1999999"
    yield "byte_ranges_fuzz", "adds_and_clips", b"\x00" + bytes([1, 10, 20, 2, 30, 40, 0, 35, 0,
                                                                 3, 15, 31])

    def request(method, text, browser=False, first=0, ranged=False, bounded=False, last=0,
                size=70000):
        return (Provided().integral(method, 0, 2, 4).boolean(browser).uint(first, 4).boolean(ranged)
                .boolean(bounded).uint(last, 4).uint(size, 4).bytes(text).data())

    yield "http_request_fuzz", "get_by_index", request(
        1, b"/get/1/Beatles%20-%20Help.mp3 HTTP/1.0\r\nUser-Agent: Seed/1.0\r\n"
           b"Range: bytes=100-\r\n\r\n", first=100, ranged=True)
    yield "http_request_fuzz", "get_by_urn", request(
        1, b"/uri-res/N2R?" + URN + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           b"Range: bytes=0-1023\r\n\r\n", ranged=True, bounded=True, last=1023)
    yield "http_request_fuzz", "post", request(
        0, b"POST /get/1/a.mp3 HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")
    yield "http_request_fuzz", "browser_head", request(
        2, b"/ HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n", browser=True)

    yield "push_proxy_ask_fuzz", "server_id", (
        b"/gnutella/push-proxy?ServerId=AAAQEAYEAUDAOCAJBIFQYDIOB4&file=7\r\n"
        b"X-Node: 127.0.0.2:6348\r\n\r\n")
    yield "push_proxy_ask_fuzz", "guid_lower", (
        b"/gnet/push-proxy?guid=00112233445566778899aabbccddeeff&FILE=4294967295\r\n"
        b"x-node: 127.0.0.3\r\n\r\n")
    yield "push_proxy_ask_fuzz", "bad_id", (
        b"/gnutella/push-proxy?serverid=AAAQEAYEAUDAOCAJBIFQYDIOB4======&file=x\r\n\r\n")

    def alt_locs(text, urn=1, trusted=False, size=5000):
        return Provided().uint(urn, 1).boolean(trusted).uint(size, 4).bytes(text).data()

    yield "alt_locs_fuzz", "request_with_both", alt_locs(
        b"GET /uri-res/N2R?" + URN + b" HTTP/1.1\r\nX-Alt: 1.2.3.4:6346, 5.6.7.8\r\n"
        b"X-NAlt: 9.9.9.9:6347\r\nRange: bytes=0-\r\n\r\n")
    yield "alt_locs_fuzz", "answer_head", alt_locs(
        b"HTTP/1.1 206 Partial Content\r\nX-Gnutella-Content-URN: " + URN +
        b"\r\nx-alt: 10.0.0.1:6348,10.0.0.2\r\nX-NALT: 10.0.0.2\r\n\r\n", trusted=True)
    yield "alt_locs_fuzz", "value", alt_locs(b"1.2.3.4:6346, 5.6.7.8 ,junk,0.0.0.0:1,1.2.3.4")

    def inflater(plain, valid, cuts=(), cap=65536):
        p = Provided().integral(cap, 1, 1 << 16, 8).boolean(valid).integral(0, 0, 300, 8).uint(0, 1)
        for cut in cuts:
            p.boolean(True).integral(cut, 0, 4096, 8)
        p.boolean(False)
        return p.bytes(plain).data()

    stream = ping + pong + query_msg + hit_msg
    yield "inflater_fuzz", "deflated_by_harness", inflater(stream, True, cuts=(30, 100))
    yield "inflater_fuzz", "sync_flushed_stream", inflater(deflated(stream, 3), False, cuts=(20,))
    yield "inflater_fuzz", "small_cap", inflater(deflated(stream * 4), False, cap=100)

    def profile(section, key, value, other_section, other_key, text):
        return (Provided().string(section).string(key).string(value).string(other_section)
                .string(other_key).bytes(text.encode()).data())

    ini = ("[Gnutella]\r\nport=6346\r\nkeepupnet=4\r\ngwebcaches=\r\nextlist=mp3;ogg\r\n"
           "[Other]\r\nx=1\r\n")
    yield "profile_file_fuzz", "settings", profile("Gnutella", "port", "6347", "Other", "x", ini)
    yield "profile_file_fuzz", "new_key", profile("gnutella", "MaxTTL2", "5", "New", "key", ini)

    def qrp(payloads):
        p = Provided().integral(2, 0, 2, 4)
        for payload in payloads:
            p.integral(len(payload), 0, 300, 8).bytes(payload)
        return p.data()

    reset = bytes([0x00]) + struct.pack("<I", 64) + bytes([0x07])
    nibbles = bytes((0x9F if i % 5 == 0 else 0x00) for i in range(32))  # -1 and 0 in 4 bits
    patch = bytes([0x01, 1, 1, 1, 4]) + zlib.compress(nibbles)
    plain_patch = bytes([0x01, 1, 1, 0, 8]) + bytes((0xFF if i % 7 == 0 else 0) for i in range(64))
    yield "qrp_decoder_fuzz", "reset_and_patch", qrp([reset, patch])
    yield "qrp_decoder_fuzz", "uncompressed_patch", qrp([reset, plain_patch])

    def real_update(bits, names):
        p = Provided().integral(1, 0, 2, 4).integral(bits, 1, 16, 4).integral(len(names), 0, 4, 4)
        for name in names:
            p.string(name)
        return p.integral(0, 0, 3, 4).data()

    servent = bytes(range(0x30, 0x40))
    yield "push_fuzz", "push_payload", servent + struct.pack("<I", 7) + bytes([127, 0, 0, 1]) + \
        struct.pack("<H", 6346)
    yield "push_fuzz", "giv_line", b"GIV 7:" + servent.hex().upper().encode() + b"/song.mp3\n\n"
    yield "push_fuzz", "giv_crlf_lower", b"GIV 4294967295:" + servent.hex().encode() + \
        b"/dir/Beatles - Help.mp3\r\n\r\n"

    yield "qrp_decoder_fuzz", "real_update", real_update(8, ["Beatles - Help.mp3", "live tune.ogg"])

    def leaf_tables(query, own_bits, own_name, merged_bits, steps):
        p = Provided().string(query).integral(own_bits, 1, 16, 4).string(own_name)
        p.integral(merged_bits, 1, 16, 4)
        for leaf, step in steps:
            p.integral(leaf, 0, 3, 4)
            if step == "forget":
                p.integral(0, 0, 3, 4)
            elif isinstance(step, tuple):  # a real update: (bits, names)
                bits, names = step
                p.integral(1, 0, 3, 4).integral(bits, 1, 16, 4).integral(len(names), 0, 3, 4)
                for name in names:
                    p.string(name)
                p.integral(0, 0, 2, 4)
            else:  # a raw payload
                p.integral(2, 0, 3, 4).integral(len(step), 0, 300, 4).bytes(step)
        return p.data()

    yield "leaf_tables_fuzz", "two_sizes_a_bad_payload_a_forgotten_leaf", leaf_tables(
        "beatles help", 16, "Quartet in G.flac", 14,
        [(0, (16, ["Beatles - Help.mp3"])), (1, (13, ["Help me.ogg", "beatles live"])),
         (2, b"\x02"), (3, (8, ["Quartet.flac"])), (3, "forget")])
    yield "leaf_tables_fuzz", "raw_reset_and_patches", leaf_tables(
        "live tune", 8, "tune.ogg", 16,
        [(2, reset), (2, patch), (3, reset), (3, plain_patch), (2, (8, ["live tune.ogg"]))])

    yield "query_hit_fuzz", "two_results_trailer", hit
    yield "query_hit_fuzz", "classic", hit_payload([(7, 1234, "song.mp3", b"")])

    def matching(names, searches):
        p = Provided().integral(len(names), 0, 64, 8)
        for name in names:
            p.string(name)
        for limit, text in searches:
            p.integral(limit, 0, 70, 4).string(text)
        return p.data()

    yield "query_match_fuzz", "names_and_searches", matching(
        ["Beatles - Help.mp3", "beatles live.mp3", "other.mp3", "Help! (remix).ogg"],
        [(0, "beatles"), (1, "help beatles"), (64, "mp3"), (5, "remix help")])


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    for harness, name, data in seeds():
        folder = os.path.join(CORPUS, harness)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    for harness in sorted(os.listdir(CORPUS)):
        files = os.listdir(os.path.join(CORPUS, harness))
        size = sum(os.path.getsize(os.path.join(CORPUS, harness, f)) for f in files)
        print(f"{harness}: {len(files)} inputs, {size} bytes")


if __name__ == "__main__":
    main()
