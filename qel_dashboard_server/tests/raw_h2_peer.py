"""Raw HTTP/2 gRPC calls against a dashboard server, byte for byte as the test scripts them.

Reads one JSON object per case from standard input's list: {"name", "path", "headers": [[k, v]] or {k: v},
"pseudo": [[k, v]] (more pseudo-header fields, sent after the request's own and unchecked), "data": [hex, ...],
"end": "stream" | "trailers" | "open", "wait": seconds}. Each DATA chunk goes
out as one frame (split where the windows ask); "stream" ends the stream with the last one, "trailers"
sends a trailing header block, "open" keeps the request body open and only listens for "wait" seconds.
A case {"name", "streams": [case, ...]} sends its cases one after the other on one connection. Prints
one JSON object: per case the response headers, the data bytes (hex), the trailers and whether the
stream ended (a list of those for "streams"). Uses Debian's python3-h2 (the framing, flow control and header compression are its).
A case may name its HTTP method ("method", POST by default).

A case {"name", "raw": [step, ...], "preface": hex (what is sent first; the preface and an empty SETTINGS by
default), "wait": seconds} writes its frames itself, for what no HTTP/2 library sends (see run_raw): the
answer is per stream (by id) its headers, data, trailers and reset code, the GOAWAY code, how many streams
were reset and whether the server closed the connection.
"""
import json
import socket
import struct
import sys
import threading
import time

import hpack

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def run(port, case):
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None, validate_outbound_headers=False, normalize_outbound_headers=False))
    conn.initiate_connection()
    # Room for large request bodies without waiting for window updates.
    conn.increment_flow_control_window(1 << 30)
    sock.sendall(conn.data_to_send())
    if "streams" in case:
        out = [run_stream(sock, conn, port, sub) for sub in case["streams"]]
    else:
        out = run_stream(sock, conn, port, case)
    sock.close()
    return out


