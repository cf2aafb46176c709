"""Runs inside a VTE terminal (sakura) and times OpenSSH's client writing straight into that terminal.

    vte_probe.py drain RESULT -- SSH_COMMAND...      from the start until ssh has written everything
    vte_probe.py interrupt RESULT -- SSH_COMMAND...  the remote command floods for a second, then Ctrl+C:
                                                     from the Ctrl+C until ssh has written the rest

ssh's output goes to the terminal's own pseudo-terminal, so ssh can only finish once the terminal has
read all but the last pseudo-terminal buffer of it. Ctrl+C goes in through ssh's standard input, which
the remote pseudo-terminal turns into the interrupt, as the key would. The seconds go into RESULT.
"""

import os
import subprocess
import sys
import time


def main():
    mode, result, separator, *command = sys.argv[1:]
    if separator != "--" or mode not in ("drain", "interrupt") or not command:
        sys.exit(__doc__)
    if mode == "drain":
        start = time.monotonic()
        subprocess.run(command, stdin=subprocess.DEVNULL, check=False)
    else:
        ssh = subprocess.Popen(command, stdin=subprocess.PIPE)
        time.sleep(1.0)
        start = time.monotonic()
        ssh.stdin.write(b"\x03")
        ssh.stdin.flush()
        ssh.wait()
    elapsed = time.monotonic() - start
    with open(result + ".part", "w") as f:
        f.write(f"{elapsed}\n")
    os.rename(result + ".part", result)


if __name__ == "__main__":
    main()
