#!/usr/bin/env python3
"""A private key is checked against its passphrase when a host saves it as its identity: the key reader's
own sentence, and nothing stored, for a wrong or missing passphrase or a key of another format; with the
right one the identity is saved and the host connects with it, against the sshd fixture.

usage: identity_keys_test.py RUNNER
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from runner import Runner, check, load_env, wait_connected  # noqa: E402


def host(env, label):
    return {"id": "", "version": 0, "label": label, "address": "127.0.0.1", "port": int(env["SSHD_PORT"]),
            "username": env["SSHD_USER"], "identityId": None, "groupId": None, "tags": [], "notes": ""}


def key_credential(path, passphrase):
    with open(path) as f:
        return {"kind": "privateKey", "secret": f.read(), "passphrase": passphrase}


def main():
    runner_path = sys.argv[1]
    env = load_env()
    with tempfile.TemporaryDirectory() as data_dir:
        r = Runner(runner_path, data_dir)
        r.ok("vault_create", {"password": "correct horse battery"})
        before = r.ok("vault_snapshot")
        locked = env["SSHD_KEY_LOCKED"]
        refusals = [
            ("wrong passphrase", key_credential(locked, "not the passphrase"),
             "Wrong passphrase or unreadable SSH private key"),
            ("missing passphrase", key_credential(locked, ""), "SSH key passphrase required"),
            ("PEM key", key_credential(env["SSHD_KEY_PEM"], ""), "Import an OpenSSH-format private key"),
        ]
        for name, credential, sentence in refusals:
            got = r.err("vault_save_host", {"host": host(env, name), "credential": credential})
            check(got == sentence, f"{name}: {got!r}")
            after = r.ok("vault_snapshot")
            check(after["hosts"] == [] and after["identities"] == [] and after["revision"] == before["revision"],
                  f"{name}: something was saved: {after}")

        saved = r.ok("vault_save_host", {"host": host(env, "locked key"),
                                         "credential": key_credential(locked, env["SSHD_KEY_PASSPHRASE"])})
        check(len(saved["hosts"]) == 1 and len(saved["identities"]) == 1, f"the right passphrase saves: {saved}")
        check(saved["identities"][0]["kind"] == "privateKey", f"{saved['identities']}")
        # An unencrypted key needs no passphrase and ignores one.
        plain = r.ok("vault_save_host", {"host": host(env, "plain key"),
                                         "credential": key_credential(env["SSHD_KEY_ED25519"], "ignored")})
        check(len(plain["identities"]) == 2, f"{plain['identities']}")

        sid = r.ok("session_start", {"hostId": saved["hosts"][0]["id"], "credential": None})
        wait_connected(r, sid)
        r.ok("session_close", {"id": sid})
        r.close()
    print("private keys checked when saved: ok")


if __name__ == "__main__":
    main()
