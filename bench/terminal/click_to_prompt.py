"""From a click on a saved host to its shell's first prompt in the real application, beside OpenSSH's client
(`ssh -tt`) from its start to the same prompt, against the loopback sshd fixture with the same kind of
credential (the fixture's ed25519 key) and an already trusted host key, in one run. `--hosts N` saves N hosts
in all: the one clicked first, then N - 1 more (imported from an OpenSSH configuration in one call), so the
sidebar lists as many.

Usage (inside an X server, e.g. xvfb-run -a -s "-screen 0 1600x1000x24"):
    click_to_prompt.py TOLVANE_SSH_BINARY [--tries 5] [--hosts 1] [--without-files-panel]
TOLVANE_FIXTURES must name the folder holding sshd.env (tests/harness/sshd/start.sh writes it).

The application is a test build (--automation) driven through WebKitWebDriver. Its times are taken inside
the page, from the click to the moment the prompt is in the terminal's rows, with the steps between (the
tab shown, the row first seen connected, the terminal on screen). The tries of both sides alternate, so
their medians see the same load.
"""

import argparse
import os
import pty
import re
import select
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from app_driver import BenchApp  # noqa: E402
from bench_fixture import sshd_settings  # noqa: E402

PROMPT = re.compile(rb"[$#] $")

# Clicks the host row and answers when the new tab's terminal shows a prompt, noting on the way when the
# tab appeared (its session id is back), when its status dot first read connected (the row seen
# connected), when the terminal's grid was on screen, when its first output and when the prompt was in
# its rows.
CLICK_TO_PROMPT = """
const done = arguments[0];
const t = window.__clickBench = {};
const prompt = (rows) => /[$#]\\s*$/.test(rows.innerText.replace(/\\u00a0/g, ' '));
const check = () => {
  const now = performance.now();
  if (!t.tab && document.querySelector('.session-tab')) t.tab = now;
  if (!t.connected && document.querySelector('.session-tab .status-dot.is-connected')) t.connected = now;
  if (!t.pane && document.querySelector('.pane')) t.pane = now;
  const rows = document.querySelector('.pane:not([hidden]) .xterm-rows');
  if (!t.terminal && rows) t.terminal = now;
  if (!t.output && rows && rows.innerText.trim()) t.output = now;
  if (rows && prompt(rows)) { observer.disconnect(); t.prompt = now; done(t); }
};
const observer = new MutationObserver(check);
observer.observe(document.body, {childList: true, subtree: true, characterData: true, attributes: true});
t.start = performance.now();
document.querySelector('.host-row__open').click();
"""


def ssh_to_prompt(sshd):
    """Seconds from starting `ssh -tt` to its shell's prompt on the pseudo-terminal."""
    command = ["ssh", "-tt", "-p", sshd["SSHD_PORT"], "-i", sshd["SSHD_KEY_ED25519"],
               "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", f"{sshd['SSHD_USER']}@{sshd['SSHD_HOST']}"]
    start = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    seen = b""
    try:
        while not PROMPT.search(seen):
            if time.monotonic() - start > 30:
                raise RuntimeError(f"ssh -tt showed no prompt: {seen[-200:]!r}")
            ready, _, _ = select.select([fd], [], [], 1)
            if ready:
                seen += os.read(fd, 65536)
        return time.monotonic() - start
    finally:
        os.write(fd, b"exit\n")
        os.close(fd)
        os.waitpid(pid, 0)


