"""Terminal speed of the real application beside a VTE terminal and OpenSSH's own client, against the
loopback sshd fixture.

Usage (inside an X server, e.g. xvfb-run -a -s "-screen 0 1600x1000x24"):
    terminal_bench.py TOLVANE_SSH_BINARY [--mib 16] [--lines 2000000] [--tries 5] [--keys 60] [--tabs 16]
TOLVANE_FIXTURES must name the folder holding sshd.env (tests/harness/sshd/start.sh writes it). The VTE
anchor is sakura (see README.md); without it those figures are skipped.

Each figure is taken in one run for every side, so their ratio holds on a loaded machine; times from
different runs do not compare. The application is a test build (--automation) driven through
WebKitWebDriver; its times are taken inside the page (key-down to the moment the text is in the terminal's
rows). VTE's are taken by vte_probe.py running `ssh -tt` inside sakura on the same X server, and the bare
`ssh -tt` figures from a pseudo-terminal on this side that reads as fast as it can.
"""

import argparse
import base64
import os
import pty
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "apps", "client", "shell", "tests", "e2e"))
from webdriver import Driver, ELEMENT  # noqa: E402

PASSPHRASE = "correct horse battery staple"
ENTER = "\ue007"
CONTROL = "\ue009"
# Marks the end of a command's output without appearing in the command line that was typed.
DONE = "echo BENCH-$((40+2))-END"
DONE_TEXT = "BENCH-42-END"

# Records key-downs and when a text first shows in the active terminal's rows.
PAGE_PROBE = """
if (!window.__bench) {
  window.__bench = {downs: [], watch: null};
  document.addEventListener('keydown', (e) => window.__bench.downs.push([e.key, performance.now()]), true);
}
window.__bench.downs = [];
"""
WAIT_FOR_TEXT = """
const [want, count, done] = arguments;
const rows = document.querySelector('.tv-terminal:not([hidden]) .xterm-rows');
const seen = () => (rows.innerText.split(want).length - 1) >= count;
if (seen()) return done(performance.now());
const observer = new MutationObserver(() => {
  if (seen()) { observer.disconnect(); done(performance.now()); }
});
observer.observe(rows, {childList: true, subtree: true, characterData: true});
"""


def fixture():
    path = os.path.join(os.environ.get("TOLVANE_FIXTURES", ""), "sshd.env")
    if not os.path.isfile(path):
        sys.exit("terminal bench: no sshd fixture; start tests/harness/sshd/start.sh DIR and set TOLVANE_FIXTURES=DIR")
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def rss_mib(pid):
    """Proportional set size of a process (shared pages split among their users), in MiB."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def cpu_seconds(pids):
    """User and system time the processes have used so far."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def children(pid):
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return [(int(p), c) for p, c in (line.split(None, 1) for line in out.splitlines() if line.strip())]


