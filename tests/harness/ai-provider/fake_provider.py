"""Starts the fake AI provider (ai_provider.py beside this file) for one test and speaks its control routes.

    sys.path.insert(0, "<repo>/tests/harness/ai-provider")
    from fake_provider import Provider
    provider = Provider(directory)   # picks a free loopback port; provider.port
    provider.enqueue({...}); provider.requests(); provider.stop()
"""

import json
import os
import subprocess
import time
import urllib.request

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ai_provider.py")
# The provider writes its port once it listens; a slow start on a loaded machine still fits in this.
START_TIMEOUT = 10


class Provider:
    """The fake provider as a child process, on a port it picks and writes into `directory`."""

    def __init__(self, directory, script=SCRIPT):
        port_file = os.path.join(directory, "ai-provider-port")
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.abspath(script), "--port-file", port_file])
        deadline = time.monotonic() + START_TIMEOUT
        # The file appears whole (written aside, then renamed), so its presence means the port is in it.
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"the fake AI provider did not start (exit status {self.process.returncode})")
            time.sleep(0.025)
        with open(port_file) as f:
            self.port = int(f.read())

    def control(self, path, value=None):
        data = None if value is None else json.dumps(value).encode()
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", data=data, timeout=10) as reply:
            return json.loads(reply.read())

    def enqueue(self, reply):
        self.control("/__test/enqueue", reply)

    def requests(self):
        return self.control("/__test/requests")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
