#!/usr/bin/env python3
"""SSH tabs through the command runner against the sshd fixture, exactly as the interface drives them.

usage: sessions_test.py RUNNER

Reads $TOLVANE_FIXTURES/sshd.env. A small relay on loopback stands in front of the fixture so that one
address and port can present first the main server's keys and then the RSA-only server's key: a changed
host key on a known endpoint.
"""

import os
import re
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from runner import Runner, check, connect, fail, load_env  # noqa: E402


class Relay:
    """Forwards every new loopback connection to whichever fixture port is current."""

    def __init__(self, target):
        self.target = target
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(64)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            client, _ = self.server.accept()
            upstream = socket.create_connection(("127.0.0.1", self.target))
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Tabs:
    def __init__(self, runner, env):
        self.r = runner
        self.env = env
        self.credential = {"kind": "password", "secret": env["SSHD_PASSWORD"], "passphrase": ""}

    def quick(self, port, username=None):
        target = {"address": "127.0.0.1", "port": port, "username": username or self.env["SSHD_USER"]}
        return self.r.ok("session_quick_start", {"target": target, "credential": self.credential})

    def row(self, sid):
        rows = [v for v in self.r.ok("session_views") if v["id"] == sid]
        return rows[0] if rows else None

    def wait_status(self, sid, wanted, never=None, seconds=30):
        deadline = time.time() + seconds
        while time.time() < deadline:
            row = self.row(sid)
            check(row is not None, f"slot {sid} vanished")
            if never and row["status"] == never:
                fail(f"slot {sid} went through {never}: {row}")
            if row["status"] == wanted:
                return row
            time.sleep(0.05)
        fail(f"slot {sid} did not become {wanted}: {self.row(sid)}")

    def decide(self, sid, fingerprint, allow=True, remember=True, replace=False):
        return self.r.call("session_decide", {"id": sid, "fingerprint": fingerprint, "allow": allow,
                                              "remember": remember, "replace": replace})

    def type(self, sid, text):
        self.r.ok("session_input", {"id": sid, "bytes": list(text.encode())})

    def read_until(self, sid, needle, seconds=20):
        seen = b""
        deadline = time.time() + seconds
        while time.time() < deadline:
            for event in self.r.ok("session_events", {"id": sid}):
                check(event["kind"] == "output", f"terminal ended early: {event}")
                seen += bytes(event["bytes"])
            if needle in seen:
                return seen
        fail(f"{needle!r} not seen; got {seen[-300:]!r}")


def terminal(tabs, sid):
    r = tabs.r
    tabs.type(sid, "echo $((6*7))\n")
    tabs.read_until(sid, b"42\r\n")

    tabs.type(sid, "cd /usr/share && echo went-$?\n")
    tabs.read_until(sid, b"went-0")
    directory = r.ok("session_directory", {"id": sid})
    check(directory == "/usr/share", f"session_directory: {directory!r}")

    r.ok("session_resize", {"id": sid, "columns": 100, "rows": 30})
    tabs.type(sid, "stty size\n")
    tabs.read_until(sid, b"30 100")

    tabs.type(sid, "exit 3\n")
    closed = []
    deadline = time.time() + 20
    while not closed and time.time() < deadline:
        events = r.ok("session_events", {"id": sid})
        closed = [e for e in events if e["kind"] == "closed"]
        if closed:
            check(events[-1] == closed[0] and len(closed) == 1, f"closing poll: {events}")
    check(closed == [{"kind": "closed", "exitStatus": 3}], f"closed event: {closed}")
    for _ in range(3):
        check(r.ok("session_events", {"id": sid}) == [{"kind": "closed", "exitStatus": 3}], "repeat of the end")
    check(tabs.row(sid)["status"] == "closed", "a tab whose shell exited shows closed")
    check(r.err("session_input", {"id": sid, "bytes": [10]}) == "Session is closed", "input after the end")


def trust(tabs, relay, env):
    r = tabs.r
    sid = tabs.quick(relay.port)
    row = tabs.wait_status(sid, "hostKey")
    check(row["prompt"] == {"algorithm": "ssh-ed25519", "fingerprint": env["SSHD_HOST_FP_ED25519"],
                            "previous": []}, f"first prompt: {row}")
    check(row["hostId"] == "" and row["label"] == env["SSHD_USER"] + "@127.0.0.1", f"quick row: {row}")
    check(list(row) == ["id", "hostId", "label", "address", "username", "port", "status", "error", "prompt"],
          f"row keys: {list(row)}")
    check(tabs.decide(sid, env["SSHD_HOST_FP_ED25519"]) == {"ok": None}, "decide")
    tabs.wait_status(sid, "connected")
    terminal(tabs, sid)
    r.ok("session_close", {"id": sid})
    check(tabs.row(sid) is None, "closed tab leaves the table")

    # Remembered: the same endpoint connects without a question.
    again = tabs.quick(relay.port)
    tabs.wait_status(again, "connected", never="hostKey")
    r.ok("session_close", {"id": again})

    # The same address and port now present another key.
    relay.target = int(env["SSHD_RSA_PORT"])
    changed = tabs.quick(relay.port)
    row = tabs.wait_status(changed, "hostKey")
    check(row["prompt"] == {"algorithm": "ssh-rsa", "fingerprint": env["SSHD_HOST_FP_RSA"],
                            "previous": ["ssh-ed25519 " + env["SSHD_HOST_FP_ED25519"]]}, f"changed: {row}")
    check(tabs.decide(changed, env["SSHD_HOST_FP_RSA"]) == {"err": "Explicitly approve the changed host key"},
          "changed key without replace")
    check(tabs.row(changed)["prompt"] is not None, "the question stays open")
    check(tabs.decide(changed, env["SSHD_HOST_FP_RSA"], replace=True) == {"ok": None}, "replace")
    tabs.wait_status(changed, "connected")
    r.ok("session_close", {"id": changed})
    trusted = tabs.quick(relay.port)
    tabs.wait_status(trusted, "connected", never="hostKey")
    r.ok("session_close", {"id": trusted})


