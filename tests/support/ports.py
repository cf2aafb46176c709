"""Loopback ports for the servers the tests start. Run as a program, prints port_below_ephemeral()'s
(tests/harness/sshd/start.sh)."""

import random
import socket


def free_port():
    """A port the kernel hands out for port 0: free now, and handed out again to whatever binds or connects
    next (another test, a forward)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_below_ephemeral():
    """A free loopback port below the kernel's ephemeral range, for a server that must bind the port itself
    after we let it go: only a process that names the port can take it meanwhile, where one for port 0 is
    handed out again to the next socket. The server should still try another when its bind fails."""
    low = _ephemeral_low()
    for _ in range(100):
        port = random.randrange(max(1024, low - 12000), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    return free_port()


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


if __name__ == "__main__":
    print(port_below_ephemeral())
