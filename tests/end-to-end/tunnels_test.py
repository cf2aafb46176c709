#!/usr/bin/env python3
"""Tunnels of a tab through the command runner against the sshd fixture, as the interface drives them.

usage: tunnels_test.py RUNNER

Reads $TOLVANE_FIXTURES/sshd.env. A local HTTP server (python3 -m http.server on a port the system picks)
is the destination of every forward; a small loopback server that accepts and holds connections fills
the session's sixteen forwarding permits. The fixture's sshd runs on this machine, so the server side of
a remote forward is reached at 127.0.0.1 too.
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
import runner  # noqa: E402
from runner import Runner, check, fail, load_env  # noqa: E402

ROW_KEYS = ["id", "localPort", "localAddress", "remoteAddress", "remotePort", "kind", "listening",
            "activeConnections", "lastError"]
PAGE = "tunnel page " + os.urandom(8).hex() + "\n"


class HttpServer:
    """python3 -m http.server on 127.0.0.1, port chosen by the system, serving one page."""

    def __init__(self, root):
        with open(os.path.join(root, "page.txt"), "w") as f:
            f.write(PAGE)
        self.process = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"],
                                        cwd=root, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        found = re.search(r"port (\d+)", line)
        check(found is not None, f"http.server did not start: {line!r}")
        self.port = int(found.group(1))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class HoldingServer:
    """Accepts loopback connections and keeps them open until stopped."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(64)
        self.port = self.server.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            self.held.append(client)


def curl(*args):
    run = subprocess.run(["curl", "-sf", "--max-time", "10", *args], capture_output=True, text=True)
    return run.stdout if run.returncode == 0 else None


def listening_ports():
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, check=True).stdout
    ports = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            ports.add(int(fields[3].rsplit(":", 1)[1]))
    return ports


def wait_until(condition, what, seconds=15):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.05)
    fail(f"timed out waiting for {what}")


def connect(r, env, port_key="SSHD_PORT"):
    return runner.connect(r, env, env["SSHD_USER"], env["SSHD_PASSWORD"], int(env[port_key]))


def view(r, sid):
    return [v for v in r.ok("session_views") if v["id"] == sid][0]


def row_of(r, sid, tunnel_id):
    rows = [t for t in r.ok("tunnel_list", {"id": sid}) if t["id"] == tunnel_id]
    check(len(rows) == 1, f"tunnel {tunnel_id} listed once")
    return rows[0]


def check_row(row, kind, local_address, remote_address, remote_port):
    check(list(row) == ROW_KEYS, f"row keys in order: {list(row)}")
    check(re.fullmatch(r"[0-9a-f]{32}", row["id"]) is not None, f"tunnel id: {row['id']}")
    check(row["kind"] == kind and row["localAddress"] == local_address, f"{kind} row: {row}")
    check(row["remoteAddress"] == remote_address and row["remotePort"] == remote_port, f"{kind} row: {row}")
    check(0 < row["localPort"] < 65536 and row["listening"] is True, f"{kind} row listens: {row}")
    check(row["activeConnections"] == 0 and row["lastError"] is None, f"{kind} row is fresh: {row}")


def open_local(r, sid, port):
    return r.ok("tunnel_open", {"id": sid, "localPort": 0, "remoteAddress": "127.0.0.1", "remotePort": port})


def forwards(r, sid, http):
    check(r.ok("tunnel_list", {"id": sid}) == [], "a new tab has no tunnels")

    local = open_local(r, sid, http.port)
    check_row(local, "local", "127.0.0.1", "127.0.0.1", http.port)
    check(curl(f"http://127.0.0.1:{local['localPort']}/page.txt") == PAGE, "the page through the local tunnel")

    socks = r.ok("tunnel_open_socks", {"id": sid, "localPort": 0})
    check_row(socks, "socks5", "127.0.0.1", "", 0)
    # The server side resolves the name.
    check(curl("--socks5-hostname", f"127.0.0.1:{socks['localPort']}", f"http://localhost:{http.port}/page.txt")
          == PAGE, "the page through the SOCKS proxy")

    remote = r.ok("tunnel_open_remote", {"id": sid, "bindAddress": "127.0.0.1", "bindPort": 0,
                                         "deviceAddress": "127.0.0.1", "devicePort": http.port,
                                         "allowExposure": False})
    check_row(remote, "remote", "127.0.0.1", "127.0.0.1", http.port)
    check(remote["localPort"] in listening_ports(), "sshd listens on the port it chose")
    check(curl(f"http://127.0.0.1:{remote['localPort']}/page.txt") == PAGE,
          "a request on the server side reaches the device's HTTP server")

    listed = {t["id"] for t in r.ok("tunnel_list", {"id": sid})}
    check(listed == {local["id"], socks["id"], remote["id"]}, f"three tunnels listed: {listed}")
    return [local, socks, remote]


