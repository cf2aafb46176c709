#!/usr/bin/env python3
"""Two devices keep one vault in step through the command runner, against the sync service double.

usage: sync_cycle_test.py RUNNER SYNC-OBJECTS

A and B join one sync vault (as in sync_enroll_test.py). A adds a host and syncs; B receives it at version 1.
Edits of different fields on both devices merge; the same field changed on both stops B with a conflict.
A commit whose reply is lost, and one whose device is killed while the double holds the reply, is finished
by the next sync without being sent twice. A rolled-back head and a corrupted object are refused with the
revision kept. Finally every snapshot the double stores is opened with A's keys (SYNC-OBJECTS) and must hold
nothing that belongs to one device only. Skips (77) without the double.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from sync_devices import PASSPHRASE, Runner, check, enrolled_pair, fresh_account, host, save_host, sync  # noqa: E402

SECRET = "device-only-secret-" + os.urandom(6).hex()
DRAFT_TEXT = "draft-marker-" + os.urandom(6).hex()
DEVICE_ONLY = ["syncState", "aiState", "agentHistory", "editorDrafts", SECRET, DRAFT_TEXT]


def commit_requests(double, vault_id, method, commit_id=None):
    route = f"/v1/vaults/{vault_id}/commits"
    entries = []
    for entry in double.control("/__test/log"):
        if entry["method"] != method:
            continue
        if commit_id is None and entry["path"] == route and method == "POST":
            entries.append(entry)
        elif commit_id is not None and method == "POST" and entry["path"] == route \
                and (entry.get("body") or {}).get("commitId") == commit_id:
            entries.append(entry)
        elif commit_id is not None and method == "GET" and entry["path"] == f"{route}/{commit_id}":
            entries.append(entry)
    return entries


def newest_commit(double, vault_id):
    journal = double.control(f"/__test/journal/{vault_id}")["journal"]
    return journal[-1]["receipt"]["commitId"] if journal else None


def main():
    runner, sync_objects = sys.argv[1], sys.argv[2]
    double, account, password, settings = fresh_account("cycle")

    with tempfile.TemporaryDirectory() as dir_a, tempfile.TemporaryDirectory() as dir_b:
        a, b, vault_id = enrolled_pair(runner, double, dir_a, dir_b, settings, account, password)

        # A adds a host whose password stays on A, and keeps an editor draft; B receives the host.
        added = a.ok("vault_save_host", {
            "host": {"id": "", "version": 0, "label": "web", "address": "10.0.0.5", "port": None,
                     "username": "deploy", "identityId": None, "groupId": None, "tags": [], "notes": ""},
            "credential": {"kind": "password", "secret": SECRET, "passphrase": ""}})
        identity_id = host(added)["identityId"]
        a.ok("editor_draft_put", {"draft": {
            "key": "one", "hostId": None, "hostLabel": "web", "address": "10.0.0.5", "port": 22,
            "username": "deploy", "path": "/srv/one.txt", "text": DRAFT_TEXT, "baseText": "", "revision": ""}})
        view, _ = sync(a)
        check(view["revision"] == 1, f"A published revision 1: {view}")
        view, snapshot = sync(b)
        web_b = host(snapshot)
        check(view["revision"] == 1 and web_b["label"] == "web" and web_b["version"] == 1,
              f"B has web at version 1: {web_b}")
        check(web_b["identityId"] is None and snapshot["identities"] == [], "A's own password stayed on A")

        # Different fields changed on each device merge.
        web_a = host(a.ok("vault_snapshot"))
        save_host(a, web_a, label="web-1")
        save_host(b, web_b, tags=["prod"])
        check(sync(a)[0]["revision"] == 2, "A published its label")
        check(sync(b)[0]["revision"] == 3, "B merged and published its tags")
        _, snapshot = sync(a)
        for name, device in (("A", a), ("B", b)):
            merged = host(device.ok("vault_snapshot"))
            check(merged["label"] == "web-1" and merged["tags"] == ["prod"], f"{name} has both: {merged}")

        # A commit applied by the service whose reply is lost: the next sync recognises it, sends nothing twice.
        save_host(a, host(snapshot), notes="lost reply")
        double.control("/__test/fault", {"path": f"/v1/vaults/{vault_id}/commits", "method": "POST",
                                         "mode": "apply-then-drop"})
        check("err" in a.action({"kind": "sync"}), "a lost reply fails the sync")
        lost = newest_commit(double, vault_id)
        view, snapshot = sync(a)
        check(view["revision"] == 4, f"A moved to the receipt: {view}")
        check(len(commit_requests(double, vault_id, "POST", lost)) == 1, "the commit was posted once")
        fetched = commit_requests(double, vault_id, "GET", lost)
        check([e["status"] for e in fetched] == [404, 200], f"looked up before and after: {fetched}")

        # Killed while the service holds its reply after applying the commit: finished after the restart.
        save_host(a, host(snapshot), notes="killed")
        double.control("/__test/fault", {"path": f"/v1/vaults/{vault_id}/commits", "method": "POST",
                                         "mode": "apply-then-stall", "stallMs": 20000})
        posts_before = len(commit_requests(double, vault_id, "POST"))
        a.process.stdin.write(json.dumps({"cmd": "sync_action", "args": {"action": {"kind": "sync"}}}) + "\n")
        a.process.stdin.flush()
        deadline = time.monotonic() + 15
        while len(commit_requests(double, vault_id, "POST")) == posts_before:
            check(time.monotonic() < deadline, "the commit never reached the double")
            time.sleep(0.05)
        stalled = newest_commit(double, vault_id)
        a.process.kill()
        a.process.wait()
        a = Runner(runner, dir_a)
        a.ok("vault_unlock", {"secret": PASSPHRASE, "recovery": False})
        check(a.ok("sync_status")["stage"] == "Queued", "the commit waited in the outbox")
        view, snapshot = sync(a)
        check(view["revision"] == 5 and newest_commit(double, vault_id) == stalled, f"finished: {view}")
        check(len(commit_requests(double, vault_id, "POST", stalled)) == 1, "the stalled commit was posted once")

        # A rolled-back head is refused and the revision stays.
        double.control("/__test/head", {"vaultId": vault_id, "revision": 1, "epoch": 1, "commitId": None})
        refused = a.action({"kind": "sync"})
        check(refused == {"err": "Sync history rolled back or key epoch changed; keep this local branch"},
              f"rolled back: {refused}")
        check(a.ok("sync_status")["revision"] == 5, "A's revision stays")
        double.control("/__test/head", {"vaultId": vault_id})

        # A corrupted object is refused and B stays at its last good revision; restored, it applies.
        check(sync(b)[0]["revision"] == 5, "B caught up")
        save_host(a, host(snapshot), notes="corrupted")
        check(sync(a)[0]["revision"] == 6, "A published revision 6")
        double.control("/__test/corrupt", {"vaultId": vault_id})
        corrupted = b.action({"kind": "sync"})
        check(corrupted == {"err": "Snapshot integrity mismatch"}, f"corrupted: {corrupted}")
        check(b.ok("sync_status")["revision"] == 5, "B's revision stays")
        double.control("/__test/corrupt", {"vaultId": vault_id})  # the same byte flipped back
        check(sync(b)[0]["revision"] == 6, "B applied the restored object")

        # The same field on both devices: B stops with the conflict and keeps its own label.
        save_host(a, host(a.ok("vault_snapshot")), label="web-a")
        save_host(b, host(b.ok("vault_snapshot")), label="web-b")
        sync(a)
        view, snapshot = sync(b, "Conflict needs review")
        conflicts = view["conflicts"]
        check(len(conflicts) == 1, f"one conflict: {conflicts}")
        check(conflicts[0]["collection"] == "hosts" and conflicts[0]["fields"] == ["label"]
              and conflicts[0]["deletion"] is False and conflicts[0]["id"] == host(snapshot)["id"],
              f"the conflict names the label: {conflicts[0]}")
        check(host(snapshot)["label"] == "web-b", "B keeps its label until it chooses")
        check(b.ok("sync_status")["conflicts"] == conflicts, "the status lists the same conflict")
        check(b.action({"kind": "sync"}) == {"err": "Resolve saved conflicts before syncing"}, "B waits")

        for device in (a, b):
            device.close()

        # What the service holds, opened with A's keys: nothing that belongs to one device only.
        with tempfile.NamedTemporaryFile("w", suffix=".json") as listing:
            json.dump(double.control(f"/__test/journal/{vault_id}"), listing)
            listing.flush()
            opened = subprocess.run([sync_objects, os.path.join(dir_a, "user-vault.json"), listing.name],
                                    input=PASSPHRASE + "\n", capture_output=True, text=True, timeout=60)
        check(opened.returncode == 0, f"sync-objects: {opened.stderr}")
        documents = opened.stdout.splitlines()
        check(len(documents) == 7, f"seven snapshots: {len(documents)}")
        for text in documents:
            check('"web' in text, "a snapshot holds the host")
            for device_only in DEVICE_ONLY + [identity_id]:
                check(device_only not in text, f"the service holds {device_only!r}")
    print("ok")


if __name__ == "__main__":
    main()
