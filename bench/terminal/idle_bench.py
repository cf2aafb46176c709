"""CPU of the real application at rest, beside a VTE terminal (sakura) running OpenSSH's client at rest,
against the loopback sshd fixture.

Usage (inside an X server, e.g. tests/harness/xvfb/with_display.sh -s "-screen 0 1600x1000x24"):
    idle_bench.py TOLVANE_SSH_BINARY [--tabs 16] [--seconds 10] [--drawings composited,cpu]
TOLVANE_FIXTURES must name the folder holding sshd.env (tests/harness/sshd/start.sh writes it).

For each drawing mode the application runs with a fresh vault and one saved host; with 1 tab and with
--tabs tabs open and quiet, it takes the CPU time of its whole process tree (the core and everything below
it: the web process, the network process and their sandbox) over --seconds, as % of one core, once with
focus in the active terminal (after the desktop's cursor blink time-out has passed, GTK's 10 s unless the
settings say otherwise) and once with focus on the active tab in the tab strip. sakura's tree (sakura and
its `ssh -tt`) is measured the same way in the same run. The target: focused at most 1.5x the unfocused
figure plus one point, at 1 tab and at --tabs.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from terminal_bench import App, OpenSsh, cpu_seconds, descendants, sshd_settings  # noqa: E402

# Past GTK's default cursor blink time-out (10 s) before a focused terminal is measured.
SETTLE_FOCUSED = 13
SETTLE = 3

FOCUS_TERMINAL = "document.querySelector('.tv-terminal:not([hidden]) .xterm-helper-textarea').focus();"
FOCUS_TAB = "document.querySelector('[role=tab][aria-selected=true]').focus();"
WHERE_FOCUS = "return document.activeElement?.className ?? ''"


def tree_percent(root, seconds):
    """CPU of `root` and every process below it over `seconds`, as % of one core."""
    pids = [root] + [pid for pid, _ in descendants(root)]
    start_cpu, start = cpu_seconds(pids), time.monotonic()
    time.sleep(seconds)
    pids = sorted(set(pids) | {pid for pid, _ in descendants(root)})
    return 100 * (cpu_seconds(pids) - start_cpu) / (time.monotonic() - start)


def app_at_rest(binary, sshd, drawing, tabs, seconds):
    """{(tabs, focused): % of a core} for the application drawing in `drawing`."""
    app = App(binary, sshd, ["--drawing=" + drawing])
    figures = {}
    try:
        app.create_vault()
        app.save_host("Idle shell", sshd["SSHD_PORT"])
        app.open_tab("Idle shell", first=True)
        core, _ = app.processes()
        for count in (1, tabs):
            while len(app.session_ids()) < count:
                app.open_tab("Idle shell", first=False)
            for focused in (True, False):
                app.d.execute(FOCUS_TERMINAL if focused else FOCUS_TAB)
                time.sleep(SETTLE_FOCUSED if focused else SETTLE)
                where = app.d.execute(WHERE_FOCUS)
                assert ("xterm-helper-textarea" in where) == focused, where
                figures[(count, focused)] = tree_percent(core, seconds)
    finally:
        app.close()
    return figures


def vte_at_rest(sshd, seconds):
    """% of a core for sakura running `ssh -tt` to the fixture, at rest; None without sakura."""
    if subprocess.run(["sh", "-c", "command -v sakura"], capture_output=True).returncode != 0:
        return None
    home = tempfile.mkdtemp(prefix="tolvane-idle-bench-vte-")  # a folder of our own, not a name others can plant
    env = dict(os.environ, XDG_CONFIG_HOME=home)
    sakura = subprocess.Popen(["sakura", "-c", "160", "-r", "45", "-e"] + OpenSsh(sshd).command, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(SETTLE_FOCUSED)
        return tree_percent(sakura.pid, seconds)
    finally:
        sakura.terminate()
        sakura.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--tabs", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--drawings", default="composited,cpu")
    args = parser.parse_args()
    sshd = sshd_settings("idle bench")
    vte = vte_at_rest(sshd, args.seconds)
    anchor = f"{vte:.1f} %" if vte is not None else "not measured (no sakura)"
    print(f"sakura (VTE) with ssh -tt at rest: {anchor} of a core over {args.seconds:g} s")
    print("drawing     tabs  focused  unfocused  target (1.5x unfocused + 1)  held")
    for drawing in args.drawings.split(","):
        figures = app_at_rest(args.binary, sshd, drawing, args.tabs, args.seconds)
        for count in (1, args.tabs):
            focused, unfocused = figures[(count, True)], figures[(count, False)]
            target = 1.5 * unfocused + 1
            print(f"{drawing:<11} {count:>4}  {focused:6.1f} %  {unfocused:7.1f} %  {target:20.1f} %"
                  f"          {'yes' if focused <= target else 'no'}")
    vte_again = vte_at_rest(sshd, args.seconds)
    if vte_again is not None:
        print(f"sakura (VTE) at rest, after: {vte_again:.1f} % of a core")


if __name__ == "__main__":
    main()