def refusals(r, sid, http):
    base = {"id": sid, "bindPort": 0, "deviceAddress": "127.0.0.1", "devicePort": http.port,
            "allowExposure": False}
    cases = [
        ("0.0.0.0", "Confirm non-loopback server exposure before opening this listener"),
        ("localhost", "Use an IP address for the server listener"),
        ("127.0.0.1:80", "Use an IP address for the server listener"),
        ("[::1]", "Use an IP address for the server listener"),
        ("127.1", "Use an IP address for the server listener"),
    ]
    for bind, sentence in cases:
        got = r.err("tunnel_open_remote", dict(base, bindAddress=bind))
        check(got == sentence, f"bind {bind!r}: {got!r}")
    # Checked before the tab is looked up.
    check(r.err("tunnel_open_remote", dict(base, id="nope", bindAddress="localhost")) ==
          "Use an IP address for the server listener", "bind address first")
    for args, sentence in [
        ({"id": "nope", "localPort": 0, "remoteAddress": "127.0.0.1", "remotePort": http.port}, "Session not found"),
        ({"id": sid, "localPort": 0, "remoteAddress": "bad host", "remotePort": http.port},
         "Invalid tunnel destination"),
        ({"id": sid, "localPort": 0, "remoteAddress": "127.0.0.1", "remotePort": 0}, "Invalid tunnel destination"),
    ]:
        got = r.err("tunnel_open", args)
        check(got == sentence, f"tunnel_open {args}: {got!r}")
    # The shell's argument reader refuses ports outside 0..65535 and non-integers before the body runs.
    for port in (65536, -1, 1.5, "80"):
        got = r.err("tunnel_open_socks", {"id": sid, "localPort": port})
        check(got not in ("", "Session not found"), f"port {port!r} refused by the reader: {got!r}")
    check(r.err("tunnel_list", {"id": "nope"}) == "Session not found", "list of an unknown tab")
    check(r.err("tunnel_close", {"id": "nope", "tunnelId": "x"}) == "Session not found", "close on an unknown tab")
    check(r.ok("tunnel_close", {"id": sid, "tunnelId": "0" * 32}) is None, "an unknown tunnel id closes as null")


def limits(r, sid, http, opened):
    holder = HoldingServer()
    fourth = open_local(r, sid, holder.port)
    # A fifth tunnel on the tab, whatever the kinds of the four.
    for cmd, args in [("tunnel_open", {"id": sid, "localPort": 0, "remoteAddress": "127.0.0.1",
                                       "remotePort": http.port}),
                      ("tunnel_open_socks", {"id": sid, "localPort": 0}),
                      ("tunnel_open_remote", {"id": sid, "bindAddress": "127.0.0.1", "bindPort": 0,
                                              "deviceAddress": "127.0.0.1", "devicePort": http.port,
                                              "allowExposure": False})]:
        got = r.err(cmd, args)
        check(got == "Close an existing tunnel before opening another", f"fifth tunnel by {cmd}: {got!r}")
    check(len(r.ok("tunnel_list", {"id": sid})) == 4, "a refused fifth tunnel changes nothing")

    # Sixteen forwarded connections fill the session's permits; the seventeenth is turned away.
    clients = [socket.create_connection(("127.0.0.1", fourth["localPort"])) for _ in range(16)]
    wait_until(lambda: row_of(r, sid, fourth["id"])["activeConnections"] == 16, "16 active connections")
    extra = socket.create_connection(("127.0.0.1", fourth["localPort"]))
    extra.settimeout(10)
    try:
        check(extra.recv(1) == b"", "the seventeenth connection is closed")
    except ConnectionResetError:
        pass
    wait_until(lambda: row_of(r, sid, fourth["id"])["lastError"] == "Sixteen forwarding connections are already "
               "active", "the refusal recorded as the tunnel's last error")
    row = row_of(r, sid, fourth["id"])
    check(row["activeConnections"] == 16 and row["listening"], f"the tunnel keeps its sixteen: {row}")
    # The permits are the session's: a connection through another tunnel is refused too.
    check(curl(f"http://127.0.0.1:{opened[0]['localPort']}/page.txt") is None, "no permit left for the local tunnel")
    wait_until(lambda: row_of(r, sid, opened[0]["id"])["lastError"] is not None, "the local tunnel's refusal")

    # Closing a tunnel with live connections drains them and returns.
    started = time.time()
    check(r.ok("tunnel_close", {"id": sid, "tunnelId": fourth["id"]}) is None, "close with live connections")
    check(time.time() - started < 25, "the close drains within its bound")
    check(fourth["localPort"] not in listening_ports(), "the drained tunnel no longer listens")
    for c in clients + [extra]:
        c.close()
    holder.server.close()
    check(curl(f"http://127.0.0.1:{opened[0]['localPort']}/page.txt") == PAGE, "permits come back after the close")


