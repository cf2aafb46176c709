""""Your sync service" in the real application under Xvfb, driven through WebKitWebDriver, against the sync
service double: the application (device A) connects a new sync vault through the form, signs in with the
double's authenticator code, enrolls, and approves a second device (a command runner, device B) by its typed
fingerprint; both sync a host; then both change its label, A sees the conflict with both summaries and keeps
the remote version, and after the next sync both devices hold it. A then rotates the key, picks up B's edit
by automatic sync while the screen is open, removes B (which can no longer sync), pauses while signed out,
and locks from the screen, which drops a typed but unsent password.

Usage: sync_acceptance.py TOLVANE_SSH_BINARY COMMAND_RUNNER SCREENSHOT_DIR

Needs TOLVANE_FIXTURES with a running sync service double (tests/harness/sync-service/start.sh); exits 77
(skipped) without it.
"""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "tests", "end-to-end", "sync"))
from app_session import PASSPHRASE, TOPMOST_DIALOG, AppSession, main, read_fixture  # noqa: E402
from fixtures import SyncDouble  # noqa: E402
from runner import Runner  # noqa: E402
from sync_devices import sign_in  # noqa: E402

# The sync service double (tests/harness/sync-service/start.sh).
ENV = read_fixture("sync-service.env")
TOTP_SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
INTRO = ("Your server stores encrypted data. Device passwords and SSH keys stay on their device unless you "
         "explicitly share a credential.")


