#!/usr/bin/python3
"""A small HTTP CONNECT and SOCKS5 proxy on 127.0.0.1 for the proxy tests, both on one port (a SOCKS5
client's first byte is 5): it tunnels to loopback targets only and appends one line per tunnel to its log
file, "CONNECT host:port" or "SOCKS5 host:port"."""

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


LOOPBACK = ("127.0.0.1", "localhost", "::1")


def receive_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise OSError("closed early")
        data += chunk
    return data


def serve_socks5(client, log_path, lock):
    """RFC 1928 without authentication, CONNECT only; names are resolved here (socks5h)."""
    receive_exactly(client, 1)  # the version byte, 5
    methods = receive_exactly(client, receive_exactly(client, 1)[0])
    if 0 not in methods:
        client.sendall(b"\x05\xff")
        client.close()
        return
    client.sendall(b"\x05\x00")
    version, command, _, kind = receive_exactly(client, 4)
    if kind == 1:
        host = socket.inet_ntop(socket.AF_INET, receive_exactly(client, 4))
    elif kind == 4:
        host = socket.inet_ntop(socket.AF_INET6, receive_exactly(client, 16))
    elif kind == 3:
        host = receive_exactly(client, receive_exactly(client, 1)[0]).decode("ascii")
    else:
        raise OSError("unknown address type")
    port = int.from_bytes(receive_exactly(client, 2), "big")
    with lock, open(log_path, "a", encoding="utf-8") as log:
        log.write(f"SOCKS5 {host}:{port}\n")
    if version != 5 or command != 1 or host not in LOOPBACK:
        client.sendall(b"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00")
        client.close()
        return
    upstream = socket.create_connection((host, port), timeout=10)
    upstream.settimeout(None)
    client.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00")
    relay(client, upstream)


def serve(client, log_path, lock):
    try:
        first = client.recv(1, socket.MSG_PEEK)
        if first[:1] == b"\x05":
            serve_socks5(client, log_path, lock)
            return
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
        if host.strip("[]") not in LOOPBACK or not port.isdigit():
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