def closing(r, sid, opened):
    for tunnel in opened:
        check(r.ok("tunnel_close", {"id": sid, "tunnelId": tunnel["id"]}) is None, f"close {tunnel['kind']}")
        check(r.ok("tunnel_close", {"id": sid, "tunnelId": tunnel["id"]}) is None, f"close {tunnel['kind']} again")
    wait_until(lambda: not {t["localPort"] for t in opened} & listening_ports(), "every closed port to stop")
    check(r.ok("tunnel_list", {"id": sid}) == [], "no tunnels left")
    check(view(r, sid)["status"] == "connected", "the tab stays connected")


def close_with_tab(r, env, http):
    sid = connect(r, env)
    ports = [open_local(r, sid, http.port)["localPort"], r.ok("tunnel_open_socks", {"id": sid, "localPort": 0})
             ["localPort"]]
    check(set(ports) <= listening_ports(), "the tab's tunnels listen")
    r.ok("session_close", {"id": sid})
    check(not set(ports) & listening_ports(), "closing the tab closes its tunnels")
    check(r.err("tunnel_list", {"id": sid}) == "Session not found", "a closed tab is gone")


def lock_without_disconnect(r, env, http):
    sid = connect(r, env)
    port = open_local(r, sid, http.port)["localPort"]
    r.ok("vault_lock")
    # The tunnel keeps running for the session, but the tab is cut off until the vault is open again.
    check(curl(f"http://127.0.0.1:{port}/page.txt") == PAGE, "a tunnel of a connected tab survives the lock")
    check(r.err("tunnel_list", {"id": sid}) == "Vault was locked", "listing after a lock")
    check(r.err("tunnel_close", {"id": sid, "tunnelId": "0" * 32}) == "Vault was locked", "closing after a lock")
    check(r.err("tunnel_open_socks", {"id": sid, "localPort": 0}) == "Session closed or vault locked",
          "opening after a lock")
    r.ok("vault_unlock", {"secret": "correct horse battery", "recovery": False})
    check(len(r.ok("tunnel_list", {"id": sid})) == 1, "listed again after the unlock")
    r.ok("session_close", {"id": sid})
    check(port not in listening_ports(), "closed with its tab")


def lock_with_disconnect(r, env, http):
    r.ok("workspace_save_preferences", {"preferences": {"autoLockMinutes": None, "disconnectOnLock": True}})
    sid = connect(r, env)
    ports = [open_local(r, sid, http.port)["localPort"], r.ok("tunnel_open_socks", {"id": sid, "localPort": 0})
             ["localPort"]]
    check(set(ports) <= listening_ports(), "the tab's tunnels listen")
    r.ok("vault_lock")
    check(not set(ports) & listening_ports(), "locking closes the tunnels with their tab")
    r.ok("vault_unlock", {"secret": "correct horse battery", "recovery": False})
    check(r.err("tunnel_list", {"id": sid}) == "Session not found", "the tab is gone after the lock")


