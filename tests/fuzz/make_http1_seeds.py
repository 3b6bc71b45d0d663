#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_http1: what a client sends on one
connection, after the four bytes that set how it behaves (see
http1_fuzz.cpp): the size of its reads, its mode, the size of its writes and
how much output it reads.

Usage: tests/fuzz/make_http1_seeds.py   (rewrites tests/fuzz/corpus/fuzz_http1)
"""
import pathlib
import re

HALF_CLOSE, LEAVE, STALL = 0, 1, 2
WRITES_AT_ONCE = 4
SHORT_TIME_LIMITS = 64
# Index into the table of bytes read before the connection began: 1, 2, 5, 16, 24, 100, all.
RECEIVED_1, RECEIVED_24, RECEIVED_ALL = 1 << 3, 5 << 3, 7 << 3


# HTTP/1.1 requests without Host are refused before any route runs, so every
# such request gets one unless the seed is about its absence.
NEEDS_HOST = re.compile(r"(HTTP/1\.1\r\n)(?!Host:)")


def seed(text, read=0, mode=HALF_CLOSE, write=0, reads_up_to=0, host=True):
    if host:
        text = NEEDS_HOST.sub(r"\1Host: h\r\n", text)
    data = text.encode("latin-1") if isinstance(text, str) else text
    return bytes([read, mode, write, reads_up_to]) + data


def get(path, version="1.1", fields=""):
    return f"GET {path} HTTP/{version}\r\n{fields}\r\n"


SEEDS = {
    # Framing, bodies and pipelining.
    "absolute_target": seed("GET http://host/p?q HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\nx", read=1),
    "chunked_trailer_cut": seed(
        "POST /r HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\n"
        "X-T: 1\r\nX-U: 2\r\n\r\nGET /n HTTP/1.1\r\n\r\n",
        read=3,
    ),
    "continue": seed(
        "POST /r HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok"
        "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok"
    ),
    "no_host": seed(get("/x") + get("/y", fields="Host: a\r\n"), host=False),
    "get": seed("GET /x?q=1 HTTP/1.1\r\nHost: a\r\n\r\n"),
    "head": seed("HEAD /s HTTP/1.1\r\n\r\nHEAD /x HTTP/1.1\r\n\r\n"),
    "http10": seed("GET /s HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n"),
    "pipelined_bodies": seed(
        "GET /a HTTP/1.1\r\nHost: a\r\n\r\nPOST /r HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n"
        "helloPOST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\nConnection: close\r\n\r\n"
    ),
    "skipped_chunked": seed(
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"
        "GET /n HTTP/1.1\r\n\r\n"
    ),
    "smuggled": seed(
        "POST /x HTTP/1.1\r\nTransfer-Encoding: xchunked\r\nContent-Length: 0\r\n\r\nGET /n HTTP/1.1\r\n\r\n"
    ),
    "streams": seed(get("/s") + get("/f") + get("/t") + get("/e"), read=7),
    "too_long": seed("POST /r HTTP/1.1\r\nContent-Length: 5000\r\n\r\nabc"),
    # Beyond the header limit (2048 bytes): the head, and a chunk-size line.
    "head_too_large": seed(get("/x", fields="X-Big: " + "a" * 2100 + "\r\n") + get("/y"), read=200),
    "chunk_line_too_long": seed(
        "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" + "e" * 2100 + "\r\nx\r\n0\r\n\r\n",
        read=100,
    ),
    "trailer_too_large_in_pieces": seed(
        "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + "t" * 2100
        + "\r\n\r\n",
        read=100,
    ),
    "trailer_too_large": seed(
        "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + "t" * 2100
        + "\r\n\r\n"
    ),
    # Streamed bodies whose sources wait, have their chunks at hand, yield
    # empty chunks, fail before their first chunk or end early.
    "relay_at_hand": seed(get("/pCCeC") + get("/pCE") + get("/p")),
    "relay_waits": seed(get("/pcCecb.C") + get("/pCcX") + get("/x")),
    "relay_fails_first": seed(get("/px") + get("/x")),
    "relay_fails_first_at_hand": seed(get("/pX")),
    "relay_throws": seed(get("/pcT") + get("/x")),
    "relay_throws_first": seed(get("/pt")),
    "relay_http10": seed(get("/pcCeC", version="1.0") + get("/x", version="1.0")),
    "relay_head": seed("HEAD /pcx HTTP/1.1\r\n\r\n" + get("/pC")),
    "relay_skipped_body": seed(
        "POST /pcC HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
        "POST /pC?r HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + get("/x")
    ),
    "handler_waits": seed(get("/x?ww") + get("/pc?www") + get("/t?w")),
    # A client that leaves: once its input is read, and after reading 32
    # bytes of a long reply.
    "leaves": seed(get("/p" + "c" * 40), mode=LEAVE),
    "leaves_before_head_only_reply": seed("HEAD /pc HTTP/1.1\r\n\r\n", mode=LEAVE, reads_up_to=1),
    "leaves_mid_reply": seed(get("/pBBBB") + get("/x"), mode=LEAVE, reads_up_to=2),
    "leaves_while_waiting": seed(get("/x") + get("/pCcbcb"), mode=LEAVE | WRITES_AT_ONCE),
    # A client that stays silent: in the middle of a head, of a body, after
    # its requests, and one that stops reading.
    "silent_in_head": seed("GET /x HTTP/1.1\r\nHost: a\r\n", mode=STALL),
    "silent_in_body": seed("POST /r HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", mode=STALL),
    "silent_in_chunked": seed(
        "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", mode=STALL
    ),
    "silent_in_skipped_body": seed("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", mode=STALL),
    "silent_after": seed(get("/pcC") + get("/x"), mode=STALL),
    "stops_reading": seed(get("/pbbbb"), reads_up_to=3),
    # Writes taken in pieces, and at once.
    "partial_writes": seed(get("/pCbCc") + get("/x") + get("/e"), write=3),
    "writes_at_once": seed(get("/pCbC") + get("/x?w"), mode=WRITES_AT_ONCE, write=100),
    # Bytes read before the connection began, as telling the protocols apart
    # leaves them.
    "received_prefix": seed(get("/x") + get("/pC"), mode=RECEIVED_24, read=5),
    "received_all": seed(get("/x") + "POST /r HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", mode=RECEIVED_ALL),
    "received_one": seed(get("/pcC"), mode=RECEIVED_1 | SHORT_TIME_LIMITS, read=1),
}

folder = pathlib.Path(__file__).resolve().parent / "corpus" / "fuzz_http1"
folder.mkdir(parents=True, exist_ok=True)
for old in folder.iterdir():
    old.unlink()
for name, data in SEEDS.items():
    (folder / name).write_bytes(data)
