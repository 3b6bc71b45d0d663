#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_http2_frames: client byte streams that open
an HTTP/2 connection (preface, SETTINGS) and send requests on it (HEADERS,
DATA and the frames around them). Header blocks use HPACK literals without
Huffman coding, so that they read as they are written. The last byte of each
seed sets how the client reads and behaves (see http2_frames_fuzz.cpp).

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


# The last byte: modulo 15 the exponent of the read size, divided by 15 the mode.
LEAVES, SILENT, WRITES_IN_PIECES, RECEIVED, STOPS_READING = 1, 2, 4, 8, 16


def control(read_exponent=14, mode=0):
    return bytes([read_exponent + 15 * mode])


def connection(*frames, read_exponent=14, mode=0):
    return PREFACE + settings() + b"".join(frames) + control(read_exponent, mode)


def rst_stream(stream, code=8):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


SEEDS = {
    "get.bin": connection(request(1, "GET", "/")),
    "post_read.bin": connection(
        frame(SETTINGS, ACK, 0),
        request(1, "POST", "/read", [("content-length", "10")], ended=False),
        body(1, b"0123456789"),
        read_exponent=3,
    ),
    "post_unread_open.bin": connection(
        request(1, "POST", "/unread", ended=False),
        body(1, b"x" * 3000, ended=False),
        frame(PING, 0, 0, b"12345678"),
        request(3, "GET", "/stream"),
        rst_stream(1),
    ),
    "window_zero_silent.bin": PREFACE
    + settings((INITIAL_WINDOW_SIZE, 0))
    + request(1, "GET", "/stream")
    + request(3, "POST", "/stream", ended=False)
    + body(3, b"w" * 300)
    + frame(SETTINGS, ACK, 0)
    + control(mode=SILENT),
    "window_zero.bin": PREFACE
    + settings((INITIAL_WINDOW_SIZE, 0))
    + request(1, "GET", "/stream")
    + request(3, "GET", "/")
    + frame(SETTINGS, ACK, 0)
    + window_update(1, 5)
    + window_update(0, 100)
    + control(),
    "too_long.bin": connection(
        request(1, "POST", "/read", ended=False),
        body(1, b"y" * 5000),
        request(3, "POST", "/read", [("content-length", "99999")], ended=False),
        body(3, b"z" * 100, ended=False),
        frame(GOAWAY, 0, 0, struct.pack(">II", 3, 0)),
    ),
    # Handlers that wait: the client resets the stream or leaves meanwhile.
    "closed_while_pending.bin": connection(
        request(1, "GET", "/read?h"),
        request(3, "GET", "/?wwww"),
        request(5, "GET", "/stream?wh"),
        rst_stream(1),
        rst_stream(3),
        frame(PING, 0, 0, b"12345678"),
        rst_stream(5),
        request(7, "GET", "/?w"),
        read_exponent=2,
    ),
    "leaves_while_pending.bin": connection(
        request(1, "GET", "/?h"), request(3, "GET", "/stream?wwp"), mode=LEAVES
    ),
    # Bodies posted to the streamed route: whole, failing, waiting and empty pieces.
    "post_stream.bin": connection(
        request(1, "POST", "/stream", [("content-length", "2500")], ended=False),
        body(1, b"s" * 2500, piece=500),
        request(3, "POST", "/stream?pe", ended=False),
        body(3, b"abc"),
        request(5, "POST", "/stream?x", ended=False),
        body(5, b"abcdef"),
        request(7, "POST", "/stream", ended=False),
        body(7, b"fail"),
        read_exponent=5,
    ),
    # The client acknowledges the server's settings only once streams are open:
    # one answered with its body still coming, one with a share of the budget.
    "late_settings_ack.bin": connection(
        request(1, "POST", "/unread", ended=False),
        body(1, b"u" * 200, ended=False),
        request(3, "POST", "/read", [("content-length", "3000")], ended=False),
        body(3, b"r" * 400, ended=False),
        frame(SETTINGS, ACK, 0),
        body(3, b"r" * 2600),
        body(1, b"u" * 100),
        read_exponent=5,
    ),
    "header_list_too_long.bin": connection(
        request(1, "GET", "/", [(f"x-field-{i}", "v" * 100) for i in range(40)]),
        request(3, "GET", "/?w"),
    ),
    "head_stream.bin": connection(request(1, "HEAD", "/stream?p"), request(3, "HEAD", "/")),
    # Bodies without a length take the shared budget one at a time: the second
    # waits until the first handler has returned.
    "budget_runs_out.bin": connection(
        request(1, "POST", "/read?wwwwwwww", ended=False),
        body(1, b"a" * 3000, piece=500),
        request(3, "POST", "/read", ended=False),
        body(3, b"b" * 500, ended=False),
        request(5, "POST", "/stream?p", ended=False),
        body(5, b"c" * 400, ended=False),
        body(3, b"b" * 2000, piece=500),
        body(5, b"c" * 100),
        read_exponent=6,
    ),
    # The first handler holds most of the server's budget ('b'): the body first
    # in line waits for it, ends within its initial window and leaves the
    # line, and the one behind it claims in its place.
    "server_budget_held.bin": connection(
        request(1, "GET", "/?bwwwwwwww"),
        request(3, "POST", "/read", ended=False),
        request(5, "POST", "/read", ended=False),
        body(3, b"d" * 100),
        body(5, b"e" * 3000, piece=500),
        read_exponent=6,
    ),
    # A client that stays silent with requests open, and one that stops reading.
    "silent_with_body_open.bin": connection(
        request(1, "POST", "/read", [("content-length", "100")], ended=False),
        body(1, b"x" * 10, ended=False),
        request(3, "GET", "/stream?p"),
        mode=SILENT,
    ),
    "stops_reading.bin": connection(
        request(1, "POST", "/stream", ended=False),
        body(1, b"r" * 3000, piece=500),
        mode=STOPS_READING,
    ),
    "writes_in_pieces.bin": connection(
        request(1, "GET", "/"), request(3, "GET", "/stream?e"), mode=WRITES_IN_PIECES
    ),
    "received.bin": connection(
        request(1, "POST", "/read", ended=False), body(1, b"q" * 300), mode=RECEIVED, read_exponent=4
    ),
}

folder = pathlib.Path(__file__).resolve().parent / "corpus" / "fuzz_http2_frames"
folder.mkdir(parents=True, exist_ok=True)
for old in folder.iterdir():
    old.unlink()
for name, data in SEEDS.items():
    (folder / name).write_bytes(data)
