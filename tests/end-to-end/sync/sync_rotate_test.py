#!/usr/bin/env python3
"""Three devices of one sync vault rotate its key and remove a device, through the command runner, against
the sync service double.

usage: sync_rotate_test.py RUNNER

A, B and C join one sync vault. A removes C: the vault moves to key epoch 2 with A and B as recipients; B
follows and reads A's next snapshot; C is told it was excluded and keeps its old key. A cannot remove itself
nor a device that is gone. A rotation whose reply is lost is finished by the next attempt without a second
post, and a removal asked for meanwhile is refused. When A and B rotate at once, B's prepared rotation is
overtaken by A's: B drops it and ends on A's epoch. Skips (77) without the double.
"""

import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from sync_devices import (EXCLUDED, REMOVED, Runner, WEB_HOST, check, first_device, fresh_account, host, join,  # noqa: E402
                          rotate, rotation_posts, run, save_host, sync)

REMOVE_ANOTHER = "Remove a different device from a remaining trusted device"
OVERTAKEN = "Another device rotated keys; retry with the current encryption key"


def main():
    runner = sys.argv[1]
    double, account, password, settings = fresh_account("rotate")

    with tempfile.TemporaryDirectory() as dir_a, tempfile.TemporaryDirectory() as dir_b, \
            tempfile.TemporaryDirectory() as dir_c:
        a, b, c = Runner(runner, dir_a), Runner(runner, dir_b), Runner(runner, dir_c)
        configured = first_device(a, double, settings, account, password)
        id_a, vault_id = configured["deviceId"], configured["vaultId"]
        id_b = join(b, a, double, settings, configured, account, password)
        id_c = join(c, a, double, settings, configured, account, password)

        a.ok("vault_save_host", {"host": WEB_HOST})
        check(sync(a)[0]["revision"] == 1, "A published its host")
        for device in (b, c):
            check(host(sync(device)[1])["label"] == "web", "every device has the host")

        # A removes C: the new key goes to A and B only.
        view = rotate(a, {"kind": "revoke", "device_id": id_c}, 2)
        posted = rotation_posts(double, vault_id)
        check(len(posted) == 1, f"one rotation posted: {posted}")
        body = posted[0]["body"]
        recipients = [g["grant"]["enrollment"]["deviceId"] for g in body["recipients"]]
        check(body["removeDevice"] == id_c and sorted(recipients) == sorted([id_a, id_b]),
              f"C is left out: {body['removeDevice']} {recipients}")
        grant_ids = [g["grant"]["grantId"] for g in body["recipients"]]
        check(grant_ids == sorted(grant_ids), f"recipients in grant-id order: {grant_ids}")

        # B follows to epoch 2 and reads what A encrypts under the new key.
        check(sync(b)[0]["keyEpoch"] == 2, "B moved to epoch 2")
        save_host(a, host(a.ok("vault_snapshot")), label="web-2")
        sync(a)
        view, snapshot = sync(b)
        check(view["keyEpoch"] == 2 and host(snapshot)["label"] == "web-2", f"B read A's snapshot: {view}")

        # C is told, and keeps its old key and revision.
        check(c.action({"kind": "sync"}) == {"err": EXCLUDED}, "C is excluded")
        status = c.ok("sync_status")
        check(status["keyEpoch"] == 1 and status["revision"] == 1, f"C keeps what it had: {status}")
        check(status["stage"] == REMOVED, f"C's stage follows the removal: {status['stage']!r}")

        # Removals A may not make: itself (also spelled in upper case), B in upper case, C again.
        for device_id, sentence in ((id_a, REMOVE_ANOTHER), (id_a.upper(), REMOVE_ANOTHER),
                                    (id_b.upper(), REMOVE_ANOTHER), (id_c, "Device is not active")):
            refused = a.action({"kind": "revoke", "device_id": device_id})
            check(refused == {"err": sentence}, f"removing {device_id}: {refused}")
        check(len(rotation_posts(double, vault_id)) == 1, "no refused removal reached the service")

        # The service applies a rotation and the reply is lost: the next attempt only installs it.
        double.control("/__test/fault", {"path": f"/v1/vaults/{vault_id}/key-rotations", "method": "POST",
                                         "mode": "apply-then-drop"})
        check("err" in a.action({"kind": "rotate"}), "the lost reply fails the rotation")
        check(a.ok("sync_status")["keyEpoch"] == 2, "A waits for the outcome on its old key")
        refused = a.action({"kind": "revoke", "device_id": id_b})
        check(refused == {"err": "Finish the pending key rotation with its original device-removal choice first"},
              f"another removal choice: {refused}")
        rotate(a, {"kind": "rotate"}, 3)
        posted = rotation_posts(double, vault_id)
        check(len(posted) == 2 and posted[1]["body"].get("removeDevice") is None,
              f"the lost rotation was posted once: {len(posted)}")
        check(sync(b)[0]["keyEpoch"] == 3, "B follows to epoch 3")

        # A and B rotate at once. B's inventory check before its post waits until A's rotation is in.
        double.control("/__test/fault", {"path": f"/v1/vaults/{vault_id}/key-rotations", "method": "GET",
                                         "mode": "hold-until-epoch", "epoch": 4, "deviceId": id_b, "skip": 2,
                                         "stallMs": 30000})
        b.send("sync_action", {"action": {"kind": "rotate"}})
        deadline = time.monotonic() + 20
        # The log is the whole service's, which other tests share: only B's held request counts.
        while not any(e.get("fault") == "hold-until-epoch" and e.get("deviceId") == id_b
                      for e in double.control("/__test/log")):
            check(time.monotonic() < deadline, "B's rotation never reached its final check")
            time.sleep(0.05)
        rotate(a, {"kind": "rotate"}, 4)
        reply = json.loads(b.process.stdout.readline())
        check(reply == {"err": OVERTAKEN}, f"B's rotation was overtaken: {reply}")
        status = b.ok("sync_status")
        check(status["keyEpoch"] == 4, f"B is on A's epoch: {status}")
        posted = rotation_posts(double, vault_id)
        check([e["deviceId"] for e in posted] == [id_a, id_a, id_a], f"only A's rotations were posted: {posted}")
        view, snapshot = sync(b)
        check(view["keyEpoch"] == 4 and host(snapshot)["label"] == "web-2", f"B syncs on: {view}")

        for device in (a, b, c):
            device.close()
    print("ok")


if __name__ == "__main__":
    run(main)
