#!/usr/bin/env python3
"""Launch to the first painted gateway: the shell beside a minimal WebKitGTK page, in one run.

Usage (inside an X server, e.g. xvfb-run -a):
    startup_bench.py TOLVANE_SSH MINIMAL_WEBKIT_PAGE [--rounds N] [--vault-tool COMMAND_RUNNER]
                     [--baseline OTHER_TOLVANE_SSH]... [--composited-anchor] [--sandboxed-anchor] [--steps]

TOLVANE_SSH is a test build (TOLVANE_TEST_AUTOMATION=ON), whose --report-first-paint prints the moment the
first frame showing the gateway was painted; MINIMAL_WEBKIT_PAGE (bench/startup) prints the same for a
trivial page. Each launch gets fresh data and configuration folders; the cache folder (where the graphics
drivers keep compiled shaders) is shared by all launches of a run, as on a desktop. The rounds alternate
the programs, so both see the same load. With --vault-tool (build/tools/command-runner/command-runner) the
shell also starts on a data folder that holds a vault. With --baseline, a second test build of the shell (an
earlier commit, say) takes part in the same rounds, for a before/after comparison from one run (repeat it
for more builds). With --composited-anchor the minimal page also runs with composited drawing, whatever
the machine has; with --sandboxed-anchor it also runs with its web process in WebKit's sandbox, as the
shell's is (the ratios stay against the plain minimal page); with --steps the report adds the median
moment of each of the page's steps.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PASSPHRASE = "startup bench passphrase"


def launch(command, env):
    """Milliseconds from the launch to the reported first paint and from the page's navigation start, and
    the moments of the page's steps (milliseconds from its navigation start)."""
    start = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    for line in done.stdout.splitlines():
        if line.startswith("first-paint "):
            fields = line.split(" ", 3)
            steps = json.loads(fields[3]) if len(fields) > 3 else {}
            return (int(fields[1]) - start) / 1e6, float(fields[2]), steps
    raise RuntimeError(f"{command[0]} reported no first paint (status {done.returncode}): {done.stderr[-500:]}")


def make_vault(command_runner, data_home):
    data_dir = os.path.join(data_home, "app.tolvane.ssh")
    request = '{"cmd":"vault_create","args":{"password":"%s"}}\n' % PASSPHRASE
    done = subprocess.run([command_runner, "--data-dir", data_dir], input=request, capture_output=True,
                          text=True, timeout=120)
    if '"ok"' not in done.stdout:
        raise RuntimeError(f"creating the vault failed: {done.stdout[-300:]} {done.stderr[-300:]}")
    return data_dir


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("shell")
    parser.add_argument("anchor")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--vault-tool")
    parser.add_argument("--baseline", action="append", default=[],
                        help="another test build of the shell to measure in the same rounds (repeatable)")
    parser.add_argument("--composited-anchor", action="store_true",
                        help="also run the minimal page with composited drawing, whatever the machine has")
    parser.add_argument("--sandboxed-anchor", action="store_true",
                        help="also run the minimal page with its web process in WebKit's sandbox")
    parser.add_argument("--steps", action="store_true", help="also print the median moment of each page step")
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tolvane-startup-bench-")
    cache = os.path.join(work, "cache")
    vault_template = make_vault(options.vault_tool, os.path.join(work, "vault-template")) if options.vault_tool else None

    def fresh_env(with_vault=False):
        home = tempfile.mkdtemp(dir=work)
        if with_vault:
            shutil.copytree(vault_template, os.path.join(home, "app.tolvane.ssh"))
        return dict(os.environ, XDG_DATA_HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                    XDG_CACHE_HOME=cache)

    programs = {"minimal page": [options.anchor], "shell": [options.shell, "--report-first-paint"]}
    if options.composited_anchor:
        programs["minimal page, composited"] = [options.anchor, "--drawing=composited"]
    if options.sandboxed_anchor:
        programs["minimal page, sandboxed"] = [options.anchor, "--sandbox"]
    if vault_template:
        programs["shell with a vault"] = programs["shell"]
    for number, baseline in enumerate(options.baseline, start=1):
        name = "baseline" if number == 1 else f"baseline {number}"
        programs[name] = [baseline, "--report-first-paint"]
        if vault_template:
            programs[f"{name} with a vault"] = programs[name]
    times = {name: [] for name in programs}
    page_times = {name: [] for name in programs}
    steps = {name: [] for name in programs}
    try:
        # One launch of each first, not counted: the shared cache is then as warm as a desktop's.
        for name, command in programs.items():
            launch(command, fresh_env(name.endswith("vault")))
        for _ in range(options.rounds):
            for name, command in programs.items():
                total, page, moments = launch(command, fresh_env(name.endswith("vault")))
                times[name].append(total)
                page_times[name].append(page)
                steps[name].append(moments)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    report(f"launch to first painted frame, median of {options.rounds} rounds:", times)
    report("of which from the page's navigation start:", page_times)
    if options.steps:
        report_steps(steps)
    return 0


def report(title, times):
    """Median and range per program, with the ratios of its median and of its fastest launch to the
    minimal page's, and to the sandboxed minimal page's when it ran."""
    anchor = times["minimal page"]
    sandboxed = times.get("minimal page, sandboxed")
    print(title)
    for name, values in times.items():
        median = statistics.median(values)
        spread = f"{min(values):.0f}-{max(values):.0f}"
        ratios = f"ratio {median / statistics.median(anchor):.2f} (fastest {min(values) / min(anchor):.2f})"
        if sandboxed:
            ratios += f", to the sandboxed page {median / statistics.median(sandboxed):.2f}"
        print(f"  {name:24s} {median:7.0f} ms  (range {spread} ms)  {ratios}")


STEP_ORDER = ["frame", "dcl", "load", "render", "gateway", "gatewayFrame"]


def report_steps(steps):
    """The median moment of each step from the page's navigation start, per program."""
    print("page steps, median ms from navigation start (frame: first animation frame; dcl: "
          "DOMContentLoaded; render: first content in #root; gatewayFrame: the frame after the gateway):")
    for name, launches in steps.items():
        cells = []
        for step in STEP_ORDER:
            values = [moments[step] for moments in launches if step in moments]
            if values:
                cells.append(f"{step} {statistics.median(values):.0f}")
        print(f"  {name:24s} " + ", ".join(cells))


if __name__ == "__main__":
    sys.exit(main())
