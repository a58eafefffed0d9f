"""An independent gRPC client (Debian's python3-grpcio) for the local dashboard server's transport
cases. Usage: grpc_peer.py PORT. Prints one JSON object: case name -> {"code", "details"|"reply"}."""
import json
import sys

import grpc


def outcome(call, request):
    try:
        reply = call(request, timeout=20)
        return {"code": 0, "reply": reply.hex()}
    except grpc.RpcError as e:
        return {"code": e.code().value[0], "details": e.details() or ""}


def main():
    channel = grpc.insecure_channel("127.0.0.1:" + sys.argv[1])
    unary = lambda path: channel.unary_unary(path)
    streaming = lambda path: channel.stream_unary(path)
    base = "/qel_dashboard.Dashboard/"
    out = {
        # EchoObj {msg: "hi"}
        "echo": outcome(unary(base + "Echo"), b"\x0a\x02hi"),
        "lower_case_path": outcome(unary(base + "echo"), b""),
        "other_service": outcome(unary("/other.Service/Echo"), b""),
        "no_message": outcome(streaming(base + "Echo"), iter([])),
        "two_messages": outcome(streaming(base + "Echo"), iter([b"\x0a\x01a", b"\x0a\x01b"])),
        # AddModelObj {model: {name: "\xff"}}
        "bad_utf8": outcome(unary(base + "AddModel"), b"\x12\x03\x0a\x01\xff"),
        "login_no_token": outcome(unary(base + "Login"), b""),
    }
    print(json.dumps(out))


main()
