#!/usr/bin/env python3
"""Two devices join one sync vault through the command runner, against the sync service double.

usage: sync_enroll_test.py RUNNER

Device A creates the sync vault, signs in with password and authenticator code and enrolls (granting
itself); device B joins with A's vault id and authorization key and waits for approval; A lists B's
enrollment, refuses the fingerprint in upper case and approves the exact one; B then reaches "Ready to
sync" with A's key epoch. Lost replies after the double applied a grant are retried with the same ids and
applied once, also when the device was killed while the double held the reply. Each device is its own
runner process with its own data directory. Skips (77) without the double ($TOLVANE_FIXTURES/sync-service.env).
"""

import json
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from sync_devices import Runner, check, fresh_account, sign_in  # noqa: E402

HEX64 = re.compile(r"^[0-9a-f]{64}$")


def main():
    runner = sys.argv[1]
    double, account, password, settings = fresh_account("enroll")

    with tempfile.TemporaryDirectory() as dir_a, tempfile.TemporaryDirectory() as dir_b:
        a = Runner(runner, dir_a)
        b = Runner(runner, dir_b)
        for device in (a, b):
            device.ok("vault_create", {"password": "correct horse battery"})

        # A: a new sync vault, its first device.
        configured = a.ok("sync_configure", {"configuration": settings})
        vault_id, root_key = configured["vaultId"], configured["rootPublicKey"]
        grants = f"/v1/vaults/{vault_id}/device-grants"
        sign_in(a, double, account, password)
        # Its own grant is applied and the reply lost: the next enroll publishes the very same grant.
        double.control("/__test/fault", {"path": grants, "method": "POST", "mode": "apply-then-drop"})
        check("err" in a.action({"kind": "enroll"}), "a lost reply must fail the enroll")
        view = a.view({"kind": "enroll"})
        check(view["stage"] == "Ready to sync", f"A enrolled: {view}")
        check(HEX64.match(view["enrollmentFingerprint"] or ""), "A's fingerprint")
        own = [e["body"]["signedGrant"]["grant"]["grantId"] for e in double.log(grants, "POST")]
        check(len(own) == 2 and own[0] == own[1], f"A's grant posted twice, the same both times: {own}")

        # B joins with A's vault id and authorization key.
        joining = dict(settings, vaultId=vault_id, rootPublicKey=root_key)
        b.ok("sync_configure", {"configuration": joining})
        sign_in(b, double, account, password)
        waiting = b.action({"kind": "enroll"})
        check(waiting == {"err": "Waiting for approval on your trusted device"}, f"B waits: {waiting}")
        status_b = b.ok("sync_status")
        fingerprint = status_b["enrollmentFingerprint"]
        check(HEX64.match(fingerprint or ""), f"B shows its fingerprint: {status_b}")

        # A lists B's enrollment; only the exact fingerprint approves it.
        listed = a.ok("sync_pending")
        check(len(listed) == 1 and listed[0]["deviceId"] == status_b["deviceId"], f"A lists B: {listed}")
        enrollment_json = json.dumps(listed[0])
        refused = a.action({"kind": "approve", "enrollment_json": enrollment_json,
                            "compared_digest": fingerprint.upper()})
        check(refused == {"err": "Compare the exact enrollment fingerprint on the new device"}, f"{refused}")
        oversized = a.action({"kind": "approve", "enrollment_json": enrollment_json + " " * (4097 - len(enrollment_json)),
                              "compared_digest": fingerprint})
        check(oversized == {"err": "Enrollment exceeds limit"}, f"{oversized}")
        check(len(double.log(grants, "POST")) == 2, "a refused approval sent a grant")

        # The approval is applied and its reply lost: the retry finds it on the service, posts nothing more.
        double.control("/__test/fault", {"path": grants, "method": "POST", "mode": "apply-then-drop"})
        approve = {"kind": "approve", "enrollment_json": enrollment_json, "compared_digest": fingerprint}
        check("err" in a.action(approve), "a lost reply must fail the approval")
        a.view(approve)
        posted = double.log(grants, "POST")
        check(len(posted) == 3, f"the approval was posted once: {len(posted)} grant posts")
        check(a.ok("sync_pending") == [], "B is no longer pending")

        # B picks up its grant.
        view = b.view({"kind": "enroll"})
        check(view["stage"] == "Ready to sync" and view["keyEpoch"] == 1, f"B ready: {view}")
        check(view["enrollmentFingerprint"] == fingerprint, "B keeps showing its fingerprint")

        # C creates a vault of its own and is killed while the double holds its reply after applying its
        # self-grant; after a restart the enroll publishes the same grant again and finishes.
        with tempfile.TemporaryDirectory() as dir_c:
            c = Runner(runner, dir_c)
            c.ok("vault_create", {"password": "correct horse battery"})
            vault_c = c.ok("sync_configure", {"configuration": settings})["vaultId"]
            grants_c = f"/v1/vaults/{vault_c}/device-grants"
            sign_in(c, double, account, password)
            double.control("/__test/fault", {"path": grants_c, "method": "POST", "mode": "apply-then-stall",
                                             "stallMs": 20000})
            c.send("sync_action", {"action": {"kind": "enroll"}})
            deadline = time.monotonic() + 20
            while not [e for e in double.log(grants_c, "POST") if "status" in e]:
                check(time.monotonic() < deadline, "C's grant never reached the double")
                time.sleep(0.05)
            c.kill()
            c = Runner(runner, dir_c)
            c.ok("vault_unlock", {"secret": "correct horse battery", "recovery": False})
            view = c.view({"kind": "enroll"})
            check(view["stage"] == "Ready to sync", f"C finished after the restart: {view}")
            ids = [e["body"]["signedGrant"]["grant"]["grantId"] for e in double.log(grants_c, "POST")]
            check(len(ids) == 2 and ids[0] == ids[1], f"C posted the same grant twice: {ids}")
            c.close()

        # Both runners end cleanly (a sanitizer build turns its reports into a failed exit).
        for device in (a, b):
            device.close()
    print("ok")


if __name__ == "__main__":
    main()
