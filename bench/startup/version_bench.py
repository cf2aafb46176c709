#!/usr/bin/env python3
"""Launch to exit of `PROGRAM --version` for each program, in alternating rounds: what the dynamic loader,
the static set-up and the configuration cost before the program can answer (no display needed).

Usage: version_bench.py ROUNDS PROGRAM...
"""
import statistics
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    rounds = int(sys.argv[1])
    programs = sys.argv[2:]
    times = {program: [] for program in programs}
    for _ in range(rounds):
        for program in programs:
            start = time.perf_counter()
            subprocess.run([program, "--version"], stdout=subprocess.DEVNULL, check=True)
            times[program].append((time.perf_counter() - start) * 1000)
    first = statistics.median(times[programs[0]])
    for program in programs:
        median = statistics.median(times[program])
        print(f"{median:7.1f} ms median, {min(times[program]):7.1f} fastest, ratio {median / first:.2f}  {program}")


if __name__ == "__main__":
    main()