class SyncAcceptance(AppSession):
    """One application run and one runner device with fresh data; the steps build on each other in order."""

    SHOT_PREFIX = "sync-"
    FIELD_SCOPE = TOPMOST_DIALOG
    BUTTON_PREFIX_MATCH = False
    BUTTON_WITHIN = "//dialog[@open]"
    PRESS_CENTRED = True
    # Set by main() from the command line.
    RUNNER = None

    @classmethod
    def setUpClass(cls):
        cls.double = SyncDouble(ENV)
        cls.account = "screen-" + os.urandom(6).hex()
        cls.password = "pw-" + os.urandom(12).hex()
        cls.double.control("/__test/account", {"name": cls.account, "password": cls.password, "totp": TOTP_SECRET})
        with open(os.path.join(ENV["SYNC_SERVICE_CA_DIR"], "ca.pem")) as f:
            cls.ca_pem = f.read()
        cls.start_app("tolvane-sync-e2e-")
        cls.runner_dir = tempfile.mkdtemp(prefix="tolvane-sync-e2e-runner-")
        cls.b = Runner(cls.RUNNER, cls.runner_dir)
        cls.b.ok("vault_create", {"password": PASSPHRASE})

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.b.close()
        shutil.rmtree(cls.runner_dir, ignore_errors=True)

    # Helpers ------------------------------------------------------------------------------------
    def open_disclosure(self, summary):
        self.d.wait_for(lambda: self.d.execute(
            """
            const d = [...document.querySelectorAll('dialog[open] details')]
              .find((e) => e.querySelector('summary').textContent === arguments[0]);
            if (d && !d.open) d.querySelector('summary').click();
            return !!d && d.open;
            """, summary), f"disclosure {summary!r} open")

    def idle(self):
        """The screen finished its action: the footer no longer says it is working."""
        self.d.wait_for(lambda: "Working…" not in self.dialog_text(), "the action to finish")

    def stage(self, expected, timeout=60):
        self.d.wait_for(lambda: self.d.execute(
            "return document.querySelector('dialog[open] .sync-stage')?.textContent") == expected,
            f"stage {expected!r}", timeout)
        self.idle()

    def status(self):
        kind, view = self.d.invoke("sync_status")
        self.assertEqual(kind, "ok", view)
        return view

    def app_host(self):
        kind, snapshot = self.d.invoke("vault_snapshot")
        self.assertEqual(kind, "ok", snapshot)
        self.assertEqual(len(snapshot["hosts"]), 1, snapshot)
        return snapshot["hosts"][0]

    def runner_host(self):
        hosts = self.b.ok("vault_snapshot")["hosts"]
        self.assertEqual(len(hosts), 1, hosts)
        return hosts[0]

    def runner_sync(self, expected="Synchronized"):
        reply = self.b.action({"kind": "sync"})
        self.assertIn("ok", reply, reply)
        self.assertEqual(reply["ok"][0]["stage"], expected, reply)

    def grant_posts(self):
        # Only this vault's: other suites use the same double at the same time.
        path = f"/{self.status()['vaultId']}/device-grants"
        return [e for e in self.double.control("/__test/log")
                if e["method"] == "POST" and e["path"].endswith(path)]

    # Steps --------------------------------------------------------------------------------------
    def test_01_create_vault(self):
        self.create_vault()

    def open_screen(self):
        # The entry sits in the collapsed "Tools & integrations" disclosure; it is clicked as the page would.
        self.d.wait_for(lambda: self.d.execute(
            "const b = document.querySelector(\"button.sidebar-item[title='Your sync service']\");"
            " if (b) b.click(); return !!b;"), "the sync entry")
        self.wait_dialog_text(INTRO)

    def test_02_open_the_screen(self):
        self.open_screen()
        self.field("Service address")
        self.assertIn("Manual sync is selected.", self.dialog_text())

    def test_03_the_form_refuses_what_its_fields_refuse(self):
        self.fill("Service address", self.double.url)
        self.fill("Service account", "ab")
        self.press("Save service")
        time.sleep(0.5)
        self.assertFalse(self.status()["configured"], "a two-character account reached the core")
        self.d.click(self.field("Join an existing vault"))
        self.fill("Service account", self.account)
        self.fill("Vault ID from your trusted device", "ABCDEF" * 5 + "AB")
        self.fill("Authorization key from your trusted device", "0" * 64)
        self.press("Save service")
        time.sleep(0.5)
        self.assertFalse(self.status()["configured"], "an upper-case vault id reached the core")
        self.d.click(self.field("Join an existing vault"))

    def test_04_configure_a_new_sync_vault(self):
        self.open_disclosure("Private certificate authority")
        # Line breaks are typed as the Enter key, as a person pasting line by line would.
        self.fill("Trusted CA certificate (PEM)", self.ca_pem.replace("\n", "\ue007"))
        self.assertEqual(self.value("Trusted CA certificate (PEM)"), self.ca_pem)
        self.press("Save service")
        self.stage("Sign in")
        self.wait_dialog_text(f"Saved revision 0 · Encryption key 1 · {self.account}")
        self.wait_dialog_text(self.double.url)
        view = self.status()
        self.assertTrue(view["configured"] and view["vaultId"] and view["rootPublicKey"], view)
        self.assertIsNone(view["enrollmentFingerprint"])

    def test_05_a_wrong_code_still_clears_what_was_typed(self):
        self.fill("Service password", self.password)
        self.press("Continue sign-in / reauthenticate")
        self.stage("Enter authenticator code")
        self.assertEqual(self.value("Service password"), "", "the password outlived its attempt")
        good = self.double.control(f"/__test/totp/{self.account}")["code"]
        wrong = f"{(int(good) + 500000) % 1000000:06d}"
        self.fill("Verification code", wrong)
        self.press("Verify")
        self.d.wait_for(self.error_line, "the refusal")
        self.idle()
        self.assertEqual(self.value("Verification code"), "", "a refused code stayed in the field")
        self.assertEqual(self.status()["stage"], "Enter authenticator code")
        self.shot("01-refused-code")

    def test_06_sign_in_and_enroll(self):
        self.assertEqual(self.value("Verification method"), "TOTP")
        self.fill("Verification code", self.double.control(f"/__test/totp/{self.account}")["code"])
        self.press("Verify")
        self.stage("Signed in")
        self.assertEqual(self.error_line(), "", "the earlier refusal is still shown")
        self.press("Set up / check device approval")
        self.stage("Ready to sync")
        self.assertTrue(self.status()["signedIn"])

    def test_07_approve_the_runner_device(self):
        self.open_disclosure("Pair another device")
        vault_id, root_key = self.value("Vault ID"), self.value("Vault authorization key")
        view = self.status()
        self.assertEqual((vault_id, root_key, self.value("This device ID")),
                         (view["vaultId"], view["rootPublicKey"], view["deviceId"]))
        self.b.ok("sync_configure", {"configuration": {"server": self.double.url, "caPem": self.ca_pem,
                                                       "accountName": self.account, "vaultId": vault_id,
                                                       "rootPublicKey": root_key}})
        sign_in(self.b, self.double, self.account, self.password)
        self.assertEqual(self.b.action({"kind": "enroll"}), {"err": "Waiting for approval on your trusted device"})
        runner_view = self.b.ok("sync_status")
        fingerprint = runner_view["enrollmentFingerprint"]

        self.press("Load approval requests")
        self.wait_dialog_text(f"Device {runner_view['deviceId']}")
        self.wait_dialog_text("Expires ")
        self.shot("02-approval-request", reveal="dialog[open] .sync-request")
        # The field's pattern keeps an upper-case fingerprint from reaching the core.
        grants_before = len(self.grant_posts())
        self.fill("Fingerprint shown on that device", fingerprint.upper())
        self.press("Approve compared device")
        time.sleep(0.5)
        self.assertIn(f"Device {runner_view['deviceId']}", self.dialog_text())
        self.assertEqual(len(self.grant_posts()), grants_before, "an upper-case fingerprint reached the service")
        self.fill("Fingerprint shown on that device", fingerprint)
        self.press("Approve compared device")
        self.d.wait_for(lambda: f"Device {runner_view['deviceId']}" not in self.dialog_text(), "the request to go")
        self.idle()
        self.assertEqual(self.b.view({"kind": "enroll"})["stage"], "Ready to sync")

    def test_08_sync_a_host_to_the_runner(self):
        kind, added = self.d.invoke("vault_save_host", {"host": {
            "id": "", "version": 0, "label": "web", "address": "192.0.2.10", "port": None, "username": "deploy",
            "identityId": None, "groupId": None, "tags": [], "notes": ""}})
        self.assertEqual(kind, "ok", added)
        self.press("Sync now")
        self.stage("Synchronized")
        self.wait_dialog_text(f"Saved revision 1 · Encryption key 1 · {self.account}")
        self.runner_sync()
        self.assertEqual(self.runner_host()["label"], "web")
        self.shot("03-synchronized", reveal="dialog[open] .sync-header")

    def test_09_a_label_conflict_shows_both_sides(self):
        host = self.app_host()
        kind, reply = self.d.invoke("vault_save_host", {"host": dict(host, label="web-a")})
        self.assertEqual(kind, "ok", reply)
        self.b.ok("vault_save_host", {"host": dict(self.runner_host(), label="web-b")})
        self.runner_sync()
        self.press("Sync now")
        self.stage("Conflict needs review")
        self.wait_dialog_text("Sync conflicts")
        self.wait_dialog_text("Choose the changes to keep")
        text = self.dialog_text()
        self.assertIn("hosts: web-a", text)
        self.assertIn("This device:\nlabel: web-a", text.replace("\t", "\n"))
        self.assertIn("Remote:\nlabel: web-b", text.replace("\t", "\n"))
        self.button("Keep this device’s changes")
        self.button("Keep remote changes")
        self.shot("04-conflict", reveal="dialog[open] .sync-conflicts")

    def error_line(self):
        return self.d.execute("return document.querySelector('dialog[open] p.error')?.textContent ?? ''")

    def test_10_keep_the_remote_label(self):
        self.press("Keep remote changes")
        self.stage("Resolved; sync to publish")
        self.assertNotIn("Sync conflicts", self.dialog_text())
        self.assertEqual(self.app_host()["label"], "web-b")
        self.shot("05-resolved", reveal="dialog[open] .sync-header")
        self.press("Sync now")
        self.stage("Synchronized")
        self.runner_sync()
        self.assertEqual(self.runner_host()["label"], "web-b")

    def test_11_rotate_the_key(self):
        self.open_disclosure("Rotate encryption key")
        self.press("Rotate sync encryption key")
        self.stage("Encryption key rotated")
        self.wait_dialog_text("· Encryption key 2 ·")
        self.runner_sync()
        self.assertEqual(self.b.ok("sync_status")["keyEpoch"], 2)

    def test_12_automatic_sync_shows_remote_edits(self):
        self.d.click(self.field("Sync automatically while this app is open and active"))
        self.d.wait_for(lambda: "Automatic sync is enabled for this device." in self.dialog_text(), "automatic")
        self.idle()
        self.assertTrue(self.status()["automatic"])
        self.b.ok("vault_save_host", {"host": dict(self.runner_host(), notes="edited on the runner")})
        self.runner_sync()
        published = self.b.ok("sync_status")["revision"]
        # Nothing is pressed: the automatic run's "sync-updated" brings the new revision to the open screen.
        self.d.wait_for(lambda: f"Saved revision {published} ·" in self.dialog_text(),
                        f"revision {published} on the screen", timeout=90)
        self.assertEqual(self.app_host()["notes"], "edited on the runner")
        self.d.click(self.field("Sync automatically while this app is open and active"))
        self.d.wait_for(lambda: "Manual sync is selected." in self.dialog_text(), "manual sync")
        self.idle()

    def test_13_remove_the_runner(self):
        runner_id = self.b.ok("sync_status")["deviceId"]
        self.open_disclosure("Remove a device")
        self.fill("Device ID to revoke", runner_id)
        self.press("Remove device and rotate encryption key")
        self.stage(f"Encryption key rotated; device {runner_id} removed")
        self.wait_dialog_text("· Encryption key 3 ·")
        self.assertEqual(self.error_line(), "")
        self.shot("06-device-removed", reveal="dialog[open] .sync-header")
        refused = self.b.action({"kind": "sync"})
        self.assertIn("err", refused, "the removed device still syncs")
        self.assertEqual(self.b.ok("sync_status")["stage"],
                         "Removed from sync by another device; changes made here no longer sync")

    def test_14_pause_while_signed_out(self):
        self.press("Sign out of service")
        self.stage("Sign in")
        self.assertFalse(self.d.enabled(self.button("Sync now")), "Sync now while signed out")
        self.press("Pause sync")
        self.stage("Paused")
        self.assertTrue(self.status()["paused"])
        self.press("Resume sync")
        self.stage("Ready to sync")
        self.assertFalse(self.status()["signedIn"])

    def test_15_lock_from_the_screen_drops_what_was_typed(self):
        self.fill("Service password", self.password)
        self.press("Lock vault")
        self.d.wait_for(lambda: "Welcome back" in self.body_text(), "the gateway")
        self.assertFalse(self.d.execute("return !!document.querySelector('dialog[open]')"), "a dialog outlived the lock")
        self.assertEqual(self.d.invoke("sync_status"), ["err", "Vault is locked"])
        self.fill("Vault passphrase", PASSPHRASE)
        self.press("Unlock vault", within="")
        self.open_screen()
        self.stage("Ready to sync")
        self.assertEqual(self.value("Service password"), "", "the typed password outlived the lock")

if __name__ == "__main__":
    sys.exit(main(SyncAcceptance, None if ENV else "no sync service double at $TOLVANE_FIXTURES/sync-service.env",
                  arguments=("RUNNER",)))
