#!/usr/bin/python3
"""A fake AI provider on loopback for tests: plain HTTP (or TLS with --cert/--key), answering every request
outside /__test/ from a queue of canned replies and logging what it was sent.

    ai_provider.py --port-file FILE [--cert PEM --key PEM]

With a certificate the provider speaks TLS, and its control routes are served over plain HTTP on the port
written to FILE.control.

Control routes:
  POST /__test/enqueue  one reply (or a list of them), each an object with:
      status        HTTP status (default 200)
      json          a JSON value sent as the body
      body          a text sent as the body (instead of json)
      pad_to        pad the "json" object with a "pad" member so the body has exactly this many bytes
      repeat        {"text": T, "count": N}: the body is T repeated N times
      chunked       send the body with chunked transfer encoding (in 64 KiB chunks)
      declare       send this Content-Length whatever the body's size
      headers       extra header lines {name: value}
      stall         seconds to wait before the status line
      stall_body    seconds to wait after the headers and the first half of the body
  GET  /__test/requests every logged request: method, path, headers (names lower-cased), body (text), and
                        "peer_closed_early" when the client hung up before the whole body was sent
  POST /__test/reset    empties the queue and the log
An empty queue answers 503.
"""

import argparse
import http.server
import json
import os
import select
import socketserver
import ssl
import threading
import time

LOCK = threading.Lock()
QUEUE = []
LOG = []


def peer_closed(sock, wait):
    """True when the client closed its side within `wait` seconds (it refused to read on)."""
    readable, _, _ = select.select([sock], [], [], wait)
    if not readable:
        return False
    try:
        return sock.recv(1, socketserver.socket.MSG_PEEK) == b""
    except OSError:
        return True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("content-length") or 0)
        return self.rfile.read(length) if length else b""

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/__test/requests":
            with LOCK:
                self.send_json(200, LOG)
            return
        self.provider_reply(b"")

    def do_POST(self):
        body = self.read_body()
        if self.path == "/__test/enqueue":
            replies = json.loads(body)
            with LOCK:
                QUEUE.extend(replies if isinstance(replies, list) else [replies])
            self.send_json(200, {"queued": len(QUEUE)})
        elif self.path == "/__test/reset":
            with LOCK:
                QUEUE.clear()
                LOG.clear()
            self.send_json(200, {})
        else:
            self.provider_reply(body)

    def provider_reply(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with LOCK:
            LOG.append(entry)
            reply = QUEUE.pop(0) if QUEUE else {"status": 503, "json": {"error": "no canned reply"}}
        self.close_connection = True
        try:
            self.send_canned(reply, entry)
        except OSError:
            entry["peer_closed_early"] = True

    def send_canned(self, reply, entry):
        time.sleep(reply.get("stall", 0))
        data = canned_body(reply)
        self.send_response(reply.get("status", 200))
        self.send_header("content-type", "application/json")
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        if reply.get("chunked"):
            self.send_header("transfer-encoding", "chunked")
        else:
            self.send_header("content-length", str(reply.get("declare", len(data))))
        self.send_header("connection", "close")
        self.end_headers()
        self.wfile.flush()
        if "declare" in reply and peer_closed(self.connection, 2):
            entry["peer_closed_early"] = True
            return
        half = len(data) // 2 if "stall_body" in reply else len(data)
        self.write_body(data[:half], reply)
        if "stall_body" in reply:
            self.wfile.flush()
            time.sleep(reply["stall_body"])
            self.write_body(data[half:], reply)
        if reply.get("chunked"):
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def write_body(self, data, reply):
        if not reply.get("chunked"):
            self.wfile.write(data)
            return
        for at in range(0, len(data), 65536):
            piece = data[at:at + 65536]
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")


def canned_body(reply):
    if "repeat" in reply:
        return reply["repeat"]["text"].encode() * reply["repeat"]["count"]
    if "body" in reply:
        return reply["body"].encode()
    value = reply.get("json", {})
    data = json.dumps(value, separators=(",", ":")).encode()
    if "pad_to" in reply:
        value = dict(value, pad="")
        short = reply["pad_to"] - len(json.dumps(value, separators=(",", ":")).encode())
        value["pad"] = "x" * short
        data = json.dumps(value, separators=(",", ":")).encode()
    return data


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        # The control routes stay reachable over plain HTTP, on a port of their own.
        control = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=control.serve_forever, daemon=True).start()
        write_port(args.port_file + ".control", control.server_address[1])
    write_port(args.port_file, server.server_address[1])
    server.serve_forever()


def write_port(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(port))
    os.rename(temporary, path)


if __name__ == "__main__":
    main()
