#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_http2_frames: client byte streams that open
an HTTP/2 connection (preface, SETTINGS) and send requests on it (HEADERS,
DATA and the frames around them). Header blocks use HPACK literals without
Huffman coding, so that they read as they are written.

Usage: tests/fuzz/make_http2_seeds.py   (rewrites tests/fuzz/corpus/fuzz_http2_frames)
"""
import pathlib
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
INITIAL_WINDOW_SIZE = 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(*entries):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", key, value) for key, value in entries))


def literal(name, value):
    # Literal header field without indexing, new name (RFC 7541 section 6.2.2).
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request(stream, method, path, extra=(), ended=True):
    block = literal(":method", method) + literal(":scheme", "http") + literal(":authority", "fuzz")
    block += literal(":path", path) + b"".join(literal(name, value) for name, value in extra)
    return frame(HEADERS, END_HEADERS | (END_STREAM if ended else 0), stream, block)


def body(stream, data, ended=True, piece=1000):
    pieces = [data[i : i + piece] for i in range(0, len(data), piece)] or [b""]
    frames = [frame(DATA, 0, stream, part) for part in pieces[:-1]]
    return b"".join(frames) + frame(DATA, END_STREAM if ended else 0, stream, pieces[-1])


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


SEEDS = {
    "get.bin": PREFACE + settings() + request(1, "GET", "/"),
    "post_read.bin": PREFACE
    + settings()
    + frame(SETTINGS, ACK, 0)
    + request(1, "POST", "/read", [("content-length", "10")], ended=False)
    + body(1, b"0123456789"),
    "post_unread_open.bin": PREFACE
    + settings()
    + request(1, "POST", "/unread", ended=False)
    + body(1, b"x" * 3000, ended=False)
    + frame(PING, 0, 0, b"12345678")
    + request(3, "GET", "/stream")
    + frame(RST_STREAM, 0, 1, struct.pack(">I", 8)),
    "window_zero.bin": PREFACE
    + settings((INITIAL_WINDOW_SIZE, 0))
    + request(1, "GET", "/stream")
    + request(3, "GET", "/")
    + frame(SETTINGS, ACK, 0)
    + window_update(1, 5)
    + window_update(0, 100),
    "too_long.bin": PREFACE
    + settings()
    + request(1, "POST", "/read", ended=False)
    + body(1, b"y" * 5000)
    + request(3, "POST", "/read", [("content-length", "99999")], ended=False)
    + body(3, b"z" * 100, ended=False)
    + frame(GOAWAY, 0, 0, struct.pack(">II", 3, 0)),
}

folder = pathlib.Path(__file__).resolve().parent / "corpus" / "fuzz_http2_frames"
folder.mkdir(parents=True, exist_ok=True)
for name, data in SEEDS.items():
    (folder / name).write_bytes(data)
