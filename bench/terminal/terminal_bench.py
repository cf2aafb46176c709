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
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from app_driver import BenchApp  # noqa: E402
from bench_fixture import sshd_settings  # noqa: E402

XTERM_SOURCE = os.path.join(HERE, "..", "..", "apps", "client", "ui", "node_modules", "@xterm", "xterm", "lib",
                            "xterm.js")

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
# Counts the text in the rows' textContent, which, unlike innerText, asks for no layout: the watch costs
# the page next to nothing while it draws. The renderer writes a space as U+00A0.
WAIT_FOR_TEXT = """
const [want, count, done] = arguments;
const rows = document.querySelector('.tv-terminal:not([hidden]) .xterm-rows');
const seen = () => (rows.textContent.split(want).length - 1) >= count;
if (seen()) return done(performance.now());
const observer = new MutationObserver(() => {
  if (seen()) { observer.disconnect(); done(performance.now()); }
});
observer.observe(rows, {childList: true, subtree: true, characterData: true});
"""

# xterm.js alone, in the application's own web view: a terminal with the tab's settings (screen-reader mode
# on, with the tab's hold on character reports the live region drops), as large as the tab's, laid over it;
# the output is written in 64 KiB pieces, each after the last one's callback, from a task of its own as
# the tab does, and timed until the line written after it is in the rows. With `cap` (ms) above 0 its
# frames are drawn at most that often while output waits (here: until the last piece is written), by
# holding the rows it asks to draw until the cap's time has passed, then at the next frame as before.
# Gives [ms, bytes, frames drawn].
XTERM_ALONE = r"""
const [kind, size, want, cap, done] = arguments;
const tab = document.querySelector('.tv-terminal:not([hidden]) .xterm');
const rect = tab.parentElement.getBoundingClientRect();
const host = document.createElement('div');
host.style.cssText = `position:fixed;left:${rect.left}px;top:${rect.top}px;width:${rect.width}px;` +
  `height:${rect.height}px;z-index:100000;background:#171b23`;
document.body.appendChild(host);
const term = new Terminal({cursorBlink: true, fontFamily: '"IBM Plex Mono", monospace', fontSize: 13,
  lineHeight: 1.25, scrollback: 5000, scrollOnUserInput: true, convertEol: false, screenReaderMode: true,
  allowProposedApi: true, theme: {background: '#171b23', foreground: '#e2e7f0', cursor: '#b7cfff'}});
term.open(host);
const core = term._core;
const cell = core._renderService.dimensions.css.cell;
term.resize(Math.max(2, Math.floor((rect.width - 14) / cell.width)), Math.max(1, Math.floor(rect.height / cell.height)));
// The frame cap: a drawing asked for within `cap` ms of the last frame waits, the rows it names merged.
// The timer fires half a frame early, so that the frame drawn is the one at the cap's end.
let flooding = cap > 0, lastFrame = -Infinity, held = null, timer = 0, frames = 0;
term.onRender(() => { lastFrame = performance.now(); frames += 1; });
const debouncer = core._renderService._renderDebouncer;
const refresh = debouncer.refresh.bind(debouncer);
const release = () => {
  clearTimeout(timer);
  timer = 0;
  const rows = held;
  held = null;
  if (rows) refresh(rows[0], rows[1], rows[2]);
};
debouncer.refresh = (start, end, count) => {
  const from = start ?? 0, to = end ?? count - 1;
  if (held) held = [Math.min(held[0], from), Math.max(held[1], to), count];
  else held = [from, to, count];
  const wait = lastFrame + cap - 8 - performance.now();
  if (!flooding || wait <= 0) return release();
  if (!timer) timer = setTimeout(release, wait);
};
const reports = core._inputHandler._onA11yChar, region = core._accessibilityManager.value;
const fire = reports.fire;
reports.fire = function (c) { if (!(region._liveRegionLineCount >= 21)) fire.call(this, c); };
const encoder = new TextEncoder();
let block;
if (kind === 'text') {
  const random = new Uint8Array(57 * 16384);
  for (let at = 0; at < random.length; at += 57 * 1024) crypto.getRandomValues(random.subarray(at, at + 57 * 1024));
  let text = '';
  for (let at = 0; at < random.length; at += 57) text += btoa(String.fromCharCode(...random.subarray(at, at + 57))) + '\r\n';
  block = encoder.encode(text);
} else if (kind === 'yes') {
  block = encoder.encode('y\r\n'.repeat(1 << 18));
}
// seq's lines are made before the clock starts, as the other kinds' are.
const pieces = [];
if (kind === 'seq') {
  for (let line = 1, made = 0; made < size; ) {
    let text = '';
    for (const end = line + 8192; line < end; line++) text += line + '\r\n';
    pieces.push(encoder.encode(text));
    made += pieces[pieces.length - 1].length;
  }
}
let made = 0;
const piece = () => (kind === 'seq' ? pieces[made++] : block);
const hop = new MessageChannel();
let written = 0, next = null;
hop.port1.onmessage = () => next();
const rows = host.querySelector('.xterm-rows');
const start = performance.now();
const finish = () => {
  const seen = () => rows.textContent.includes(want);
  // A port with a handler lives until closed, and with it everything this run made.
  const end = () => {
    const t = performance.now();
    hop.port1.close();
    term.dispose();
    host.remove();
    done([t - start, written, frames]);
  };
  flooding = false;
  release();
  if (seen()) return end();
  const observer = new MutationObserver(() => { if (seen()) { observer.disconnect(); end(); } });
  observer.observe(rows, {childList: true, subtree: true, characterData: true});
  term.write(want + '\r\n');
};
let source = piece(), offset = 0;
next = () => {
  if (written >= size) return finish();
  if (offset >= source.length) { source = piece(); offset = 0; }
  const chunk = source.subarray(offset, Math.min(source.length, offset + 65536, offset + size - written));
  offset += chunk.length;
  written += chunk.length;
  term.write(chunk, () => hop.port2.postMessage(null));
};
next();
"""

