#!/usr/bin/env python3
"""A removed device stays removed, whatever the sync service lists: three devices through the command runner,
against the sync service double.

usage: sync_removal_test.py RUNNER

A, B and C join one sync vault and A removes C. The double then lists C's old grant as active again, as a
service turned against the user would. A refuses to rotate (and to remove C once more) rather than seal the
next key to C, while it goes on syncing with B and C stays shut out; a rotation A prepared while the list was
honest waits until it is honest again. The user sets C up afresh and A approves it: the next rotation
reaches it, B follows, and C reads A's hosts. Skips (77) without the double.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from sync_devices import (EXCLUDED, Runner, WEB_HOST, check, first_device, fresh_account, host, join,  # noqa: E402
                          rotate, rotation_posts, run, save_host, sync)

LISTED = "The sync service lists a removed device as active"


def last_recipients(double, vault_id):
    """The device ids the newest posted rotation sealed its key to."""
    return [g["grant"]["enrollment"]["deviceId"] for g in rotation_posts(double, vault_id)[-1]["body"]["recipients"]]


def main():
    runner = sys.argv[1]
    double, account, password, settings = fresh_account("removal")

    with tempfile.TemporaryDirectory() as dir_a, tempfile.TemporaryDirectory() as dir_b, \
            tempfile.TemporaryDirectory() as dir_c, tempfile.TemporaryDirectory() as dir_again:
        a, b, c = Runner(runner, dir_a), Runner(runner, dir_b), Runner(runner, dir_c)
        configured = first_device(a, double, settings, account, password)
        vault_id = configured["vaultId"]
        join(b, a, double, settings, configured, account, password)
        id_c = join(c, a, double, settings, configured, account, password)
        a.ok("vault_save_host", {"host": WEB_HOST})
        sync(a)
        sync(b)
        rotate(a, {"kind": "revoke", "device_id": id_c}, 2)

        def list_c(listed):
            double.control("/__test/active", {"vaultId": vault_id, "deviceId": id_c, "listed": listed})

        # C's old grant is listed again: no key goes to it, and syncing between A and B goes on.
        list_c(True)
        posted = len(rotation_posts(double, vault_id))
        for action in ({"kind": "rotate"}, {"kind": "revoke", "device_id": id_c}):
            refused = a.action(action)
            check(refused == {"err": LISTED}, f"{action['kind']} with C listed: {refused}")
        check(len(rotation_posts(double, vault_id)) == posted, "no rotation reached the service")
        check(a.ok("sync_status")["keyEpoch"] == 2, "A stays on epoch 2")
        save_host(a, host(a.ok("vault_snapshot")), label="web-2")
        sync(a)
        view, snapshot = sync(b)
        check(view["keyEpoch"] == 2 and host(snapshot)["label"] == "web-2", f"B reads A's edit: {view}")
        check(c.action({"kind": "sync"}) == {"err": EXCLUDED}, "C stays shut out")
        journal = double.control(f"/__test/journal/{vault_id}")["journal"]
        check(all(change["deviceId"] != id_c for change in journal), "nothing of C's is in the journal")

        # A rotation prepared while the list was honest is held back until it is honest again.
        list_c(False)
        double.control("/__test/fault", {"path": f"/v1/vaults/{vault_id}/key-rotations", "method": "POST",
                                         "mode": "reply", "status": 503,
                                         "body": '{"error":{"code":"UNAVAILABLE"}}'})
        check("err" in a.action({"kind": "rotate"}), "the refused post fails the rotation")
        list_c(True)
        refused = a.action({"kind": "rotate"})
        check(refused == {"err": LISTED}, f"the pending rotation with C listed: {refused}")
        check(len(rotation_posts(double, vault_id)) == posted + 1, "only the refused post went out")
        list_c(False)
        rotate(a, {"kind": "rotate"}, 3)
        recipients = last_recipients(double, vault_id)
        check(id_c not in recipients, f"C is no recipient: {recipients}")

        # The user sets C up afresh and approves it on A: the next rotation reaches it.
        again = Runner(runner, dir_again)
        id_again = join(again, a, double, settings, configured, account, password)
        rotate(a, {"kind": "rotate"}, 4)
        recipients = last_recipients(double, vault_id)
        check(id_again in recipients and id_c not in recipients, f"the approved device is a recipient: {recipients}")
        check(sync(b)[0]["keyEpoch"] == 4, "B follows to epoch 4")
        view, snapshot = sync(again)
        check(view["keyEpoch"] == 4 and host(snapshot)["label"] == "web-2", f"the approved device reads: {view}")

        for device in (a, b, c, again):
            device.close()
    print("ok")


if __name__ == "__main__":
    run(main)
