"""Hand-driven HTTP/2 clients of the server's gRPC port, for requests that no
well-behaved gRPC client sends: a message whose length prefix promises far
more than will ever come, a header value holding a newline, a message cut
into 1-byte DATA frames.

GrpcPeer drives one plain-text connection with the h2 state machine and may
carry several streams at once, each from its own thread. OneByteFrames
writes its frames by hand: a state machine that builds them one at a time
cannot keep up with millions of them.

Both honour the server's flow control, answer its SETTINGS and PINGs, and
stop sending once the server has reset the stream or ended the connection.
What they saw of a call's end is an outcome tuple:

    ("status", grpc-status, grpc-message)   trailers (or a trailers-only reply)
    ("reset", error code)                   RST_STREAM
    ("goaway", error code)                  GOAWAY
    ("closed",)                             the connection ended without one
    ("stalled",)                            the server read nothing of what was
                                            sent for `timeout` seconds
"""

import socket
import struct
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_INITIAL_WINDOW_SIZE = 4
DEFAULT_WINDOW = 65535


def grpc_prefix(length):
    """The 5 bytes before a gRPC message: not compressed, then its length."""
    return b"\0" + struct.pack(">I", length)


def request_headers(path, authority, extra=()):
    return [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", authority),
            ("content-type", "application/grpc"), ("te", "trailers")] + list(extra)


def _connect(target, timeout):
    """A socket whose connect, reads and writes give up after `timeout`
    seconds: a server that stops reading must not hold a writer forever."""
    host, port = target.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def _send(sock, lock, data):
    """Writes `data` whole under `lock`: None, or the outcome of a write
    that failed."""
    try:
        with lock:
            sock.sendall(data)
        return None
    except OSError as e:
        return ("stalled",) if isinstance(e, TimeoutError) else ("closed",)


def _receive(sock):
    """The next bytes the server sent; b"" once the connection is over."""
    while True:
        try:
            return sock.recv(1 << 16)
        except TimeoutError:
            continue
        except OSError:
            return b""


class GrpcPeer:
    """One connection to `target` ("host:port") driven through h2, with a
    thread that reads what the server sends."""

    def __init__(self, target, timeout=30.0):
        self.target = target
        self.sock = _connect(target, timeout)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                           validate_outbound_headers=False, normalize_outbound_headers=False,
                                           validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config)
        # Guards the connection's state and what was seen of each stream.
        self.state = threading.Condition()
        self.write_lock = threading.Lock()
        self.replies = {}   # stream id -> headers and trailers received
        self.outcomes = {}  # stream id -> outcome
        self.ended = None   # the connection's outcome once it is over
        with self.state:
            self.conn.initiate_connection()
            out = self.conn.data_to_send()
        self._write(out)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _write(self, data):
        if not data:
            return
        failed = _send(self.sock, self.write_lock, data)
        if failed:
            with self.state:
                self.ended = self.ended or failed
                self.state.notify_all()

    def _read(self):
        while True:
            data = _receive(self.sock)
            with self.state:
                if not data:
                    self.ended = self.ended or ("closed",)
                    self.state.notify_all()
                    return
                try:
                    events = self.conn.receive_data(data)
                except h2.exceptions.ProtocolError as e:
                    self.ended = self.ended or ("closed", "protocol error: %s" % e)
                    events = []
                for event in events:
                    self._on(event)
                out = self.conn.data_to_send()
                self.state.notify_all()
            self._write(out)

    def _on(self, event):
        sid = getattr(event, "stream_id", None)
        if isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
            self.replies.setdefault(sid, {}).update(event.headers)
        elif isinstance(event, h2.events.DataReceived):
            self.conn.acknowledge_received_data(event.flow_controlled_length, sid)
        elif isinstance(event, h2.events.StreamEnded):
            reply = self.replies.get(sid, {})
            self.outcomes.setdefault(sid, ("status", reply.get("grpc-status"), reply.get("grpc-message")))
        elif isinstance(event, h2.events.StreamReset):
            self.outcomes.setdefault(sid, ("reset", int(event.error_code)))
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.ended = self.ended or ("goaway", int(event.error_code))

    def outcome(self, sid):
        """How stream `sid` ended, or None while it is open."""
        with self.state:
            return self.outcomes.get(sid) or self.ended

    def wait_outcome(self, sid, timeout):
        with self.state:
            self.state.wait_for(lambda: self.outcomes.get(sid) or self.ended, timeout)
            return self.outcomes.get(sid) or self.ended

    def open(self, path, extra_headers=(), end_stream=False):
        """Sends the headers of a new call to `path`; its stream id."""
        with self.state:
            sid = self.conn.get_next_available_stream_id()
            self.conn.send_headers(sid, request_headers(path, self.target, extra_headers), end_stream=end_stream)
            out = self.conn.data_to_send()
        self._write(out)
        return sid

    def send(self, sid, data, frame_size=16384, end_stream=False, stall=20.0):
        """Sends `data` on stream `sid` in DATA frames of at most
        `frame_size` bytes as the windows allow. Stops early when the call or
        the connection has ended, or when the server opened no window for
        `stall` seconds. The number of bytes sent."""
        view = memoryview(data)
        sent = 0
        while sent < len(view):
            with self.state:
                # A window may drop below zero when the server shrinks it.
                def over():
                    return self.outcomes.get(sid) or self.ended
                if not self.state.wait_for(lambda: over() or self.conn.local_flow_control_window(sid) > 0, stall) \
                        or over():
                    return sent
                size = min(self.conn.local_flow_control_window(sid), frame_size, self.conn.max_outbound_frame_size,
                           len(view) - sent)
                last = end_stream and sent + size == len(view)
                self.conn.send_data(sid, view[sent:sent + size].tobytes(), end_stream=last)
                out = self.conn.data_to_send()
            self._write(out)
            sent += size
        return sent

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.reader.join(timeout=10)
        self.sock.close()


