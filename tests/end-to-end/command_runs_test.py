#!/usr/bin/env python3
"""The user's own command runs through the command runner against the sshd fixture, as the interface
drives them: a run and its saved result, the two-operation limit, cancelling, output caps in memory and
in the saved history across a lock, the history's clearing, and the command rules.

usage: command_runs_test.py RUNNER
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from runner import Runner, check, fail, load_env, wait_connected  # noqa: E402

PASSPHRASE = "correct horse battery"
ACCESS_ENDED = "Access ended. Remote completion is unknown; inspect before retrying."
BUSY = "Two operations are running; wait before running another command"
INVALID = "Invalid command or timeout"


def wait_job(r, job_id, timeout=30):
    """The job's record once it has left "running"."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        record = r.ok("agent_job", {"id": job_id})
        if record["state"] != "running":
            return record
        time.sleep(0.05)
    fail(f"job {job_id} still running after {timeout} s")


def run(r, sid, command, timeout=10):
    return r.ok("command_run", {"sessionId": sid, "command": command, "timeoutSeconds": timeout})


def connect_saved_host(r, env):
    host = {"id": "", "version": 0, "label": "fixture", "address": "127.0.0.1", "port": int(env["SSHD_PORT"]),
            "username": env["SSHD_USER"], "identityId": None, "groupId": None, "tags": [], "notes": ""}
    credential = {"kind": "password", "secret": env["SSHD_PASSWORD"], "passphrase": ""}
    snapshot = r.ok("vault_save_host", {"host": host, "credential": credential})
    host_id = snapshot["hosts"][0]["id"]
    sid = r.ok("session_start", {"hostId": host_id})
    wait_connected(r, sid)
    return host_id, sid


def first_run_and_its_result(r, env, host_id, sid):
    command = "printf 'out\\n'; printf 'err\\n' >&2; exit 3"
    record = run(r, sid, command)
    expected = {"hostId": host_id, "hostLabel": "fixture", "address": f"127.0.0.1:{env['SSHD_PORT']}",
                "action": {"kind": "execute", "sessionId": sid, "command": command, "timeoutSeconds": 10},
                "state": "running", "result": None, "sessionId": None, "error": None, "historical": False,
                "origin": "user"}
    for key, value in expected.items():
        check(record[key] == value, f"command_run {key}: {record[key]!r}, expected {value!r}")
    check(list(record) == ["id", "hostId", "hostLabel", "address", "action", "state", "createdAt", "result",
                           "sessionId", "error", "historical", "origin"], f"record keys {list(record)}")
    done = wait_job(r, record["id"])
    check(done["state"] == "completed", f"first run ended {done['state']}: {done}")
    check(done["result"] == {"state": "completed", "stdout": "out\n", "stderr": "err\n", "exitStatus": 3,
                             "truncated": False}, f"first run result {done['result']}")
    status = r.ok("agent_status")
    listed = [j for j in status["jobs"] if j["id"] == record["id"]]
    check(len(listed) == 1, f"agent_status lists the run {len(listed)} times")
    check(listed[0]["result"]["stdout"] == "" and listed[0]["result"]["stderr"] == "" and
          listed[0]["result"]["exitStatus"] == 3, f"agent_status carries output: {listed[0]['result']}")
    check(r.ok("command_cancel", {"id": record["id"]}) is None, "cancel of a finished run")
    check(wait_job(r, record["id"]) == done, "cancel of a finished run changed it")
    return record["id"]


def export_answers(out):
    """The save dialog's scripted answers, in the order export_a_result uses them."""
    os.symlink(os.path.join(out, "elsewhere.txt"), os.path.join(out, "link.txt"))
    answers = [os.path.join(out, "out.TXT"), os.path.join(out, "link.txt"), os.path.join(out, "out.text")]
    return [arg for answer in answers for arg in ("--dialog-answer", answer)] + ["--dialog-cancel"]


def export_a_result(r, out, job_id):
    # An unknown job fails before any dialog opens, so it uses none of the answers.
    check(r.err("agent_export_result", {"id": "0" * 32}) == "Request not found", "export of an unknown id")
    path = os.path.join(out, "out.TXT")
    check(r.ok("agent_export_result", {"id": job_id}) == path, "export reply")
    job = r.ok("agent_job", {"id": job_id})
    expected = "".join(item + "\n" for item in [
        "SSH command result", "Host: fixture", "Address: " + job["address"],
        f"Requested at (Unix seconds, UTC): {job['createdAt']}", "State: completed", "Exit status: 3",
        "Output truncated: false", "", "Command:", job["action"]["command"], "", "Standard output:", "out\n",
        "", "Standard error:", "err\n"])
    with open(path, encoding="utf-8") as f:
        check(f.read() == expected, "exported report differs")
    check(os.stat(path).st_mode & 0o777 == 0o600, f"export mode {oct(os.stat(path).st_mode & 0o777)}")
    check(r.err("agent_export_result", {"id": job_id}) == "Choose a regular file, not a link or folder",
          "export onto a link")
    check(not os.path.exists(os.path.join(out, "elsewhere.txt")), "export followed the link")
    check(r.err("agent_export_result", {"id": job_id}) == "Choose a local .txt file for the result",
          "export to a .text file")
    check(r.ok("agent_export_result", {"id": job_id}) is None, "export with a cancelled dialog")
    check(sorted(os.listdir(out)) == ["link.txt", "out.TXT"], f"export left {sorted(os.listdir(out))}")


