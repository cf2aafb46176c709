#!/usr/bin/env python3
"""A conflict between two devices is shown with both sides and settled by the user's choice, through the
command runner, against the sync service double.

usage: sync_conflict_test.py RUNNER

A and B change the same host's label. B's sync stops on the conflict, whose row names both labels. A choice
made on a conflict list read at an older vault revision is refused and changes nothing; made on the current
one, B keeps its own label ("Resolved; sync to publish"), publishes it with the next sync, and A receives
it. Skips (77) without the double.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from sync_devices import check, enrolled_pair, fresh_account, host, save_host, sync  # noqa: E402


def main():
    runner = sys.argv[1]
    double, account, password, settings = fresh_account("conflict")

    with tempfile.TemporaryDirectory() as dir_a, tempfile.TemporaryDirectory() as dir_b:
        a, b, vault_id = enrolled_pair(runner, double, dir_a, dir_b, settings, account, password)
        a.ok("vault_save_host", {"host": {
            "id": "", "version": 0, "label": "web", "address": "10.0.0.5", "port": None, "username": "deploy",
            "identityId": None, "groupId": None, "tags": [], "notes": ""}})
        sync(a)
        sync(b)

        save_host(a, host(a.ok("vault_snapshot")), label="a-side")
        save_host(b, host(b.ok("vault_snapshot")), label="b-side")
        sync(a)
        view, snapshot = sync(b, "Conflict needs review")
        host_id = host(snapshot)["id"]
        expected = {"collection": "hosts", "id": host_id, "fields": ["label"], "deletion": False,
                    "label": "b-side", "localSummary": "label: b-side", "remoteSummary": "label: a-side"}
        check(view["conflicts"] == [expected], f"the row shows both sides: {view['conflicts']}")
        revision = snapshot["revision"]

        stale = {"kind": "resolve", "index": 0, "remote": False, "expected_revision": revision - 1}
        refused = b.action(stale)
        check(refused == {"err": "Conflicts changed; reload before choosing a version"}, f"stale: {refused}")
        check(b.ok("sync_status")["conflicts"] == [expected], "the refused choice changed nothing")
        check(b.ok("vault_snapshot")["revision"] == revision, "nor the vault")
        beyond = b.action(dict(stale, index=1, expected_revision=revision))
        check(beyond == {"err": "Conflict changed; reload"}, f"an index past the list: {beyond}")

        view, snapshot = b.ok("sync_action", {"action": dict(stale, expected_revision=revision)})
        check(view["stage"] == "Resolved; sync to publish" and view["conflicts"] == [],
              f"resolved: {view['stage']} {view['conflicts']}")
        check(host(snapshot)["label"] == "b-side", "B keeps the version it chose")
        sync(b)
        _, snapshot = sync(a)
        check(host(snapshot)["label"] == "b-side", f"A has the chosen label: {host(snapshot)}")
        check(host(sync(b)[1])["label"] == "b-side", "and B stays in step")

        for device in (a, b):
            device.close()
    print("ok")


if __name__ == "__main__":
    main()