# The bridge alone: "session_events" polled by the page's own bridge and the bytes dropped, in a session
# whose tab no longer polls it. Sends the command, then times until `want` is in the output.
BRIDGE_ALONE = r"""
const [id, command, want, done] = arguments;
const api = window.__tolvane;
const latin1 = new TextDecoder('latin1');
let calls = 0, bytes = 0, tail = '';
(async () => {
  const start = performance.now();
  await api.invoke('session_input', {id, bytes: new TextEncoder().encode(command + '\r')});
  for (;;) {
    const events = await api.invoke('session_events', {id});
    calls += 1;
    for (const e of events) {
      if (e.kind !== 'output') throw new Error('the session ended');
      bytes += e.bytes.length;
      // The shell's prompt and its escapes follow the marker in the same reply.
      tail = (tail + latin1.decode(e.bytes.subarray(Math.max(0, e.bytes.length - 4096)))).slice(-4096);
    }
    if (tail.includes(want)) return [performance.now() - start, calls, bytes];
  }
})().then(done, (e) => done(String(e)));
"""

# What waits between the server and the page after Ctrl+C, seen from the page: `yes` floods while polls
# follow one another as the tab's do (the next call starts once one has settled) and each reply is held for
# the time the tab takes to draw that many bytes (`rate`, bytes a millisecond); then Ctrl+C. Gives the time
# from Ctrl+C to the shell's answer and the bytes of each reply after it: the one being drawn, the one in
# flight, and so on.
BRIDGE_INTERRUPT = r"""
const [id, rate, want, done] = arguments;
const api = window.__tolvane;
const latin1 = new TextDecoder('latin1');
const send = (text) => api.invoke('session_input', {id, bytes: new TextEncoder().encode(text)});
const draw = (n) => new Promise((resolve) => setTimeout(resolve, n / rate));
(async () => {
  await send('yes\r');
  const start = performance.now();
  let interrupted = null, tail = '';
  const after = [];
  let next = api.invoke('session_events', {id});
  for (;;) {
    const events = await next;
    let n = 0;
    for (const e of events) {
      if (e.kind !== 'output') throw new Error('the session ended');
      n += e.bytes.length;
      // The shell's prompt and its escapes follow the marker in the same reply.
      tail = (tail + latin1.decode(e.bytes.subarray(Math.max(0, e.bytes.length - 4096)))).slice(-4096);
    }
    if (interrupted !== null) after.push(n);
    if (tail.includes(want)) return [performance.now() - interrupted, after];
    if (interrupted === null && performance.now() - start > 1000) {
      interrupted = performance.now();
      after.push(n);
      await send('\x03' + 'echo BENCH-$((40+2))-END\r');
    }
    next = api.invoke('session_events', {id});
    await draw(n);
  }
})().then(done, (e) => done(String(e)));
"""