class App(BenchApp):
    """The application with a fresh data folder and one saved host signing in with the fixture's key."""

    def __init__(self, binary, sshd):
        super().__init__(binary, sshd, "tolvane-click-bench-")

    def create_vault_and_host(self):
        self.create_vault()
        with open(self.sshd["SSHD_KEY_ED25519"]) as f:
            key = f.read()
        host = {"id": "", "version": 0, "label": "Bench shell", "address": self.sshd["SSHD_HOST"],
                "port": int(self.sshd["SSHD_PORT"]), "username": self.sshd["SSHD_USER"], "identityId": None,
                "groupId": None, "tags": [], "notes": ""}
        credential = {"kind": "privateKey", "secret": key, "passphrase": ""}
        assert self.d.invoke("vault_save_host", {"host": host, "credential": credential})[0] == "ok"
        assert self.d.invoke("shell:test_emit", {"event": "sync-updated"})[0] == "ok"
        self.wait(lambda: self.d.execute("return !!document.querySelector('.host-row__open')"), "the host row")

    def save_more_hosts(self, count):
        """`count` more saved hosts after the first one, which stays the first row; imported 200 at a time
        (an OpenSSH configuration brings at most 256 aliases)."""
        for chunk in range(0, count, 200):
            config = "".join(f"Host more-{n:04d}\n  HostName 10.9.{n // 250}.{n % 250}\n  User ops\n"
                             for n in range(chunk, min(count, chunk + 200)))
            status, preview = self.d.invoke("vault_preview_import", {"source": config, "format": "openssh"})
            assert status == "ok", preview
            selected = [n for n, entry in enumerate(preview["entries"]) if not entry["blocked"]]
            assert len(selected) == len(preview["entries"]), f"{len(selected)} hosts may be imported"
            status, reply = self.d.invoke("vault_import_hosts", {"source": config, "format": "openssh",
                                                                 "selected": selected, "revision": preview["revision"]})
            assert status == "ok", reply
        if count <= 0:
            return
        assert self.d.invoke("shell:test_emit", {"event": "sync-updated"})[0] == "ok"
        self.wait(lambda: self.d.execute("return document.querySelector('.sidebar-item__count')?.textContent") == str(count + 1),
                  "the imported hosts")
        first = self.d.execute("return document.querySelector('.host-row__label').textContent")
        assert first == "Bench shell", f"the first row is {first!r}"

    def trust_once(self):
        """The first connection's key review, so that the measured ones ask nothing."""
        self.d.execute("document.querySelector('.host-row__open').click()")
        self.wait(lambda: "Verify this server" in self.text(), "the host key")
        self.press("Trust & connect")
        self.wait(lambda: self.d.execute("return !!document.querySelector('.tv-terminal .xterm')"), "the terminal")
        self.close_tabs()

    def hide_files_panel(self):
        """Turns the side panel off for the tabs that follow (the workspace keeps the choice), so that a
        new session opens no SFTP subsystem while its shell starts."""
        self.d.execute("document.querySelector('.host-row__open').click()")
        files = "//button[@aria-pressed='true' and normalize-space(.)='Files']"
        self.d.click(self.wait(lambda: self.d.xpath_all(files), "the files panel's button")[0])
        self.wait(lambda: not self.d.execute("return document.querySelector('.files-panel')"), "no files panel")
        self.close_tabs()

    def close_tabs(self):
        for view in self.d.invoke("session_views")[1]:
            self.d.invoke("session_close", {"id": view["id"]})
        self.wait(lambda: not self.d.execute("return document.querySelector('.tv-terminal')"), "no terminal left")

    def click_to_prompt(self):
        """Seconds from the click to the prompt, and the steps between in seconds after the click."""
        self.d.cmd("POST", "/timeouts", {"script": 60000})
        t = self.d.execute_async(CLICK_TO_PROMPT)
        steps = {name: (t[key] - t["start"]) / 1000 if key in t else None for name, key in
                 (("tab shown (session id back)", "tab"), ("row seen connected", "connected"), ("pane on screen", "pane"),
                  ("terminal on screen", "terminal"), ("first output shown", "output"), ("prompt shown", "prompt"))}
        self.close_tabs()
        return steps["prompt shown"], steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--tries", type=int, default=5)
    parser.add_argument("--hosts", type=int, default=1, help="saved hosts in all (the clicked one first)")
    parser.add_argument("--without-files-panel", action="store_true",
                        help="measure with the side panel turned off, as a user who hid it has it")
    args = parser.parse_args()
    sshd = sshd_settings("click to prompt")
    app = App(os.path.abspath(args.binary), sshd)
    try:
        app.create_vault_and_host()
        app.save_more_hosts(args.hosts - 1)
        app.trust_once()
        if args.without_files_panel:
            app.hide_files_panel()
        anchor, tab, steps = [], [], []
        for _ in range(args.tries):
            anchor.append(ssh_to_prompt(sshd))
            seconds, timeline = app.click_to_prompt()
            tab.append(seconds)
            steps.append(timeline)
    finally:
        app.close()
    a, t = statistics.median(anchor), statistics.median(tab)
    print(f"click to prompt with {args.hosts} saved host{'s' if args.hosts != 1 else ''}, median of {args.tries}: tab {t * 1000:.0f} ms, ssh -tt {a * 1000:.0f} ms, tab/ssh {t / a:.2f}")
    for name in steps[0]:
        values = [s[name] for s in steps if s[name] is not None]
        if values:
            print(f"  {name}: {statistics.median(values) * 1000:.0f} ms after the click (median)")


if __name__ == "__main__":
    main()
