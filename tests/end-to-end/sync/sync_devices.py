"""What the sync tests share: a fresh account at the sync service double, devices signed in, enrolled and
approved, syncing, and rotating keys; each device a command-runner process of its own."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "support"))
from fixtures import SyncDouble  # noqa: E402
from runner import Runner, check, fail, load_sync_env  # noqa: E402

PASSPHRASE = "correct horse battery"
EXCLUDED = "This device was excluded from the new encryption key"
# The stage of a device another device removed.
REMOVED = "Removed from sync by another device; changes made here no longer sync"
# The host the trusted device publishes first.
WEB_HOST = {"id": "", "version": 0, "label": "web", "address": "10.0.0.5", "port": None, "username": "deploy",
            "identityId": None, "groupId": None, "tags": [], "notes": ""}


def sign_in(device, double, account, password):
    check(device.view({"kind": "password", "password": password})["stage"] == "Enter authenticator code",
          "password step")
    code = double.control(f"/__test/totp/{account}")["code"]
    view = device.view({"kind": "mfa", "method": "TOTP", "proof": code})
    check(view["stage"] == "Signed in" and view["signedIn"], f"second factor: {view}")


def new_account(double, env, prefix):
    """A fresh account at the double, which other tests share, and the sync settings that name it."""
    account = prefix + "-" + os.urandom(8).hex()
    password = "pw-" + os.urandom(12).hex()
    double.control("/__test/account", {"name": account, "password": password,
                                       "totp": "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"})
    with open(os.path.join(env["SYNC_SERVICE_CA_DIR"], "ca.pem")) as f:
        settings = {"server": double.url, "caPem": f.read(), "accountName": account}
    return account, password, settings


def fresh_account(prefix):
    """The sync double (the test skips without it) and a fresh account there: the double, the account's
    name and password, and the sync settings that name it."""
    env = load_sync_env()
    double = SyncDouble(env)
    return (double, *new_account(double, env, prefix))


def first_device(device, double, settings, account, password):
    """Creates the vault on `device`, which sets up the sync vault and enrolls as its first trusted device;
    returns its sync configuration."""
    device.ok("vault_create", {"password": PASSPHRASE})
    configured = device.ok("sync_configure", {"configuration": settings})
    sign_in(device, double, account, password)
    check(device.view({"kind": "enroll"})["stage"] == "Ready to sync", "A enrolled")
    return configured


def enrolled_pair(runner, double, dir_a, dir_b, settings, account, password, device_type=Runner):
    """Two devices of one new sync vault: A set it up, B enrolled and A approved it."""
    a, b = device_type(runner, dir_a), device_type(runner, dir_b)
    for device in (a, b):
        device.ok("vault_create", {"password": PASSPHRASE})
    configured = a.ok("sync_configure", {"configuration": settings})
    sign_in(a, double, account, password)
    check(a.view({"kind": "enroll"})["stage"] == "Ready to sync", "A enrolled")
    b.ok("sync_configure", {"configuration": dict(settings, vaultId=configured["vaultId"],
                                                  rootPublicKey=configured["rootPublicKey"])})
    sign_in(b, double, account, password)
    check(b.action({"kind": "enroll"}) == {"err": "Waiting for approval on your trusted device"}, "B waits")
    fingerprint = b.ok("sync_status")["enrollmentFingerprint"]
    listed = a.ok("sync_pending")
    a.view({"kind": "approve", "enrollment_json": json.dumps(listed[0]), "compared_digest": fingerprint})
    check(b.view({"kind": "enroll"})["stage"] == "Ready to sync", "B enrolled")
    return a, b, configured["vaultId"]


def sync(device, expected_stage="Synchronized"):
    reply = device.action({"kind": "sync"})
    if "ok" not in reply:
        fail(f"sync: {reply}")
    view, snapshot = reply["ok"]
    check(view["stage"] == expected_stage, f"stage {view['stage']!r}, expected {expected_stage!r}")
    return view, snapshot


def host(snapshot, label=None):
    hosts = snapshot["hosts"]
    check(len(hosts) == 1, f"one host expected: {hosts}")
    return hosts[0]


def save_host(device, record, **changes):
    edited = dict(record, **changes)
    return host(device.ok("vault_save_host", {"host": edited}))


def join(device, trusted, double, settings, configured, account, password):
    """Configures `device` for the trusted device's vault and has `trusted` approve it."""
    device.ok("vault_create", {"password": PASSPHRASE})
    device.ok("sync_configure", {"configuration": dict(settings, vaultId=configured["vaultId"],
                                                       rootPublicKey=configured["rootPublicKey"])})
    sign_in(device, double, account, password)
    check(device.action({"kind": "enroll"}) == {"err": "Waiting for approval on your trusted device"},
          "the new device waits for approval")
    status = device.ok("sync_status")
    listed = [e for e in trusted.ok("sync_pending") if e["deviceId"] == status["deviceId"]]
    check(len(listed) == 1, f"the trusted device lists the new one: {listed}")
    trusted.view({"kind": "approve", "enrollment_json": json.dumps(listed[0]),
                  "compared_digest": status["enrollmentFingerprint"]})
    check(device.view({"kind": "enroll"})["stage"] == "Ready to sync", "the new device enrolled")
    return status["deviceId"]


def rotation_posts(double, vault_id):
    return [e for e in double.control("/__test/log")
            if e["method"] == "POST" and e["path"] == f"/v1/vaults/{vault_id}/key-rotations"]


def rotate(device, action, epoch):
    view = device.view(action)
    # A removal names the device it removed.
    stage = f"Encryption key rotated; device {action['device_id']} removed" if action["kind"] == "revoke" \
        else "Encryption key rotated"
    check(view["stage"] == stage and view["keyEpoch"] == epoch,
          f"{action['kind']} to epoch {epoch}: {view}")
    return view


def run(main):
    """Runs a test's main; a reply that lacks a key fails the test with its name."""
    try:
        main()
    except KeyError as missing:
        fail(f"missing key {missing}")
