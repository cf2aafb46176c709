#!/usr/bin/env python3
"""A local tunnel opened the application's way ("tunnel_open" through the command runner, on a tab
connected with a password) beside `ssh -L`, in one run: 1 GiB (or TUNNEL_BENCH_MIB) in one stream and over
16 connections from a byte source on loopback, each side in turn.

usage: TOLVANE_FIXTURES=$PWD/build/fixtures python3 bench/tunnels/app_path.py RUNNER [rounds]

Prints each side's rate and CPU time per MiB (the whole runner process; the ssh process) and the ratios.
"""

import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import runner  # noqa: E402
from runner import Runner, load_env  # noqa: E402

BLOCK = b"x" * (256 * 1024)


def serve_bytes(listener):
    """Each connection asks for a number of bytes on its first line and gets them."""
    def one(c):
        with c:
            line = b""
            while not line.endswith(b"\n"):
                got = c.recv(1)
                if not got:
                    return
                line += got
            left = int(line)
            while left > 0:
                c.sendall(BLOCK[:min(left, len(BLOCK))])
                left -= min(left, len(BLOCK))

    while True:
        try:
            c, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=one, args=(c,), daemon=True).start()


def pull(port, count, got):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"%d\n" % count)
        total = 0
        while True:
            data = s.recv(256 * 1024)
            if not data:
                break
            total += len(data)
    got.append(total)


def transfer(port, total, streams):
    got = []
    threads = [threading.Thread(target=pull, args=(port, total // streams, got)) for _ in range(streams)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    if sum(got) != total // streams * streams:
        sys.exit(f"short transfer: {sum(got)} bytes")
    return took


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port):
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.025)
    sys.exit(f"nothing listens on {port}")


def main():
    runner_path = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    total = int(os.environ.get("TUNNEL_BENCH_MIB", "1024")) * 1024 * 1024
    mib = total / (1024 * 1024)
    env = load_env()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    source = listener.getsockname()[1]
    threading.Thread(target=serve_bytes, args=(listener,), daemon=True).start()
    results = {(side, streams): ([], []) for side in ("ours", "ssh") for streams in (1, 16)}

    def measure(side, pid, port):
        for streams in (1, 16):
            before = cpu_seconds(pid)
            took = transfer(port, total, streams)
            rates, cpus = results[(side, streams)]
            rates.append(mib / took)
            cpus.append((cpu_seconds(pid) - before) / mib)

    with tempfile.TemporaryDirectory() as data_dir:
        r = Runner(runner_path, data_dir)
        r.ok("vault_create", {"password": "correct horse battery"})
        sid = runner.connect(r, env, env["SSHD_USER"], env["SSHD_PASSWORD"])
        for _ in range(rounds):
            row = r.ok("tunnel_open", {"id": sid, "localPort": 0, "remoteAddress": "127.0.0.1",
                                       "remotePort": source})
            measure("ours", r.process.pid, row["localPort"])
            r.ok("tunnel_close", {"id": sid, "tunnelId": row["id"]})
            port = free_port()
            ssh = subprocess.Popen(
                ["ssh", "-F", "/dev/null", "-N", "-q", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                 "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
                 "-c", "chacha20-poly1305@openssh.com", "-i", env["SSHD_KEY_ED25519"], "-p", env["SSHD_PORT"],
                 "-L", f"{port}:127.0.0.1:{source}", f"{env['SSHD_USER']}@{env['SSHD_HOST']}"])
            try:
                wait_listening(port)
                measure("ssh", ssh.pid, port)
            finally:
                ssh.terminate()
                ssh.wait()
        r.ok("session_close", {"id": sid})
        r.close()
    listener.close()

    print(f"app_path: medians of {rounds} rounds, tunnel_open through the command runner beside ssh -L")
    for streams in (1, 16):
        ours_rate, ours_cpu = (statistics.median(v) for v in results[("ours", streams)])
        ssh_rate, ssh_cpu = (statistics.median(v) for v in results[("ssh", streams)])
        print(f"{int(mib)} MiB, {streams:2d} stream(s): ours {ours_rate:7.1f} MiB/s ssh {ssh_rate:7.1f} MiB/s "
              f"ours/ssh {ours_rate / ssh_rate:.2f}   CPU ms/MiB ours {ours_cpu * 1e3:.2f} "
              f"ssh {ssh_cpu * 1e3:.2f} ssh/ours {ssh_cpu / ours_cpu:.2f}")


if __name__ == "__main__":
    main()
