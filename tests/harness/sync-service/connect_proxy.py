#!/usr/bin/python3
"""A small HTTP CONNECT proxy on 127.0.0.1 for the proxy tests: it tunnels to loopback targets only and
appends one line "CONNECT host:port" per tunnel to its log file."""

import argparse
import os
import select
import socket
import threading


def relay(a, b):
    sockets = [a, b]
    try:
        while True:
            readable, _, _ = select.select(sockets, [], [], 120)
            if not readable:
                return
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass
    finally:
        a.close()
        b.close()


def serve(client, log_path, lock):
    try:
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 8192:
            chunk = client.recv(4096)
            if not chunk:
                client.close()
                return
            request += chunk
        line = request.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split()
        host, _, port = parts[1].rpartition(":") if len(parts) == 3 and parts[0] == "CONNECT" else ("", "", "")
        with lock, open(log_path, "a", encoding="utf-8") as log:
            log.write(f"{line.rsplit(' ', 1)[0]}\n")
        # Only loopback targets: the tests never reach anything else through this proxy.
        if host.strip("[]") not in ("127.0.0.1", "localhost", "::1") or not port.isdigit():
            client.sendall(b"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n")
            client.close()
            return
        upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        upstream.settimeout(None)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        relay(client, upstream)
    except OSError:
        client.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    options = parser.parse_args()
    listener = socket.create_server(("127.0.0.1", 0))
    with open(options.port_file + ".tmp", "w", encoding="ascii") as out:
        out.write(f"{listener.getsockname()[1]}\n")
    os.replace(options.port_file + ".tmp", options.port_file)
    lock = threading.Lock()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, options.log, lock), daemon=True).start()


if __name__ == "__main__":
    main()