# Takes a session from its tab: the page's poll and this one share the session's events, so the tab soon
# sees a gap in the sequence and stops polling for good; then this drains what is left.
DETACH_VIEW = r"""
const [id, interrupted, done] = arguments;
const api = window.__tolvane;
const shown = () => document.body.textContent.includes(interrupted);
(async () => {
  await api.invoke('session_input', {id, bytes: new TextEncoder().encode('seq 1 300000\r')});
  for (;;) {
    const events = await api.invoke('session_events', {id});
    if (events.length === 0 && shown()) return true;
  }
})().then(done, (e) => done(String(e)));
"""


def users_drawing(app_args):
    """The application's options with the drawing users get on this machine, and that drawing in words.
    Under WebDriver the shell keeps the composited path, which users without a GPU do not get: the bench
    asks for theirs unless the options name one."""
    gpu = any(name.startswith("renderD") for name in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))
    options = app_args.split()
    if not any(option.startswith("--drawing=") for option in options):
        options.append("--drawing=composited" if gpu else "--drawing=cpu")
    machine = "a GPU render node" if gpu else "no GPU render node"
    return options, f"{' '.join(options)} ({machine}; users get --drawing={'composited' if gpu else 'cpu'})"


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


def descendants(pid):
    """Every process below `pid`: the sandboxed web process runs below bubblewrap's, not the core's."""
    found, queue = [], [pid]
    while queue:
        for child in children(queue.pop()):
            found.append(child)
            queue.append(child[0])
    return found


