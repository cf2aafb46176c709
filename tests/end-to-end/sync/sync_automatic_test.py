#!/usr/bin/env python3
"""Automatic sync between two devices through the command runner, against the sync service double.

usage: sync_automatic_test.py RUNNER

A and B join one sync vault (as in sync_enroll_test.py) and A switches automatic sync on. A's loop runs by
itself and announces every run with "sync-updated"; B's edit reaches A within the 30 s interval without a
sync action on A. With the window unfocused ("__focus") A sends nothing although a local edit makes a run
due; focus back, it runs. A 401 from the service stops the loop with its stage sentence: nothing more is
sent until a sync action of the user. Focus lost while a run waits for the service abandons the run and
leaves the stage. Real timings (1 s passes, 2 s debounce, 30 s interval), so this takes
about a minute. Skips (77) without the double ($TOLVANE_FIXTURES/sync-service.env).
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from sync_devices import Runner, check, enrolled_pair, fresh_account, host  # noqa: E402

STOPPED = "Automatic sync stopped; sign in again or check device access"


class Device(Runner):
    """A runner whose events (standard error) are collected as they come."""

    def __init__(self, path, data_dir):
        super().__init__(path, data_dir, stderr=subprocess.PIPE)
        self.events = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read_events, daemon=True).start()

    def read_events(self):
        for line in self.process.stderr:
            try:
                event = json.loads(line).get("event")
            except ValueError:
                continue
            if event:
                with self.lock:
                    self.events.append(event)

    def updates(self):
        with self.lock:
            return self.events.count("sync-updated")

    def wait_update(self, after, within, what):
        """Waits until more than `after` "sync-updated" events arrived; returns the new count."""
        deadline = time.monotonic() + within
        while self.updates() <= after:
            check(time.monotonic() < deadline, f"no sync-updated within {within} s: {what}")
            time.sleep(0.05)
        return self.updates()

    def focus(self, focused):
        self.ok("__focus", {"focused": focused})


def save_host(device, **changes):
    return host(device.ok("vault_save_host", {"host": dict(host(device.ok("vault_snapshot")), **changes)}))


def edit_library(device):
    """A local vault change on the device: a library item saved."""
    device.ok("vault_save_snippet", {"snippet": {"id": "", "label": "uptime", "command": "uptime", "tags": []}})


def requests(double, vault_id):
    """The double's log of this vault's service requests (other tests share the double)."""
    return [e for e in double.control("/__test/log") if e["path"].startswith(f"/v1/vaults/{vault_id}/")]


def main():
    runner = sys.argv[1]
    double, account, password, settings = fresh_account("automatic")

    with tempfile.TemporaryDirectory() as dir_a, tempfile.TemporaryDirectory() as dir_b:
        a, b, vault_id = enrolled_pair(runner, double, dir_a, dir_b, settings, account, password, Device)
        a.ok("vault_save_host", {"host": {"id": "", "version": 0, "label": "web", "address": "10.0.0.5",
                                          "port": None, "username": "deploy", "identityId": None,
                                          "groupId": None, "tags": [], "notes": ""}})
        check(a.view({"kind": "sync"})["stage"] == "Synchronized", "A published web")
        check(b.view({"kind": "sync"})["stage"] == "Synchronized", "B received web")
        check(a.updates() == 0 and b.updates() == 0, "nothing runs by itself before it is switched on")

        # Switched on: the first run comes 2 to 3 s later, announced; B's edit arrives by the next one.
        a.view({"kind": "automatic", "enabled": True})
        count = a.wait_update(0, 15, "the first automatic run")
        first_run = time.monotonic()
        check(a.ok("sync_status")["stage"] == "Synchronized", "the first run synchronized")
        save_host(b, label="web-b")
        check(b.view({"kind": "sync"})["stage"] == "Synchronized", "B published web-b")
        published = time.monotonic()
        while host(a.ok("vault_snapshot"))["label"] != "web-b":
            count = a.wait_update(count, 45 - (time.monotonic() - first_run), "B's edit never reached A")
        arrived = time.monotonic() - published
        # 30 s after the last success, at the next 1 s pass, plus the run's own time.
        check(arrived <= 36, f"B's edit took {arrived:.1f} s to reach A")
        check(b.updates() == 0, "B never ran by itself")

        # In the background nothing is sent, although a local edit makes a run due in 2 s.
        a.focus(False)
        time.sleep(1.5)  # a run that started just before the focus went is over by now
        sent = len(requests(double, vault_id))
        background = a.updates()
        edit_library(a)
        time.sleep(5)
        check(len(requests(double, vault_id)) == sent, "A sent requests while unfocused")
        check(a.updates() == background, "A ran while unfocused")
        a.focus(True)
        count = a.wait_update(background, 10, "the run after focus came back")
        check(len(requests(double, vault_id)) > sent, "the run reached the service")
        check(a.ok("sync_status")["stage"] == "Synchronized", "the edit was published")

        # A 401 stops the loop with its sentence; nothing is sent until the user acts. The refusal comes
        # on the run's first request, which is the same for every run.
        first = requests(double, vault_id)[sent]
        double.control("/__test/fault", {"path": first["path"], "method": first["method"], "mode": "reply",
                                         "status": 401, "body": json.dumps({"error": {"code": "UNAUTHENTICATED"}})})
        edit_library(a)
        count = a.wait_update(count, 10, "the run after a local edit")
        check(a.ok("sync_status")["stage"] == STOPPED, f"stopped: {a.ok('sync_status')['stage']}")
        refused = len(requests(double, vault_id))
        edit_library(a)
        time.sleep(6)
        check(len(requests(double, vault_id)) == refused, "A kept sending after the 401")
        check(a.updates() == count, "A kept running after the 401")
        check(a.view({"kind": "sync"})["stage"] == "Synchronized", "the user's own sync goes through")
        count = a.wait_update(count, 10, "the loop resumed after the user's sync")
        check(a.ok("sync_status")["stage"] == "Synchronized", "the stop was cleared")

        # Focus lost while a run waits for the service: the run is abandoned at once (and announced), the
        # vault is free again and the stage stays as it was.
        double.control("/__test/fault", {"path": first["path"], "method": first["method"],
                                         "mode": "stall-headers", "stallMs": 20000})
        stalled = len(requests(double, vault_id))
        edit_library(a)
        deadline = time.monotonic() + 10
        while len(requests(double, vault_id)) == stalled:
            check(time.monotonic() < deadline, "the run never reached the double")
            time.sleep(0.05)
        a.focus(False)
        lost = time.monotonic()
        a.wait_update(count, 3, "the abandoned run")
        check(time.monotonic() - lost < 3, "the run went on after the focus was lost")
        check(a.ok("sync_status")["stage"] == "Synchronized", "the abandoned run left the stage")
        check(len(requests(double, vault_id)) == stalled + 1, "nothing followed the stalled request")

        a.close()
        b.close()
    print("sync automatic: ok")


if __name__ == "__main__":
    main()
