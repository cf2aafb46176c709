"""A small W3C WebDriver client for WebKitWebDriver (Python standard library only)."""

import base64
import http.client
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..",
                                "tests", "support"))
from ports import port_below_ephemeral  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


class Driver:
    """Starts WebKitWebDriver on a loopback port and one session running `binary`."""

    def __init__(self, binary, args=(), env=None, driver="WebKitWebDriver"):
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": binary, "args": list(args)},
                }
            }
        }
        # The driver picks the port of the browser's inspector itself, and another program can take it before
        # the browser binds it; the session then never begins. A fresh driver picks another.
        for attempt in range(3):
            self._start(driver, env)
            try:
                reply = self._call("POST", "/session", caps, timeout=90)
                self.session = reply["sessionId"]
                return
            except (OSError, http.client.HTTPException, ValueError, WebDriverError):
                self._end_everything()
                if attempt == 2:
                    raise
            except BaseException:
                # Nobody would quit a driver whose session never began, and it holds the test's output open.
                self._end_everything()
                raise

    def _start(self, driver, env):
        # Another program may still take the port between our check and the driver's bind; the driver then
        # ends at once ("Unable to listen"), and another port is tried.
        for _ in range(5):
            # The driver binds the port itself, after we let it go.
            self.port = port_below_ephemeral()
            self.process = subprocess.Popen(
                [driver, f"--port={self.port}", "--host=127.0.0.1"],
                env=env,
                stdout=subprocess.DEVNULL,
                stderr=None if os.environ.get("TOLVANE_E2E_VERBOSE") else subprocess.DEVNULL,
            )
            self.base = f"http://127.0.0.1:{self.port}"
            if self._wait_ready():
                return
        raise WebDriverError("WebKitWebDriver could not listen on a loopback port")

    def _end_everything(self):
        """Kills the driver and what it started (the application and the engine's processes), so that a
        fresh start meets no running instance."""
        for pid in self.descendants(None):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        self.process.kill()
        self.process.wait()

    def _wait_ready(self):
        """True once our driver answers; False when it ended without listening."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                self._call("GET", "/status", timeout=2)
                if self.process.poll() is None:  # the answer was ours, not another listener's
                    return True
            except (OSError, http.client.HTTPException, ValueError, WebDriverError):
                time.sleep(0.1)
        self.process.kill()
        raise WebDriverError("WebKitWebDriver did not start")

    def _call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                payload = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            value = payload.get("value", {})
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None
        return payload.get("value", payload)

    def cmd(self, method, path, body=None):
        return self._call(method, f"/session/{self.session}{path}", body)

    # Conveniences -------------------------------------------------------------------------------
    def title(self):
        return self.cmd("GET", "/title")

    def url(self):
        return self.cmd("GET", "/url")

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls window.__tolvane.invoke; returns ("ok", value) or ("err", sentence)."""
        return self.execute_async(
            """
            const [cmd, args, done] = arguments;
            window.__tolvane.invoke(cmd, args).then(
              (v) => done(['ok', v instanceof Uint8Array ? {uint8array: Array.from(v)} : v]),
              (e) => done(['err', typeof e === 'string' ? e : 'not a string: ' + String(e)]));
            """,
            cmd,
            args if args is not None else {},
        )

    def find(self, css):
        found = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return found[ELEMENT]

    def find_all(self, css):
        return [e[ELEMENT] for e in self.cmd("POST", "/elements", {"using": "css selector", "value": css})]

    def xpath_all(self, xpath):
        return [e[ELEMENT] for e in self.cmd("POST", "/elements", {"using": "xpath", "value": xpath})]

    def click(self, element):
        self.cmd("POST", f"/element/{element}/click", {})

    def type(self, element, text):
        self.cmd("POST", f"/element/{element}/value", {"text": text})

    def clear(self, element):
        self.cmd("POST", f"/element/{element}/clear", {})

    def text_of(self, element):
        return self.cmd("GET", f"/element/{element}/text")

    def enabled(self, element):
        return self.cmd("GET", f"/element/{element}/enabled")

    def window_rect(self):
        return self.cmd("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self.cmd("POST", "/window/rect", rect)

    def screenshot(self, path):
        png = base64.b64decode(self.cmd("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
        return path

    def wait_for(self, predicate, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = predicate()
                if last:
                    return last
            except WebDriverError as e:
                last = e
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what} (last: {last!r})")

    def descendants(self, name):
        """The process ids below the driver (the application and the engine's processes) whose name (the
        kernel's, cut to 15 characters) is `name`; all of them for None."""
        children = {}
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            parent = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(parent, []).append((int(entry), comm))
        found, queue = [], [self.process.pid]
        while queue:
            for pid, comm in children.get(queue.pop(), []):
                queue.append(pid)
                if name is None or comm == name:
                    found.append(pid)
        return found

    def quit(self):
        try:
            self._call("DELETE", f"/session/{self.session}")
        except Exception:
            pass
        finally:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
