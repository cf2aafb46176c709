"""What the Python benchmarks against the sshd fixture share: its settings, read by the tests' own reader."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from fixtures import read_fixture  # noqa: E402


def sshd_settings(program):
    """$TOLVANE_FIXTURES/sshd.env; exits with a hint naming `program` when the fixture is not there."""
    env = read_fixture("sshd.env")
    if env is None:
        sys.exit(f"{program}: no sshd fixture; start tests/harness/sshd/start.sh DIR and set TOLVANE_FIXTURES=DIR")
    return env
