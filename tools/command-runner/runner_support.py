"""What the command-runner test scripts share: the sshd fixture's env file, a runner process speaking
one JSON command per line, and connecting a quick tab the way the interface does."""

import json
import os
import subprocess
import sys
import time

SKIP = 77


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def short(value):
    text = json.dumps(value)
    return text if len(text) < 300 else text[:300] + "..."


def load_env():
    """$TOLVANE_FIXTURES/sshd.env as a dict; skips (77) without the fixture unless running as root,
    where the fixture can always be started and its absence is a fault."""
    base = os.environ.get("TOLVANE_FIXTURES")
    path = os.path.join(base, "sshd.env") if base else None
    if not path or not os.path.exists(path):
        if os.geteuid() != 0:
            print("no sshd fixture (not root): skipped")
            sys.exit(SKIP)
        sys.exit("no sshd fixture at $TOLVANE_FIXTURES/sshd.env (scripts/test.sh starts it)")
    env = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            env[key] = value
    return env


def load_sync_env():
    """$TOLVANE_FIXTURES/sync-service.env as a dict; skips (77) without the sync service double."""
    base = os.environ.get("TOLVANE_FIXTURES")
    path = os.path.join(base, "sync-service.env") if base else None
    if not path or not os.path.exists(path):
        print("no sync service double: skipped")
        sys.exit(SKIP)
    with open(path) as f:
        return dict(line.rstrip("\n").partition("=")[::2] for line in f if "=" in line)


class Runner:
    def __init__(self, path, data_dir, extra_args=()):
        self.process = subprocess.Popen([path, "--data-dir", data_dir, *extra_args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def call(self, cmd, args=None):
        self.process.stdin.write(json.dumps({"cmd": cmd, "args": args or {}}) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def ok(self, cmd, args=None):
        reply = self.call(cmd, args)
        if "ok" not in reply:
            fail(f"{cmd} {short(args)}: {reply}")
        return reply["ok"]

    def err(self, cmd, args=None):
        reply = self.call(cmd, args)
        if "err" not in reply:
            fail(f"{cmd} {short(args)} succeeded: {short(reply)}")
        return reply["err"]

    def close(self):
        self.process.stdin.close()
        # A sanitizer build reports leaks and faults through the exit status.
        check(self.process.wait(timeout=30) == 0, f"runner exited with {self.process.returncode}")


def connect(r, env, user, password, port=None):
    """Opens a quick tab with a password, trusts and remembers the host key, waits until connected."""
    target = {"address": "127.0.0.1", "port": port or int(env["SSHD_PORT"]), "username": user}
    credential = {"kind": "password", "secret": password, "passphrase": ""}
    sid = r.ok("session_quick_start", {"target": target, "credential": credential})
    deadline = time.time() + 30
    while time.time() < deadline:
        row = [v for v in r.ok("session_views") if v["id"] == sid][0]
        if row["status"] == "hostKey" and row["prompt"]:
            r.ok("session_decide", {"id": sid, "fingerprint": row["prompt"]["fingerprint"], "allow": True,
                                    "remember": True, "replace": False})
        elif row["status"] == "connected":
            return sid
        time.sleep(0.05)
    fail(f"{user} did not connect")