def socks_connect(port, target_port):
    """A raw SOCKS5 CONNECT to 127.0.0.1:target_port; the proxy's reply bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(bytes([5, 1, 0]))
        check(s.recv(2) == bytes([5, 0]), "no authentication chosen")
        s.sendall(bytes([5, 1, 0, 1, 127, 0, 0, 1]) + target_port.to_bytes(2, "big"))
        reply = b""
        while len(reply) < 10:
            chunk = s.recv(10 - len(reply))
            if not chunk:
                break
            reply += chunk
        return reply


def remote_under_terminal_flood(r, env, http):
    """Server listeners open and close while the tab's terminal floods output. Every reported port is
    the one sshd listens on. A confirmation that cannot be read under the flood may end the tab, but only
    with its own sentence, never with a wrong port; the next tab goes on."""
    unreadable = "Invalid remote listener confirmation; SSH connection closed"
    sid = None
    opened = 0
    for _ in range(8):
        if sid is None:
            sid = connect(r, env)
            r.ok("session_input", {"id": sid, "bytes": list(b"yes\n")})
        r.ok("session_events", {"id": sid})
        reply = r.call("tunnel_open_remote", {"id": sid, "bindAddress": "127.0.0.1", "bindPort": 0,
                                              "deviceAddress": "127.0.0.1", "devicePort": http.port,
                                              "allowExposure": False})
        if "err" in reply:
            check(reply["err"] == unreadable, f"remote listener under a flood: {reply}")
            row = view(r, sid)
            check(row["status"] == "closed" and row["error"] == unreadable, f"the tab ends with it: {row}")
            r.ok("session_close", {"id": sid})
            sid = None
            continue
        remote = reply["ok"]
        check(curl(f"http://127.0.0.1:{remote['localPort']}/page.txt") == PAGE,
              f"the reported port {remote['localPort']} is the server's listener")
        r.ok("session_events", {"id": sid})
        r.ok("tunnel_close", {"id": sid, "tunnelId": remote["id"]})
        check(remote["localPort"] not in listening_ports(), "the listener stopped with its close")
        check(view(r, sid)["status"] == "connected", "the flooded tab stays connected")
        opened += 1
    check(opened > 0, "no server listener opened under the flood")
    if sid is not None:
        r.ok("session_close", {"id": sid})


def refusing_server(r, env, http):
    sid = connect(r, env, "SSHD_REFUSING_PORT")
    socks = r.ok("tunnel_open_socks", {"id": sid, "localPort": 0})
    check(socks_connect(socks["localPort"], http.port) == bytes([5, 1, 0, 1, 0, 0, 0, 0, 0, 0]),
          "a refused channel open is a general failure to the SOCKS client")
    check(view(r, sid)["status"] == "connected", "a refused channel open leaves the tab open")
    refused = "Server refused or did not confirm remote forwarding; SSH connection closed"
    got = r.err("tunnel_open_remote", {"id": sid, "bindAddress": "127.0.0.1", "bindPort": 0,
                                       "deviceAddress": "127.0.0.1", "devicePort": http.port,
                                       "allowExposure": False})
    check(got == refused, f"refused server listener: {got!r}")
    row = view(r, sid)
    check(row["status"] == "closed" and row["error"] == refused, f"the tab ends with the refusal: {row}")
    r.ok("session_close", {"id": sid})
    check(socks["localPort"] not in listening_ports(), "the SOCKS listener went with the tab")


def main():
    runner_path = sys.argv[1]
    env = load_env()
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as data_dir:
        http = HttpServer(root)
        try:
            r = Runner(runner_path, data_dir)
            r.ok("vault_create", {"password": "correct horse battery"})
            sid = connect(r, env)
            opened = forwards(r, sid, http)
            refusals(r, sid, http)
            limits(r, sid, http, opened)
            closing(r, sid, opened)
            r.ok("session_close", {"id": sid})
            close_with_tab(r, env, http)
            remote_under_terminal_flood(r, env, http)
            refusing_server(r, env, http)
            lock_without_disconnect(r, env, http)
            lock_with_disconnect(r, env, http)
            r.close()
        finally:
            http.stop()
    print("tunnel commands through the command runner: ok")


if __name__ == "__main__":
    main()
