"""What the command-runner tests share: the fixtures' settings (skipping without them), a runner process
speaking one JSON command per line, and connecting a quick tab the way the interface does."""

import json
import os
import signal
import subprocess
import sys
import time

from fixtures import SKIP, read_fixture  # noqa: F401 (SKIP is theirs too)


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
    """The sshd fixture's settings; skips (77) without the fixture unless running as root, where the fixture
    can always be started and its absence is a fault."""
    env = read_fixture("sshd.env")
    if env is None:
        if os.geteuid() != 0:
            print("no sshd fixture (not root): skipped")
            sys.exit(SKIP)
        sys.exit("no sshd fixture at $TOLVANE_FIXTURES/sshd.env (scripts/test.sh starts it)")
    return env


def load_sync_env():
    """The sync service double's settings; skips (77) without the double."""
    env = read_fixture("sync-service.env")
    if env is None:
        print("no sync service double: skipped")
        sys.exit(SKIP)
    return env


class Runner:
    """One command-runner process: one JSON command per line in, one reply per line out."""

    def __init__(self, path, data_dir, extra_args=(), env=None, stderr=subprocess.DEVNULL):
        self.process = subprocess.Popen([path, "--data-dir", data_dir, *extra_args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=stderr, text=True, env=env)

    def send(self, cmd, args=None, **extra):
        """Sends a command without waiting for its reply."""
        self.process.stdin.write(json.dumps({"cmd": cmd, "args": args or {}, **extra}) + "\n")
        self.process.stdin.flush()

    def reply(self):
        line = self.process.stdout.readline()
        if not line:
            fail("the runner ended without a reply")
        return json.loads(line)

    def call(self, cmd, args=None):
        self.send(cmd, args)
        return self.reply()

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

    def action(self, action):
        return self.call("sync_action", {"action": action})

    def view(self, action):
        reply = self.action(action)
        if "ok" not in reply:
            fail(f"sync_action {action['kind']}: {reply}")
        return reply["ok"][0]

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=30)

    def close(self):
        self.process.stdin.close()
        # A sanitizer build reports leaks and faults through the exit status.
        check(self.process.wait(timeout=30) == 0, f"runner exited with {self.process.returncode}")


def connect(r, env, user, password, port=None):
    """Opens a quick tab with a password, trusts and remembers the host key, waits until connected."""
    target = {"address": "127.0.0.1", "port": port or int(env["SSHD_PORT"]), "username": user}
    credential = {"kind": "password", "secret": password, "passphrase": ""}
    sid = r.ok("session_quick_start", {"target": target, "credential": credential})
    wait_connected(r, sid)
    return sid


def wait_connected(r, sid):
    """Trusts and remembers the host key when asked, waits until tab `sid` is connected; gives its row."""
    deadline = time.time() + 30
    while time.time() < deadline:
        row = [v for v in r.ok("session_views") if v["id"] == sid][0]
        if row["status"] == "hostKey" and row["prompt"]:
            r.ok("session_decide", {"id": sid, "fingerprint": row["prompt"]["fingerprint"], "allow": True,
                                    "remember": True, "replace": False})
        elif row["status"] == "connected":
            return row
        elif row["status"] == "failed":
            fail(f"session failed: {row['error']}")
        time.sleep(0.05)
    fail(f"session {sid} did not connect")