def _frame(kind, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


def _literal(name, value):
    """An HPACK field as a literal without indexing, neither side Huffman
    coded (short strings: a length below 127 fits the 7-bit prefix)."""
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


class OneByteFrames:
    """One connection that sends one gRPC message of `length` bytes to
    `path` on stream 1, one byte in each DATA frame. run() sends it and
    returns (bytes of the message sent, outcome)."""

    BATCH = 1 << 16  # frames built and written at once

    def __init__(self, target, path, length, stall=20.0, timeout=30.0):
        self.target, self.path, self.length, self.stall = target, path, length, stall
        self.sock = _connect(target, timeout)
        self.state = threading.Condition()
        self.write_lock = threading.Lock()
        self.stream_window = self.conn_window = self.initial_window = DEFAULT_WINDOW
        self.outcome = None
        self.reply = {}
        self.decoder = hpack.Decoder()

    def _write(self, data):
        failed = _send(self.sock, self.write_lock, data)
        if failed:
            with self.state:
                self.outcome = self.outcome or failed
                self.state.notify_all()
        return not failed

    def _read(self):
        buf = b""
        block = b""
        ended = False
        while True:
            data = _receive(self.sock)
            if not data:
                with self.state:
                    self.outcome = self.outcome or ("closed",)
                    self.state.notify_all()
                return
            buf += data
            while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                size = int.from_bytes(buf[:3], "big")
                kind, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                payload, buf = buf[9:9 + size], buf[9 + size:]
                if kind == SETTINGS and not flags & ACK:
                    with self.state:
                        for at in range(0, len(payload) - 5, 6):
                            key, value = struct.unpack(">HI", payload[at:at + 6])
                            if key == SETTINGS_INITIAL_WINDOW_SIZE:
                                self.stream_window += value - self.initial_window
                                self.initial_window = value
                        self.state.notify_all()
                    self._write(_frame(SETTINGS, ACK, 0))
                elif kind == PING and not flags & ACK:
                    self._write(_frame(PING, ACK, 0, payload))
                elif kind == WINDOW_UPDATE:
                    increment = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                    with self.state:
                        if sid == 0:
                            self.conn_window += increment
                        else:
                            self.stream_window += increment
                        self.state.notify_all()
                elif kind in (HEADERS, CONTINUATION):
                    # Every block is decoded: the table they share must stay in step.
                    block += payload
                    if kind == HEADERS:
                        ended = flags & END_STREAM
                    if flags & END_HEADERS:
                        self.reply.update((k.decode(), v.decode()) for k, v in self.decoder.decode(block, raw=True))
                        block = b""
                        if ended:
                            with self.state:
                                self.outcome = self.outcome or (
                                    "status", self.reply.get("grpc-status"), self.reply.get("grpc-message"))
                                self.state.notify_all()
                elif kind in (RST_STREAM, GOAWAY):
                    code = int.from_bytes(payload[:4] if kind == RST_STREAM else payload[4:8], "big")
                    with self.state:
                        self.outcome = self.outcome or ("reset" if kind == RST_STREAM else "goaway", code)
                        self.state.notify_all()

    def run(self, finish=60.0):
        """Sends the message; then waits at most `finish` seconds for the
        server's answer."""
        header = request_headers(self.path, self.target)
        opening = (PREFACE + _frame(SETTINGS, 0, 0) +
                   _frame(HEADERS, END_HEADERS, 1, b"".join(_literal(k, v) for k, v in header)))
        sent = 0
        # The preface goes first: the reader answers the server's SETTINGS.
        opened = self._write(opening)
        reader = threading.Thread(target=self._read, daemon=True)
        reader.start()
        if opened:
            one = _frame(DATA, 0, 1, b"\0")
            batch = memoryview(one * self.BATCH)
            prefix = b"".join(_frame(DATA, 0, 1, bytes([b])) for b in grpc_prefix(self.length))
            total = 5 + self.length
            while sent < total:
                with self.state:
                    # A window may drop below zero when the server shrinks it.
                    room = lambda: min(self.stream_window, self.conn_window)
                    if not self.state.wait_for(lambda: self.outcome or room() > 0, self.stall) or self.outcome:
                        break
                    count = min(room(), self.BATCH, total - sent)
                    if sent < 5:
                        count = min(count, 5 - sent)
                    self.stream_window -= count
                    self.conn_window -= count
                frames = prefix[sent * 10:(sent + count) * 10] if sent < 5 else batch[:count * len(one)]
                if not self._write(frames):
                    break
                sent += count
            if sent == total:
                self._write(_frame(DATA, END_STREAM, 1))
        with self.state:
            self.state.wait_for(lambda: self.outcome, finish)
            outcome = self.outcome
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        reader.join(timeout=10)
        self.sock.close()
        return max(sent - 5, 0), outcome
