"""Raw HTTP/2 gRPC calls against a dashboard server, byte for byte as the test scripts them.

Reads one JSON object per case from standard input's list: {"name", "path", "headers": [[k, v]] or {k: v},
"pseudo": [[k, v]] (more pseudo-header fields, sent after the request's own and unchecked), "data": [hex, ...],
"end": "stream" | "trailers" | "open", "wait": seconds}. Each DATA chunk goes
out as one frame (split where the windows ask); "stream" ends the stream with the last one, "trailers"
sends a trailing header block, "open" keeps the request body open and only listens for "wait" seconds.
A case {"name", "streams": [case, ...]} sends its cases one after the other on one connection. Prints
one JSON object: per case the response headers, the data bytes (hex), the trailers and whether the
stream ended (a list of those for "streams"). Uses Debian's python3-h2 (the framing, flow control and header compression are its).
"""
import json
import socket
import sys
import time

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
    headers = [(":method", "POST"), (":scheme", "http"), (":path", case["path"])] + (list(case["pseudo"].items()) if isinstance(case.get("pseudo"), dict) else [tuple(h) for h in case.get("pseudo", [])]) + [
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


def main():
    port = int(sys.argv[1])
    cases = json.load(sys.stdin)
    print(json.dumps({c["name"]: run(port, c) for c in cases}))


if __name__ == "__main__":
    main()