class OpenSsh:
    """OpenSSH's client in a pseudo-terminal: the anchor for every figure."""

    def __init__(self, sshd):
        self.command = ["ssh", "-tt", "-p", sshd["SSHD_PORT"], "-i", sshd["SSHD_KEY_ED25519"],
                        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                        "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", f"{sshd['SSHD_USER']}@{sshd['SSHD_HOST']}"]

    def output_seconds(self, remote):
        start = time.monotonic()
        subprocess.run(self.command + remote, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=True)
        return time.monotonic() - start

    def interactive(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.execvp(self.command[0], self.command)
        session = PtySession(pid, fd)
        session.write(b"stty -echoctl; PS1='anchor$ '\n")
        session.read_until(b"anchor$ ", timeout=20)
        session.read_until(b"anchor$ ", timeout=20)
        return session


class PtySession:
    def __init__(self, pid, fd):
        self.pid, self.fd = pid, fd
        self.seen = b""

    def write(self, data):
        os.write(self.fd, data)

    def read_until(self, marker, timeout=60):
        """The moment `marker` has arrived; what came after it stays for the next wait."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.seen.find(marker)
            if at >= 0:
                self.seen = self.seen[at + len(marker):]
                return time.monotonic()
            self.seen = self.seen[-(len(marker) + 4096):]
            if time.monotonic() > deadline:
                raise TimeoutError(f"no {marker!r} from ssh; last: {self.seen[-200:]!r}")
            ready, _, _ = select.select([self.fd], [], [], 0.5)
            if ready:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    raise EOFError("ssh ended")
                self.seen += chunk

    def close(self):
        try:
            self.write(b"exit\n")
            os.waitpid(self.pid, 0)
        except OSError:
            pass
        os.close(self.fd)


class Vte:
    """sakura (a VTE terminal) running `ssh -tt` under vte_probe.py, one window per measurement."""

    def __init__(self, ssh):
        self.ssh = ssh
        self.home = tempfile.mkdtemp(prefix="tolvane-terminal-bench-vte-")
        os.makedirs(os.path.join(self.home, "sakura"))
        # The tab's scrollback; sakura reads its settings from the configuration folder.
        with open(os.path.join(self.home, "sakura", "sakura.conf"), "w") as f:
            f.write("[sakura]\nscroll_lines=5000\n")
        # ssh's connection and log-in are timed apart and taken off the output figures, which in the tab
        # start at Enter in a session already open.
        self.connect = statistics.median(self.seconds("drain", ["true"]) for _ in range(3))

    @staticmethod
    def available():
        return shutil.which("sakura") is not None

    def seconds(self, mode, remote):
        result = os.path.join(self.home, "result")
        if os.path.exists(result):
            os.remove(result)
        probe = [sys.executable, os.path.join(HERE, "vte_probe.py"), mode, result, "--"]
        env = dict(os.environ, XDG_CONFIG_HOME=self.home)
        # sakura ends when the probe does.
        subprocess.run(["sakura", "-c", "160", "-r", "45", "-e"] + probe + self.ssh.command + remote, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600, check=False)
        with open(result) as f:
            return float(f.read())

    def close(self):
        shutil.rmtree(self.home, ignore_errors=True)


class App:
    """The application with a fresh data folder and one saved host for the fixture's user."""

    def __init__(self, binary, sshd):
        self.sshd = sshd
        self.home = tempfile.mkdtemp(prefix="tolvane-terminal-bench-")
        env = dict(os.environ, XDG_DATA_HOME=self.home, XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        self.d = Driver(binary, ["--automation"], env=env)
        # On a loaded machine a flood can take longer to drain than WebDriver's default 30 s script bound.
        self.d.cmd("POST", "/timeouts", {"script": 300000})
        self.driver_pid = self.d.process.pid

    def close(self):
        self.d.quit()
        shutil.rmtree(self.home, ignore_errors=True)

    def text(self):
        return self.d.execute("return document.body ? document.body.innerText : ''")

    def wait(self, predicate, what, timeout=60):
        return self.d.wait_for(predicate, what, timeout)

    def press(self, text):
        xpath = f"//button[normalize-space(.)='{text}' or starts-with(normalize-space(.), '{text}')]"
        self.d.click(self.wait(lambda: self.d.xpath_all(xpath), f"button {text!r}")[0])

    def field(self, label):
        return self.d.execute(
            "for (const l of document.querySelectorAll('label')) if (l.textContent.trim().startsWith(arguments[0]))"
            " return l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector('input, textarea');",
            label)[ELEMENT]

    def create_vault_and_host(self):
        self.wait(lambda: "Create your private workspace" in self.text(), "the gateway")
        for label in ("Vault passphrase", "Repeat passphrase"):
            self.d.type(self.field(label), PASSPHRASE)
        self.press("Create encrypted vault")
        self.wait(lambda: "Keep your recovery key safe" in self.text(), "the recovery key")
        self.d.click(self.field("I have stored my recovery key safely."))
        self.press("Open workspace")
        self.wait(lambda: self.d.xpath_all("//button[starts-with(normalize-space(.), 'Lock vault')]"), "the workspace")
        host = {"id": "", "version": 0, "label": "Bench shell", "address": self.sshd["SSHD_HOST"],
                "port": int(self.sshd["SSHD_PORT"]), "username": self.sshd["SSHD_USER"], "identityId": None,
                "groupId": None, "tags": [], "notes": ""}
        credential = {"kind": "password", "secret": self.sshd["SSHD_PASSWORD"], "passphrase": ""}
        assert self.d.invoke("vault_save_host", {"host": host, "credential": credential})[0] == "ok"
        assert self.d.invoke("shell:test_emit", {"event": "sync-updated"})[0] == "ok"

    def open_tab(self, first):
        before = self.terminals()
        self.wait(lambda: self.d.execute(
            "const b = document.querySelector('.host-row__open'); if (b) b.click(); return !!b;"), "the host row")
        if first:
            self.wait(lambda: "Verify this server" in self.text(), "the host key")
            self.press("Trust & connect")
        self.wait(lambda: self.terminals() > before, "a new terminal")
        self.wait(lambda: re.search(r"[$#] *$", self.rows().replace("\u00a0", " "), re.M), "the prompt")

    def terminals(self):
        return self.d.execute("return document.querySelectorAll('.tv-terminal .xterm').length")

    def rows(self):
        return self.d.execute("return document.querySelector('.tv-terminal:not([hidden]) .xterm-rows')?.innerText ?? ''")

    def input(self):
        return self.d.find(".tv-terminal:not([hidden]) .xterm-helper-textarea")

    def keys(self, text):
        self.d.type(self.input(), text)

    def probe(self):
        self.d.execute(PAGE_PROBE)

    def last_down(self, key):
        downs = self.d.execute("return window.__bench.downs")
        return [t for k, t in downs if k == key][-1]

    def wait_for_text(self, want, count=1):
        return self.d.execute_async(WAIT_FOR_TEXT, want, count)

    def polls(self):
        kind, calls = self.d.invoke("shell:test_calls")
        return sum(1 for c in calls if c == "session_events" or (isinstance(c, dict) and c.get("cmd") == "session_events"))

    def processes(self):
        """(core pid, [web process pids]) under WebKitWebDriver."""
        core = next((p for p, c in children(self.driver_pid) if c.startswith("tolvane-ssh")), None)
        web = [p for p, c in children(core) if "WebKitWebProces" in c] if core else []
        return core, web


def bench_output(app, ssh, vte, remote, tries):
    """`remote` printing to its end: (ssh -tt, VTE, tab) seconds and the tab's polls, one list each."""
    anchor, terminal, page = [], [], []
    for _ in range(tries):
        anchor.append(ssh.output_seconds(remote))
        if vte:
            terminal.append(vte.seconds("drain", remote) - vte.connect)
        app.keys("clear" + ENTER)
        time.sleep(0.3)
        app.probe()
        polls = app.polls()
        core, web = app.processes()
        cpu = cpu_seconds(web), cpu_seconds([core])
        app.keys(" ".join(remote) + f"; {DONE}" + ENTER)
        end = app.wait_for_text(DONE_TEXT)
        page.append(((end - app.last_down("Enter")) / 1000, app.polls() - polls,
                     cpu_seconds(web) - cpu[0], cpu_seconds([core]) - cpu[1]))
    return anchor, terminal, page


def bench_interrupt(app, ssh, vte, tries):
    page, anchor, terminal = [], [], []
    for _ in range(tries):
        if vte:
            terminal.append(vte.seconds("interrupt", ["yes"]))
        app.keys("clear" + ENTER)
        time.sleep(0.3)
        app.probe()
        app.keys("yes" + ENTER)
        time.sleep(1.0)
        app.keys(CONTROL + "c" + CONTROL + DONE + ENTER)
        end = app.wait_for_text(DONE_TEXT)
        page.append((end - app.last_down("c")) / 1000)
    session = ssh.interactive()
    try:
        for _ in range(tries):
            session.write(b"yes\n")
            time.sleep(1.0)
            start = time.monotonic()
            session.write(b"\x03" + DONE.encode() + b"\n")
            anchor.append(session.read_until(DONE_TEXT.encode()) - start)
            session.read_until(b"anchor$ ")
    finally:
        session.close()
    return anchor, terminal, page


def bench_echo(app, ssh, count):
    app.keys("clear" + ENTER)
    time.sleep(0.3)
    app.probe()
    page = []
    for i in range(count):
        app.keys("q")
        end = app.wait_for_text("q", i + 1)
        page.append((end - app.last_down("q")) / 1000)
    app.keys(CONTROL + "u" + CONTROL)
    anchor = []
    session = ssh.interactive()
    try:
        for _ in range(count):
            start = time.monotonic()
            session.write(b"q")
            anchor.append(session.read_until(b"q") - start)
        session.write(b"\x15")
    finally:
        session.close()
    return anchor, page


def memory(app):
    core, web = app.processes()
    return rss_mib(core) if core else 0.0, sum(rss_mib(p) for p in web)


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def ratios(page, anchor, terminal):
    """tab ÷ ssh -tt, and tab ÷ VTE when VTE was measured."""
    text = f"tab/ssh {page / anchor:.2f}"
    if terminal is not None:
        text += f", tab/VTE {page / terminal:.2f}"
    return text


def report_output(what, tries, anchor, terminal, page):
    a, p = statistics.median(anchor), statistics.median(t for t, *_ in page)
    v = statistics.median(terminal) if terminal else None
    polls = statistics.median(n for _, n, *_ in page)
    web = statistics.median(t[2] for t in page)
    core = statistics.median(t[3] for t in page)
    vte = f"VTE {v:.2f} s, " if v is not None else ""
    print(f"{what}: ssh -tt {a:.2f} s, {vte}tab {p:.2f} s; {ratios(p, a, v)} "
          f"({polls:.0f} polls, {ms(p / max(polls, 1))} per poll; CPU web process {web:.2f} s, core {core:.2f} s; "
          f"medians of {tries})")
    return p / v if v else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--mib", type=int, default=16, help="MiB of text to cat")
    parser.add_argument("--lines", type=int, default=2000000, help="numbers for seq to print")
    parser.add_argument("--tries", type=int, default=3)
    parser.add_argument("--keys", type=int, default=60)
    parser.add_argument("--tabs", type=int, default=16)
    args = parser.parse_args()
    sshd = fixture()

    folder = tempfile.mkdtemp(prefix="tolvane-terminal-bench-data-")
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "text.txt")
    # Base64 text: 76 characters and a line break per line, args.mib MiB in all.
    with open(path, "wb") as f:
        f.write(base64.encodebytes(os.urandom(args.mib * 1024 * 1024 * 57 // 77))[: args.mib * 1024 * 1024])
    os.chmod(path, 0o644)

    ssh = OpenSsh(sshd)
    vte = Vte(ssh) if Vte.available() else None
    if not vte:
        print("sakura not found: no VTE figures (see bench/terminal/README.md)")
    app = App(args.binary, sshd)
    summary = []
    try:
        app.create_vault_and_host()
        app.open_tab(first=True)
        core, web = memory(app)
        print(f"memory, 1 tab: core {core:.1f} MiB, web process {web:.1f} MiB (proportional set size)")

        for what, remote in ((f"cat of {args.mib} MiB of text", ["cat", path]),
                             (f"seq 1 {args.lines}", ["seq", "1", str(args.lines)])):
            ratio = report_output(what, args.tries, *bench_output(app, ssh, vte, remote, args.tries))
            summary.append((what, ratio))

        anchor, terminal, page = bench_interrupt(app, ssh, vte, args.tries)
        a, p = statistics.median(anchor), statistics.median(page)
        v = statistics.median(terminal) if terminal else None
        vte_text = f"VTE p50 {ms(v)}, " if v is not None else ""
        print(f"Ctrl+C during yes until the flood has drained: ssh -tt p50 {ms(a)}, {vte_text}tab p50 {ms(p)}; "
              f"{ratios(p, a, v)} ({args.tries} tries)")
        summary.append(("Ctrl+C during yes", p / v if v else None))
        if vte:
            print("tab/VTE, this run: " + "; ".join(f"{w} {r:.2f}" for w, r in summary))
        anchor, page = bench_echo(app, ssh, args.keys)
        for q in (50, 99):
            a, p = percentile(anchor, q), percentile(page, q)
            print(f"key to echo p{q}: ssh -tt {ms(a)}, tab {ms(p)}, ratio {p / a:.2f} ({args.keys} keys)")

        for _ in range(args.tabs - 1):
            app.open_tab(first=False)
        time.sleep(2)
        core16, web16 = memory(app)
        print(f"memory, {args.tabs} tabs: core {core16:.1f} MiB ({core16 / core:.2f}x of 1 tab), "
              f"web process {web16:.1f} MiB ({web16 / web:.2f}x of 1 tab)")
    finally:
        app.close()
        if vte:
            vte.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