def shell_pid(tabs, sid):
    tabs.type(sid, "echo pid-$$-end\n")
    deadline = time.time() + 20
    seen = b""
    while time.time() < deadline:
        seen += tabs.read_until(sid, b"-end\r\n")
        found = re.search(rb"pid-(\d+)-end", seen)
        if found:
            return int(found.group(1))
    fail(f"no shell pid in {seen[-300:]!r}")


def sessions_ended(env):
    with open(env["SSHD_RSA_LOG"], errors="replace") as log:
        return sum(1 for line in log if "Close session: user " + env["SSHD_USER"] in line)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def lock(tabs, relay, env, password):
    r = tabs.r
    sid = tabs.quick(relay.port)
    tabs.wait_status(sid, "connected")
    pid = shell_pid(tabs, sid)
    r.ok("vault_lock")
    check(r.err("session_events", {"id": sid}) == "Vault was locked", "events while locked")
    check(r.err("session_input", {"id": sid, "bytes": [10]}) == "Vault was locked", "input while locked")
    check(r.err("session_views") == "Vault is locked", "views while locked")
    r.ok("vault_unlock", {"secret": password, "recovery": False})
    check(shell_pid(tabs, sid) == pid, "the same session is served again after unlock")

    # With disconnect-on-lock every tab closes.
    second = tabs.quick(relay.port)
    tabs.wait_status(second, "connected")
    pids = [pid, shell_pid(tabs, second)]
    r.ok("workspace_save_preferences", {"preferences": {"autoLockMinutes": None, "disconnectOnLock": True}})
    before = sessions_ended(env)
    r.ok("vault_lock")
    deadline = time.time() + 10
    while any(alive(p) for p in pids) and time.time() < deadline:
        time.sleep(0.05)
    check(not any(alive(p) for p in pids), "remote shells still running after the lock")
    while sessions_ended(env) < before + 2 and time.time() < deadline:
        time.sleep(0.05)
    check(sessions_ended(env) >= before + 2, "sshd's log shows both sessions ending")
    r.ok("vault_unlock", {"secret": password, "recovery": False})
    check(r.ok("session_views") == [], "every tab was closed")
    r.ok("workspace_save_preferences", {"preferences": {"autoLockMinutes": None, "disconnectOnLock": False}})


def silent_listener():
    """Completes TCP connections (the kernel's backlog) and never speaks: openings stay "connecting"."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def sixteen(tabs, relay, env):
    r = tabs.r
    silent = silent_listener()
    refused = closed_port()
    ids = {"connected": [], "closed": [], "hostKey": [], "failed": [], "connecting": []}
    for _ in range(4):
        ids["connected"].append(tabs.quick(relay.port))
        ids["hostKey"].append(tabs.quick(int(env["SSHD_PORT"])))
        ids["failed"].append(tabs.quick(refused))
        ids["connecting"].append(tabs.quick(silent.getsockname()[1]))
    for status, sids in ids.items():
        for sid in sids:
            if status != "connecting":
                tabs.wait_status(sid, status)
    ended = ids["connected"].pop()
    tabs.type(ended, "exit\n")
    tabs.wait_status(ended, "closed")
    ids["closed"].append(ended)
    statuses = sorted(v["status"] for v in r.ok("session_views"))
    check(statuses == sorted(["connected"] * 3 + ["closed"] + ["hostKey"] * 4 + ["failed"] * 4 +
                             ["connecting"] * 4), f"mixed table: {statuses}")
    check(r.err("session_quick_start", {"target": {"address": "127.0.0.1", "port": relay.port,
                                                   "username": env["SSHD_USER"]},
                                        "credential": tabs.credential}) ==
          "This preview supports 16 concurrent tabs", "seventeenth tab")
    r.ok("session_close", {"id": ids["failed"][0]})
    through = tabs.quick(relay.port)
    tabs.wait_status(through, "connected")
    for v in r.ok("session_views"):
        r.ok("session_close", {"id": v["id"]})
    check(r.ok("session_views") == [], "all closed")
    silent.close()


def main():
    runner_path = sys.argv[1]
    env = load_env()
    relay = Relay(int(env["SSHD_PORT"]))
    with tempfile.TemporaryDirectory() as data_dir:
        runner = Runner(runner_path, data_dir)
        password = "correct horse battery"
        runner.ok("vault_create", {"password": password})
        tabs = Tabs(runner, env)
        trust(tabs, relay, env)
        lock(tabs, relay, env, password)
        sixteen(tabs, relay, env)
        runner.close()
        exit_with_a_tab_open(runner_path, data_dir, env)
    print("sessions through the command runner: ok")


def exit_with_a_tab_open(runner_path, data_dir, env):
    """Input ending while a tab is connected closes it on the way out: in a sanitizer build, whatever the
    tab's tasks held would otherwise be reported as leaked and the exit status would be 1."""
    r = Runner(runner_path, data_dir)
    r.ok("vault_unlock", {"secret": "correct horse battery", "recovery": False})
    connect(r, env, env["SSHD_USER"], env["SSHD_PASSWORD"])
    r.close()


if __name__ == "__main__":
    main()
