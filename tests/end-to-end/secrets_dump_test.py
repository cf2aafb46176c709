#!/usr/bin/env python3
"""No secret of an unlocked session outlives "vault_lock" in the process's memory.

The runner signs in to the sync service double (service password, authenticator code), refreshes the
session, asks the fake AI provider a question with a key, and locks the vault. A core dump of the running
process (gcore) must then hold none of: the AI key, the service password, the authenticator code as it
was sent, and every session and refresh token the double issued. Freed memory counts: the dump holds it
as the process left it.

usage: secrets_dump_test.py COMMAND-RUNNER AI-PROVIDER-SCRIPT
Skips (77) without the sync service double ($TOLVANE_FIXTURES/sync-service.env) or without gcore.
"""

import os
import secrets
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "harness", "ai-provider"))
from runner import SKIP, Runner, check, fail, load_sync_env  # noqa: E402
from fake_provider import Provider  # noqa: E402
from fixtures import SyncDouble  # noqa: E402



def dump(pid, directory):
    """The process's memory as gcore writes it (the process keeps running)."""
    prefix = os.path.join(directory, "core")
    done = subprocess.run(["gcore", "-o", prefix, str(pid)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=120)
    path = f"{prefix}.{pid}"
    if done.returncode != 0 or not os.path.exists(path):
        fail(f"gcore failed: {done.stderr.strip()[-500:]}")
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    runner_path, provider_script = sys.argv[1:]
    if not shutil.which("gcore"):
        print("no gcore (gdb): skipped")
        sys.exit(SKIP)
    double = SyncDouble(load_sync_env())
    with open(double.ca_pem_path) as f:
        ca_pem = f.read()

    account = "dump-" + secrets.token_hex(8)
    password = "pw-" + secrets.token_hex(16)
    double.control("/__test/account", {"name": account, "password": password,
                                       "totp": "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"})
    ai_key = "sk-dump-" + secrets.token_hex(24)

    with tempfile.TemporaryDirectory() as directory:
        provider = Provider(directory, provider_script)
        r = Runner(runner_path, os.path.join(directory, "data"))
        try:
            r.ok("vault_create", {"password": "correct horse battery"})
            r.ok("sync_configure", {"configuration": {"server": double.url, "caPem": ca_pem,
                                                      "accountName": account}})
            r.ok("sync_action", {"action": {"kind": "password", "password": password}})
            code = double.control(f"/__test/totp/{account}")["code"]
            r.ok("sync_action", {"action": {"kind": "mfa", "method": "TOTP", "proof": code}})
            r.ok("sync_action", {"action": {"kind": "refresh"}})
            r.ok("ai_configure", {"config": {"provider": "compatible",
                                             "baseUrl": f"http://127.0.0.1:{provider.port}/v1",
                                             "model": "m1", "apiKey": ai_key, "clearKey": False}})
            provider.enqueue({"status": 200, "json": {"choices": [{"message": {"content": "ls -la"}}]}})
            answer = r.ok("ai_ask", {"input": {"question": "list files", "context": "", "mode": "command"}})
            check(answer == "ls -la", f"the provider's answer: {answer}")
            check(provider.requests()[0]["headers"].get("authorization") == "Bearer " + ai_key,
                  "the key reached the provider")
            tokens = double.control(f"/__test/tokens/{account}")["tokens"]
            check(len(tokens) == 4, f"two sessions' worth of tokens issued: {len(tokens)}")
            r.ok("vault_lock")

            memory = dump(r.process.pid, directory)
            wanted = {"AI key": ai_key, "service password": password,
                      "authenticator code": f'"{code}"'}
            wanted.update({f"token {i + 1} of {len(tokens)}": token for i, token in enumerate(tokens)})
            left = [name for name, text in wanted.items() if text.encode() in memory]
            check(not left, "still in memory after the lock: " + ", ".join(left))
        finally:
            provider.stop()
        r.close()
    print("no secret in the dump after the lock")


if __name__ == "__main__":
    main()