def two_operations_at_most(r, sid):
    first = run(r, sid, "sleep 5")
    second = run(r, sid, "sleep 5")
    check(r.err("command_run", {"sessionId": sid, "command": "true", "timeoutSeconds": 5}) == BUSY,
          "a third run was not refused")
    check(r.ok("command_cancel", {"id": first["id"]}) is None, "cancel of a running run")
    cancelled = wait_job(r, first["id"], timeout=10)
    check(cancelled["state"] == "unknown" and cancelled["error"] == ACCESS_ENDED,
          f"cancelled run ended {cancelled['state']} / {cancelled['error']}")
    check(cancelled["result"] is not None and cancelled["result"]["state"] == "unknown",
          f"cancelled run keeps its partial result: {cancelled['result']}")
    # The cancelled run's permit is back: one more fits beside the second.
    third = run(r, sid, "true")
    check(wait_job(r, third["id"])["state"] == "completed", "run after a cancel")
    r.ok("command_cancel", {"id": second["id"]})
    wait_job(r, second["id"], timeout=10)


def output_caps_across_a_lock(r, sid):
    record = run(r, sid, "head -c 300000 /dev/zero | tr '\\0' a", timeout=30)
    done = wait_job(r, record["id"])
    check(done["state"] == "unknown" and done["error"] is None, f"large output ended {done['state']}: "
          f"{done['error']}")
    check(done["result"]["truncated"] and len(done["result"]["stdout"]) == 262144,
          f"large output in memory: {len(done['result']['stdout'])} bytes, truncated {done['result']['truncated']}")
    r.ok("vault_lock")
    check(r.err("command_cancel", {"id": record["id"]}) == "Vault is locked", "cancel while locked")
    check(r.err("agent_job", {"id": record["id"]}) == "Vault is locked", "agent_job while locked")
    r.ok("vault_unlock", {"secret": PASSPHRASE, "recovery": False})
    saved = r.ok("agent_job", {"id": record["id"]})
    check(saved["historical"] and saved["state"] == "unknown", f"saved record {saved['state']}")
    check(len(saved["result"]["stdout"]) == 65536 and saved["result"]["truncated"],
          f"saved output {len(saved['result']['stdout'])} bytes")
    check(r.err("command_cancel", {"id": record["id"]}) == "Command not found", "cancel after unlock")


def a_lock_while_running(r, sid):
    """A run cut off by a lock reads back as unknown with its own sentence."""
    record = run(r, sid, "sleep 3")
    r.ok("vault_lock")
    r.ok("vault_unlock", {"secret": PASSPHRASE, "recovery": False})
    saved = r.ok("agent_job", {"id": record["id"]})
    check(saved["historical"] and saved["state"] == "unknown" and saved["error"] ==
          "Access ended before a result was saved. Remote completion is unknown; inspect before retrying.",
          f"run cut by a lock: {saved}")
    # Its task ends by itself and gives its permit back: two runs fit again.
    deadline = time.time() + 15
    while time.time() < deadline:
        reply = r.call("command_run", {"sessionId": sid, "command": "sleep 1", "timeoutSeconds": 5})
        if "ok" in reply:
            second = run(r, sid, "true")
            wait_job(r, reply["ok"]["id"])
            wait_job(r, second["id"])
            return
        check(reply.get("err") == BUSY, f"run after a lock: {reply}")
        time.sleep(0.2)
    fail("the permits of a run cut by a lock never came back")


def clearing_keeps_the_running_one(r, sid, old_id):
    running = run(r, sid, "sleep 2")
    check(r.ok("agent_clear_history") is None, "agent_clear_history")
    jobs = r.ok("agent_status")["jobs"]
    check([j["id"] for j in jobs] == [running["id"]], f"after clearing: {[j['id'] for j in jobs]}")
    check(r.err("agent_job", {"id": old_id}) == "Request not found", "a cleared run is still found")
    check(wait_job(r, running["id"])["state"] == "completed", "the run kept through clearing")


def command_rules(r, sid):
    refused = ["true\r", "printf '\x1b[2J'", "true\u0085", "   \n  ", "", "a" * 8193]
    for command in refused:
        check(r.err("command_run", {"sessionId": sid, "command": command, "timeoutSeconds": 5}) == INVALID,
              f"command {command[:20]!r} not refused")
    for timeout in (0, 121):
        check(r.err("command_run", {"sessionId": sid, "command": "true", "timeoutSeconds": timeout}) == INVALID,
              f"timeout {timeout} not refused")
    check("invalid args `timeoutSeconds`" in r.err("command_run", {"sessionId": sid, "command": "true",
                                                                   "timeoutSeconds": 1.5}), "fractional")
    accepted = [("true" + " " * 8188, 5), ("\ttrue\n\ttrue\n", 5), ("echo é", 1), ("true", 120)]
    for command, timeout in accepted:
        record = run(r, sid, command, timeout)
        check(wait_job(r, record["id"])["state"] == "completed", f"command {command[:20]!r} did not run")
    check(r.err("command_run", {"sessionId": "0" * 32, "command": "true", "timeoutSeconds": 5}) ==
          "Choose a connected session", "unknown session")
    check(r.err("command_cancel", {"id": "0" * 32}) == "Command not found", "cancel of an unknown id")


def main():
    runner = sys.argv[1]
    env = load_env()
    with tempfile.TemporaryDirectory() as data, tempfile.TemporaryDirectory() as out:
        r = Runner(runner, data, export_answers(out))
        r.ok("vault_create", {"password": PASSPHRASE})
        host_id, sid = connect_saved_host(r, env)
        first_id = first_run_and_its_result(r, env, host_id, sid)
        export_a_result(r, out, first_id)
        two_operations_at_most(r, sid)
        output_caps_across_a_lock(r, sid)
        a_lock_while_running(r, sid)
        clearing_keeps_the_running_one(r, sid, first_id)
        command_rules(r, sid)
        r.ok("session_close", {"id": sid})
        r.close()
    print("command runs: ok")


if __name__ == "__main__":
    main()