def run_stream(sock, conn, port, case):
    stream = conn.get_next_available_stream_id()
    headers = [(":method", case.get("method", "POST")), (":scheme", "http"), (":path", case["path"])] + (list(case["pseudo"].items()) if isinstance(case.get("pseudo"), dict) else [tuple(h) for h in case.get("pseudo", [])]) + [
               (":authority", "127.0.0.1:%d" % port), ("content-type", "application/grpc"), ("te", "trailers")]
    extra = case.get("headers", [])
    headers += list(extra.items()) if isinstance(extra, dict) else [tuple(h) for h in extra]
    conn.send_headers(stream, headers)
    chunks = [bytes.fromhex(d) for d in case.get("data", [])]
    end = case.get("end", "stream")
    out = {"headers": None, "data": "", "trailers": None, "ended": False, "reset": None}
    pending = []
    for i, chunk in enumerate(chunks):
        pending.append((chunk, end == "stream" and i == len(chunks) - 1))
    if not chunks and end == "stream":
        pending.append((b"", True))

    def pump():
        # Sends what the windows allow of the request body.
        while pending:
            chunk, last = pending[0]
            window = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size)
            if window <= 0 and chunk:
                break
            piece, rest = chunk[:window], chunk[window:]
            try:
                conn.send_data(stream, piece, end_stream=last and not rest)
            except h2.exceptions.StreamClosedError:
                pending.clear()  # the server answered and reset the stream: the rest is not sent
                break
            if rest:
                pending[0] = (rest, last)
            else:
                pending.pop(0)
                if not pending and end == "trailers":
                    conn.send_headers(stream, [("x-trailer", "1")], end_stream=True)
        sock.sendall(conn.data_to_send())

    if end == "trailers" and not chunks:
        conn.send_headers(stream, [("x-trailer", "1")], end_stream=True)
    pump()
    deadline = time.monotonic() + case.get("wait", 5)
    while not out["ended"] and time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            data = sock.recv(1 << 16)
        except socket.timeout:
            break
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ConnectionTerminated):
                out["goaway"] = event.error_code
                out["ended"] = True
            if getattr(event, "stream_id", stream) != stream:
                continue
            if isinstance(event, h2.events.ResponseReceived):
                out["headers"] = [[k.decode(), v.decode("latin-1")] for k, v in event.headers]
            elif isinstance(event, h2.events.DataReceived):
                out["data"] += event.data.hex()
                conn.acknowledge_received_data(event.flow_controlled_length, stream)
            elif isinstance(event, h2.events.TrailersReceived):
                out["trailers"] = [[k.decode(), v.decode("latin-1")] for k, v in event.headers]
            elif isinstance(event, h2.events.StreamEnded):
                out["ended"] = True
            elif isinstance(event, h2.events.StreamReset):
                out["reset"] = event.error_code
                out["ended"] = True
        pump()
    out["window"] = conn.outbound_flow_control_window
    return out


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload, length=None):
    n = len(payload) if length is None else length
    return struct.pack(">I", n)[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


class RawPeer:
    """One connection written frame by frame; a thread reads what comes back."""

    def __init__(self, port, preface, reader=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 24
        self.lock = threading.Lock()
        self.out = {"streams": {}, "goaway": None, "resets": 0, "refused": 0, "closed": False, "write_failed": False}
        self.done = threading.Event()
        # A peer that never sent its preface says nothing more, not even acknowledgements.
        self.answers = preface.startswith(PREFACE)
        self.send(preface)
        if reader:
            threading.Thread(target=self.read, daemon=True).start()

    def send(self, data):
        try:
            with self.lock:
                self.sock.sendall(data)
        except OSError:
            self.out["write_failed"] = True

    def stream(self, sid):
        return self.out["streams"].setdefault(str(sid), {"headers": None, "data": "", "trailers": None,
                                                         "ended": False, "reset": None})

    def read(self):
        buf = b""
        block, block_stream, block_flags = b"", 0, 0
        try:
            while True:
                data = self.sock.recv(1 << 16)
                if not data:
                    break
                buf += data
                while len(buf) >= 9:
                    n = int.from_bytes(buf[:3], "big")
                    if len(buf) < 9 + n:
                        break
                    kind, flags = buf[3], buf[4]
                    sid = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                    payload, buf = buf[9:9 + n], buf[9 + n:]
                    if kind == 4 and not flags & 1:
                        if self.answers:
                            self.send(frame(4, 1, 0, b""))
                    elif kind == 6 and not flags & 1:
                        if self.answers:
                            self.send(frame(6, 1, 0, payload))
                    elif kind == 7:
                        self.out["goaway"] = int.from_bytes(payload[4:8], "big")
                    elif kind == 3:
                        code = int.from_bytes(payload[:4], "big")
                        st = self.stream(sid)
                        st["reset"], st["ended"] = code, True
                        self.out["resets"] += 1
                        self.out["refused"] += code == 7
                    elif kind == 0:
                        if flags & 8:
                            payload = payload[1:len(payload) - payload[0]]
                        st = self.stream(sid)
                        st["data"] += payload.hex()
                        st["ended"] = st["ended"] or bool(flags & 1)
                        if n and self.answers:
                            self.send(frame(8, 0, 0, struct.pack(">I", n)) + frame(8, 0, sid, struct.pack(">I", n)))
                    elif kind in (1, 9):
                        if kind == 1:
                            if flags & 8:
                                payload = payload[1:len(payload) - payload[0]]
                            if flags & 0x20:
                                payload = payload[5:]
                            block, block_stream, block_flags = b"", sid, flags
                        block += payload
                        if flags & 4:
                            fields = [[k.decode(), v.decode("latin-1")] for k, v in self.decoder.decode(block, raw=True)]
                            st = self.stream(block_stream)
                            if st["headers"] is None:
                                st["headers"] = fields
                            else:
                                st["trailers"] = fields
                            st["ended"] = st["ended"] or bool(block_flags & 1)
        except OSError:
            pass
        self.out["closed"] = True
        self.done.set()

    def headers(self, sid, path, method="POST", fields=(), end_stream=False):
        block = self.encoder.encode([(":method", method), (":scheme", "http"), (":path", path),
                                     (":authority", "127.0.0.1"), ("content-type", "application/grpc"),
                                     ("te", "trailers")] + [tuple(f) for f in fields])
        return frame(1, 4 | (1 if end_stream else 0), sid, block)


def run_steps(peer, steps):
    for step in steps:
        if "headers" in step:
            fields = step.get("fields", [])
            fields = list(fields.items()) if isinstance(fields, dict) else fields
            peer.send(peer.headers(step["headers"], step["path"], step.get("method", "POST"), fields,
                                   step.get("end_stream", False)))
        elif "data" in step:
            data = bytes.fromhex(step.get("hex", ""))
            peer.send(frame(0, 1 if step.get("end_stream") else 0, step["data"], data, step.get("announce")))
        elif "trailers" in step:
            peer.send(frame(1, 5, step["trailers"], peer.encoder.encode([("x-trailer", "1")])))
        elif "rst" in step:
            peer.send(frame(3, 0, step["rst"], struct.pack(">I", step.get("code", 8))))
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "close" in step:
            peer.sock.shutdown(socket.SHUT_RDWR)
        elif "rapid_reset" in step or "open_streams" in step:  # noqa: E501
            first = step.get("from", 1)
            count = step.get("rapid_reset", step.get("open_streams"))
            body = bytes.fromhex(step.get("hex", ""))
            chunk = []
            for i in range(count):
                sid = first + 2 * i
                chunk.append(peer.headers(sid, step["path"]))
                if "rapid_reset" in step:
                    chunk.append(frame(3, 0, sid, struct.pack(">I", 8)))
                elif body:
                    chunk.append(frame(0, 0, sid, body))
                if len(chunk) >= 512:
                    peer.send(b"".join(chunk))
                    chunk = []
            peer.send(b"".join(chunk))


def run_many(port, case, preface):
    """The same steps on "connections" connections at once: how many the server closed or sent a GOAWAY."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    peers = []
    for _ in range(case["connections"]):
        try:
            peers.append(RawPeer(port, preface, reader=False))
        except OSError:
            break
    for peer in peers:
        run_steps(peer, case["raw"])
    time.sleep(case.get("wait", 3))
    ended = 0
    for peer in peers:
        peer.sock.setblocking(False)
        try:
            while True:
                data = peer.sock.recv(1 << 16)
                if not data:
                    ended += 1
                    break
        except BlockingIOError:
            pass
        except OSError:
            ended += 1
        peer.sock.close()
    return {"connections": len(peers), "ended": ended}


def run_raw(port, case):
    """Steps: {"headers": id, "path", "method", "fields": [[k, v]], "end_stream"}; {"data": id, "hex",
    "end_stream", "announce": N (the frame's length field, the bytes sent being "hex" only)};
    {"rst": id, "code"}; {"trailers": id}; {"sleep": s}; {"close": true}; {"rapid_reset": n, "path",
    "from": id} (n HEADERS each followed by RST_STREAM CANCEL, ids from "from" up by two); {"open_streams":
    n, "path", "from": id, "hex" (one DATA frame each, optional)} (n requests whose bodies stay open)."""
    preface = bytes.fromhex(case["preface"]) if "preface" in case else PREFACE + frame(4, 0, 0, b"")
    if case.get("connections", 1) > 1:
        return run_many(port, case, preface)
    peer = RawPeer(port, preface)
    run_steps(peer, case["raw"])
    # Until the server closes, every stream that was answered has ended, or the time is up.
    deadline = time.monotonic() + case.get("wait", 3)
    while time.monotonic() < deadline and not peer.done.is_set():
        streams = list(peer.out["streams"].values())
        if streams and all(st["ended"] for st in streams) and len(streams) >= case.get("answers", 1):
            break
        peer.done.wait(0.02)
    out = dict(peer.out)
    out["streams"] = dict(out["streams"])
    try:
        peer.sock.close()
    except OSError:
        pass
    return out


def main():
    port = int(sys.argv[1])
    cases = json.load(sys.stdin)
    print(json.dumps({c["name"]: run_raw(port, c) if "raw" in c else run(port, c) for c in cases}))


if __name__ == "__main__":
    main()