class OpenSsh:
    """OpenSSH's client in a pseudo-terminal: the anchor for every figure."""

    def __init__(self, sshd, port=None):
        self.command = ["ssh", "-tt", "-p", str(port or sshd["SSHD_PORT"]), "-i", sshd["SSHD_KEY_ED25519"],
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
        """Asks the remote shell to exit; an ssh still there after a few seconds is ended (one was seen
        to stay after the echo bench, holding the whole run)."""
        try:
            self.write(b"exit\n")
        except OSError:
            pass
        deadline = time.monotonic() + 5
        try:
            while os.waitpid(self.pid, os.WNOHANG)[0] == 0:
                if time.monotonic() > deadline:
                    os.kill(self.pid, signal.SIGTERM)
                    os.waitpid(self.pid, 0)
                    break
                time.sleep(0.05)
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


class App(BenchApp):
    """The application with a fresh data folder and one saved host for the fixture's user."""

    def __init__(self, binary, sshd, extra_args=()):
        super().__init__(binary, sshd, "tolvane-terminal-bench-", extra_args)
        # On a loaded machine a flood can take longer to drain than WebDriver's default 30 s script bound.
        self.d.cmd("POST", "/timeouts", {"script": 300000})
        self.driver_pid = self.d.process.pid

    def save_host(self, label, port):
        host = {"id": "", "version": 0, "label": label, "address": self.sshd["SSHD_HOST"], "port": int(port),
                "username": self.sshd["SSHD_USER"], "identityId": None, "groupId": None, "tags": [], "notes": ""}
        credential = {"kind": "password", "secret": self.sshd["SSHD_PASSWORD"], "passphrase": ""}
        assert self.d.invoke("vault_save_host", {"host": host, "credential": credential})[0] == "ok"
        assert self.d.invoke("shell:test_emit", {"event": "sync-updated"})[0] == "ok"

    def open_tab(self, label, first):
        """Opens a tab on the saved host `label`; its session id."""
        before = self.session_ids()
        self.wait(lambda: self.d.execute(
            "for (const row of document.querySelectorAll('.host-row'))"
            "  if (row.querySelector('.host-row__label')?.textContent.trim() === arguments[0])"
            "    { row.querySelector('.host-row__open').click(); return true; }"
            "return false;", label), f"the host row {label!r}")
        if first:
            self.wait(lambda: "Verify this server" in self.text(), "the host key")
            self.press("Trust & connect")
        self.wait(lambda: self.session_ids() - before, "a new session")
        self.wait(lambda: re.search(r"[$#] *$", self.rows().replace("\u00a0", " "), re.M), "the prompt")
        return next(iter(self.session_ids() - before))

    def session_ids(self):
        kind, views = self.d.invoke("session_views")
        return {v["id"] for v in views if v["status"] == "connected"} if kind == "ok" else set()

    def marks(self):
        """What the view says of its hold on the emulator (its surface's data attributes)."""
        return self.d.execute("const s = document.querySelector('.tv-terminal:not([hidden]) .tv-terminal__surface');"
                              "return s ? Object.entries(s.dataset).map(([k, v]) => k + ' ' + v).join(', ') : '';")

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

    def load_xterm(self, source):
        """xterm.js itself, as the package ships it, into the page (for the measure of xterm.js alone)."""
        self.d.execute(source + "\nreturn typeof Terminal;")

    def xterm_alone(self, kind, size, cap=0):
        """(seconds, bytes, frames) for `size` bytes of `kind` output written to xterm.js alone, its frames
        at most one each `cap` ms while output waits (0: as the component draws them)."""
        took, written, frames = self.d.execute_async(XTERM_ALONE, kind, size, DONE_TEXT, cap)
        return took / 1000, written, frames

    def detach(self, session):
        """Takes `session` from its tab, which then polls it no more."""
        result = self.d.execute_async(DETACH_VIEW, session, "Terminal output sequence was interrupted.")
        assert result is True, result

    def bridge_alone(self, session, command):
        result = self.d.execute_async(BRIDGE_ALONE, session, command + f"; {DONE}", DONE_TEXT)
        assert isinstance(result, list), result
        took, calls, received = result
        return took / 1000, calls, received

    def polls(self):
        kind, calls = self.d.invoke("shell:test_calls")
        return sum(1 for c in calls if c == "session_events" or (isinstance(c, dict) and c.get("cmd") == "session_events"))

    def processes(self):
        """(core pid, [web process pids]) under WebKitWebDriver."""
        core = next((p for p, c in children(self.driver_pid) if c.startswith("tolvane-ssh")), None)
        web = [p for p, c in descendants(core) if "WebKitWebProces" in c] if core else []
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
        # The echo of each typed character is a reply of its own: the polls are counted from Enter, so that
        # the bytes a poll carries are the output's.
        app.keys(" ".join(remote) + f"; {DONE}")
        time.sleep(0.5)
        polls = app.polls()
        core, web = app.processes()
        cpu = cpu_seconds(web), cpu_seconds([core])
        app.keys(ENTER)
        end = app.wait_for_text(DONE_TEXT)
        page.append(((end - app.last_down("Enter")) / 1000, app.polls() - polls,
                     cpu_seconds(web) - cpu[0], cpu_seconds([core]) - cpu[1]))
    return anchor, terminal, page


def bench_interrupt(app, ssh, vte, tries):
    """Ctrl+C during `yes` in the active tab and through `ssh`: (ssh -tt, VTE, tab) seconds, one list each."""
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


def bench_xterm_alone(app, tries, sizes, caps=(0,)):
    """xterm.js alone on each kind of output at each frame cap, rounds alternating between the caps:
    {(kind, cap): (seconds, bytes, web process CPU seconds, frames)}, medians."""
    with open(XTERM_SOURCE) as f:
        app.load_xterm(f.read())
    _, web = app.processes()
    runs = {(kind, cap): [] for kind in sizes for cap in caps}
    for _ in range(tries):
        for kind, size in sizes.items():
            for cap in caps:
                cpu = cpu_seconds(web)
                took, written, frames = app.xterm_alone(kind, size, cap)
                runs[kind, cap].append((took, written, cpu_seconds(web) - cpu, frames))
    return {key: tuple(statistics.median(r[i] for r in values) for i in range(4)) for key, values in runs.items()}


def report_xterm_alone(alone, caps, tab_rates=None):
    """One line a kind: each cap's rate, frames a second and CPU, with its rate ÷ the uncapped one."""
    for kind in dict.fromkeys(k for k, _ in alone):
        base = alone.get((kind, 0))
        parts = []
        for cap in caps:
            took, written, cpu, frames = alone[kind, cap]
            rate = mb_per_s(written, took)
            text = (f"{'uncapped' if cap == 0 else f'capped {cap} ms'} {rate:.2f} MB/s, {frames / took:.0f} frames/s, "
                    f"web process CPU {cpu:.2f} s")
            if base and cap:
                text += f", {rate / mb_per_s(base[1], base[0]):.2f}x uncapped"
            if tab_rates and kind in tab_rates:
                text += f", tab/alone {tab_rates[kind] / rate:.2f}"
            parts.append(text)
        print(f"xterm.js alone in this web view, {kind}: " + "; ".join(parts))


def bench_bridge_alone(app, session, tries, commands):
    """The bridge alone on each command's output: {what: (seconds, calls, bytes, web CPU, core CPU)}."""
    app.detach(session)
    core, web = app.processes()
    figures = {}
    for what, command in commands.items():
        runs = []
        for _ in range(tries):
            cpu = cpu_seconds(web), cpu_seconds([core])
            took, calls, received = app.bridge_alone(session, command)
            runs.append((took, calls, received, cpu_seconds(web) - cpu[0], cpu_seconds([core]) - cpu[1]))
        figures[what] = tuple(statistics.median(r[i] for r in runs) for i in range(5))
    return figures


def bench_bridge_interrupt(app, session, tries, rate):
    """Ctrl+C through the bridge alone, paced at `rate` bytes a second: (seconds, [bytes of each reply])."""
    runs = []
    for _ in range(tries):
        result = app.d.execute_async(BRIDGE_INTERRUPT, session, rate / 1000, DONE_TEXT)
        assert isinstance(result, list), result
        runs.append((result[0] / 1000, result[1]))
    return sorted(runs)[len(runs) // 2]


class Relay:
    """bench/transfers' delaying relay in front of the fixture's port."""

    def __init__(self, binary, port, one_way_ms):
        self.process = subprocess.Popen([binary, str(port), str(one_way_ms)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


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


def mb_per_s(size, seconds):
    return size / seconds / 1e6


def seq_bytes(lines):
    """What `seq 1 LINES` puts on the terminal (each line ended by CR LF)."""
    total, width, low = 0, 1, 1
    while low <= lines:
        high = min(lines, low * 10 - 1)
        total += (high - low + 1) * (width + 2)
        low, width = low * 10, width + 1
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--mib", type=int, default=16, help="MiB of text to cat")
    parser.add_argument("--lines", type=int, default=2000000, help="numbers for seq to print")
    parser.add_argument("--yes-mib", type=int, default=8, help="MiB of `yes` output (before CR LF)")
    parser.add_argument("--tries", type=int, default=3)
    parser.add_argument("--keys", type=int, default=60)
    parser.add_argument("--tabs", type=int, default=16)
    parser.add_argument("--delays", default="0,40", help="one-way delays in ms for Ctrl+C, through the relay")
    parser.add_argument("--cat-delays", action="store_true",
                        help="also time the cat of --mib MiB at each delay of --delays other than 0")
    parser.add_argument("--relay", default=None, help="the delay-relay binary (default: beside the build)")
    parser.add_argument("--app-args", default="", help="more options for the application, space-separated")
    parser.add_argument("--caps", default="0,33,66",
                        help="frame caps in ms for xterm.js alone (0: uncapped), measured in alternating rounds")
    parser.add_argument("--alone-only", action="store_true",
                        help="only xterm.js alone at each of --caps (in a tab's page), no other figure")
    args = parser.parse_args()
    sshd = sshd_settings("terminal bench")
    delays = [int(d) for d in args.delays.split(",") if d != ""]
    relay_binary = args.relay or os.path.join(os.path.dirname(os.path.abspath(args.binary)), "..", "..", "..",
                                              "bench", "transfers", "delay-relay")
    if any(delays) and not os.access(relay_binary, os.X_OK):
        sys.exit(f"terminal bench: no delay relay at {relay_binary} (build bench/transfers, or --delays 0)")

    folder = tempfile.mkdtemp(prefix="tolvane-terminal-bench-data-")
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "text.txt")
    # Base64 text: 76 characters and a line break per line, args.mib MiB in all.
    with open(path, "wb") as f:
        f.write(base64.encodebytes(os.urandom(args.mib * 1024 * 1024 * 57 // 77))[: args.mib * 1024 * 1024])
    os.chmod(path, 0o644)
    # What reaches a terminal: the pseudo-terminal ends every line with CR LF.
    text_size = args.mib * 1024 * 1024 * 78 // 77
    yes_size = args.yes_mib * 1024 * 1024 * 3 // 2
    yes_remote = ["yes", "|", "head", "-c", str(args.yes_mib * 1024 * 1024)]
    alone_sizes = {"text": text_size, "seq": seq_bytes(args.lines), "yes": yes_size}
    caps = [int(c) for c in args.caps.split(",") if c != ""]

    ssh = OpenSsh(sshd)
    vte = Vte(ssh) if Vte.available() and not args.alone_only else None
    if not vte and not args.alone_only:
        print("sakura not found: no VTE figures (see bench/terminal/README.md)")
    app_options, drawing = users_drawing(args.app_args)
    app = App(args.binary, sshd, app_options)
    relays = []
    summary = []
    try:
        print(f"drawing: {drawing}")
        app.create_vault()
        app.save_host("Bench shell", sshd["SSHD_PORT"])
        app.open_tab("Bench shell", first=True)
        print(f"the tab's terminal: {app.marks()}")
        if args.alone_only:
            core, web = memory(app)
            report_xterm_alone(bench_xterm_alone(app, args.tries, alone_sizes, caps), caps)
            print(f"web process, 1 tab: {web:.1f} MiB before xterm.js alone, {memory(app)[1]:.1f} MiB after "
                  f"(proportional set size)")
            return
        core, web = memory(app)
        print(f"memory, 1 tab: core {core:.1f} MiB, web process {web:.1f} MiB (proportional set size)")

        tab_rates = {}
        for what, kind, size, remote in ((f"cat of {args.mib} MiB of text", "text", text_size, ["cat", path]),
                                         (f"seq 1 {args.lines}", "seq", seq_bytes(args.lines),
                                          ["seq", "1", str(args.lines)]),
                                         (f"yes, {args.yes_mib} MiB", "yes", yes_size, yes_remote)):
            anchor, terminal, page = bench_output(app, ssh, vte, remote, args.tries)
            ratio = report_output(what, args.tries, anchor, terminal, page)
            tab_rates[kind] = mb_per_s(size, statistics.median(t for t, *_ in page))
            summary.append((what, ratio))

        anchor, page = bench_echo(app, ssh, args.keys)
        for q in (50, 99):
            a, p = percentile(anchor, q), percentile(page, q)
            print(f"key to echo p{q}: ssh -tt {ms(a)}, tab {ms(p)}, ratio {p / a:.2f} ({args.keys} keys)")

        for delay in delays:
            if delay == 0:
                tab_ssh, tab_vte, label = ssh, vte, "loopback"
            else:
                relay = Relay(relay_binary, sshd["SSHD_PORT"], delay)
                relays.append(relay)
                tab_ssh = OpenSsh(sshd, relay.port)
                tab_vte = Vte(tab_ssh) if vte else None
                label = f"{delay} ms each way"
                name = f"Bench shell, {delay} ms"
                app.save_host(name, relay.port)
                app.open_tab(name, first=True)
                if args.cat_delays:
                    what = f"cat of {args.mib} MiB of text, {label}"
                    anchor, terminal, page = bench_output(app, tab_ssh, tab_vte, ["cat", path], args.tries)
                    summary.append((what, report_output(what, args.tries, anchor, terminal, page)))
            anchor, terminal, page = bench_interrupt(app, tab_ssh, tab_vte, args.tries)
            a, p = statistics.median(anchor), statistics.median(page)
            v = statistics.median(terminal) if terminal else None
            vte_text = f"VTE p50 {ms(v)}, " if v is not None else ""
            print(f"Ctrl+C during yes until the flood has drained, {label}: ssh -tt p50 {ms(a)}, {vte_text}"
                  f"tab p50 {ms(p)}; {ratios(p, a, v)} ({args.tries} tries)")
            summary.append((f"Ctrl+C during yes ({label})", p / v if v else None))
            if tab_vte and tab_vte is not vte:
                tab_vte.close()
        if vte:
            print("tab/VTE, this run: " + "; ".join(f"{w} {r:.2f}" for w, r in summary))

        alone = bench_xterm_alone(app, args.tries, alone_sizes, caps)
        report_xterm_alone(alone, caps, tab_rates)

        session = app.open_tab("Bench shell", first=False)
        bridge = bench_bridge_alone(app, session, args.tries,
                                    {"text": f"cat {path}", "yes": " ".join(yes_remote)})
        print("the bridge alone (polls dropping the bytes): " + "; ".join(
            f"{what} {mb_per_s(received, took):.1f} MB/s, {calls:.0f} calls of {received / calls / 1000:.1f} KB at "
            f"{ms(took / calls)} (CPU a call: web process {ms(web / calls)}, core {ms(core / calls)})"
            for what, (took, calls, received, web, core) in bridge.items()))

        took, replies = bench_bridge_interrupt(app, session, args.tries, tab_rates["yes"] * 1e6)
        shares = ", ".join(f"{n / 1000:.1f} KB ({n / (tab_rates['yes'] * 1e6) * 1000:.0f} ms)" for n in replies[:3])
        rest = sum(replies[3:])
        print(f"Ctrl+C through the bridge alone, replies drawn at the tab's yes rate "
              f"({tab_rates['yes']:.1f} MB/s): {ms(took)} until the shell answers; after Ctrl+C the reply being "
              f"drawn, the one in flight and the next: {shares}; then {len(replies) - 3} more, "
              f"{rest / 1000:.1f} KB ({rest / (tab_rates['yes'] * 1e6) * 1000:.0f} ms) (median of {args.tries})")

        while len(app.session_ids()) < args.tabs:
            app.open_tab("Bench shell", first=False)
        time.sleep(2)
        core16, web16 = memory(app)
        print(f"memory, {args.tabs} tabs: core {core16:.1f} MiB ({core16 / core:.2f}x of 1 tab), "
              f"web process {web16:.1f} MiB ({web16 / web:.2f}x of 1 tab)")
    finally:
        app.close()
        for relay in relays:
            relay.close()
        if vte:
            vte.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
