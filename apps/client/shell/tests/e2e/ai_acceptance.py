"""The AI assistant and agent access dialogs in the real application under Xvfb, driven through
WebKitWebDriver against the fake AI provider on loopback: configure a local OpenAI-compatible endpoint,
ask a question and read the answer, cancel a stalled request long before the provider would reply, and
open agent access with nothing granted.

Usage: ai_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from webdriver import Driver, ELEMENT, WebDriverError  # noqa: E402

PROVIDER_SCRIPT = os.path.join(HERE, "..", "..", "..", "..", "..", "tests", "harness", "ai-provider", "ai_provider.py")
BINARY = None
SHOTS = None
PASSPHRASE = "correct horse battery staple"
ANSWER = "The disk is full because /var/log/journal grew; vacuum old journals."
STALL = {"stall": 30, "json": {"choices": [{"message": {"content": "late"}}]}}


def answer(text):
    return {"status": 200, "json": {"choices": [{"finish_reason": "stop", "message": {"content": text}}]}}


class Provider:
    """The fake provider, started on a port it picks and writes to a file."""

    def __init__(self, directory):
        port_file = os.path.join(directory, "provider-port")
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.abspath(PROVIDER_SCRIPT), "--port-file", port_file])
        for _ in range(400):
            if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
                break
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
        self.process.terminate()
        self.process.wait(timeout=10)


class AiAcceptance(unittest.TestCase):
    """One application run with a fresh data directory and one provider; the steps build on each other."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tolvane-ai-e2e-")
        cls.provider = Provider(cls.home)
        env = dict(os.environ, XDG_DATA_HOME=cls.home, XDG_CACHE_HOME=os.path.join(cls.home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(cls.home, "config"))
        cls.d = Driver(BINARY, ["--automation"], env=env)

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        cls.provider.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            try:
                self.shot(f"ai-failed-{self._testMethodName}")
                print("page text at failure:", self.body_text()[:2000], file=sys.stderr)
            except Exception as e:  # the session may be gone with the application
                print("no picture of the failure:", e, file=sys.stderr)
        return outcome

    # Helpers ------------------------------------------------------------------------------------
    def shot(self, name):
        self.d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
        time.sleep(0.8)
        return self.d.screenshot(os.path.join(SHOTS, f"{name}.png"))

    def body_text(self):
        return self.d.execute("return document.body ? document.body.innerText : ''")

    def wait_text(self, text, timeout=30):
        return self.d.wait_for(lambda: text in self.body_text(), f"text {text!r}", timeout)

    def field(self, label):
        """The control whose label starts with `label`, inside the open dialog when there is one."""
        found = self.d.wait_for(lambda: self.d.execute(
            """
            const want = arguments[0];
            const scope = [...document.querySelectorAll('dialog[open]')].pop() ?? document;
            for (const l of scope.querySelectorAll('label')) {
              if (l.textContent.trim().startsWith(want)) {
                return l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector('input, textarea, select');
              }
            }
            return null;
            """, label), f"field {label!r}")
        return found[ELEMENT]

    def fill(self, label, text):
        element = self.field(label)
        self.d.clear(element)
        self.d.type(element, text)

    def choose(self, label, value):
        self.d.execute(
            "const s = arguments[0]; s.value = arguments[1]; s.dispatchEvent(new Event('change', {bubbles: true}));",
            {ELEMENT: self.field(label)}, value)

    def button(self, text):
        exact = f"//button[normalize-space(.)='{text}']"
        return self.d.wait_for(lambda: self.d.xpath_all(exact), f"button {text!r}")[0]

    def press(self, text):
        def attempt():
            try:
                self.d.click(self.button(text))
                return True
            except WebDriverError as e:
                if "stale element" in str(e) or "not interactable" in str(e):
                    return False
                raise
        self.d.wait_for(attempt, f"a click on {text!r}")

    def dialog_open(self, title):
        return self.d.execute(
            "return [...document.querySelectorAll('dialog[open] h2')].some(h => h.textContent === arguments[0])", title)

    def open_tool(self, title):
        # The collapsed rail's entry is clicked as the page's own code would.
        self.d.wait_for(lambda: self.d.execute(
            "const b = document.querySelector(`button.sidebar-item[title='${arguments[0]}']`);"
            " if (b) b.click(); return !!b;", title), f"the {title} entry")
        self.d.wait_for(lambda: self.dialog_open(title), f"the {title} dialog")

    def value(self, label):
        return self.d.execute("return arguments[0].value", {ELEMENT: self.field(label)})

    # Steps --------------------------------------------------------------------------------------
    def test_01_create_vault(self):
        self.fill("Vault passphrase", PASSPHRASE)
        self.fill("Repeat passphrase", PASSPHRASE)
        self.press("Create encrypted vault")
        self.wait_text("Keep your recovery key safe", timeout=60)
        self.d.click(self.field("I have stored my recovery key safely."))
        open_button = self.button("Open workspace")
        self.d.wait_for(lambda: self.d.enabled(open_button), "Open workspace enabled")
        self.d.click(open_button)
        self.d.wait_for(lambda: not self.dialog_open("Keep your recovery key safe"), "the workspace")

    def test_02_configure_local_endpoint(self):
        self.open_tool("Your AI")
        self.wait_text("Use your own API key or a local model.")
        self.choose("Provider", "compatible")
        self.d.wait_for(lambda: self.value("Base URL") == "http://127.0.0.1:11434/v1", "the loopback default")
        self.fill("Base URL", f"http://127.0.0.1:{self.provider.port}/v1")
        self.fill("Model identifier", "local-model")
        self.press("Save AI connection")
        self.wait_text("AI connection saved. No request has been sent.")
        self.wait_text("OpenAI-compatible · local-model")
        kind, settings = self.d.invoke("ai_settings")
        self.assertEqual(kind, "ok", settings)
        self.assertEqual(settings, {"configured": True, "provider": "compatible", "model": "local-model",
                                    "baseUrl": f"http://127.0.0.1:{self.provider.port}/v1", "hasKey": False})
        self.assertEqual(self.provider.requests(), [], "saving sent a request")
        self.shot("ai-01-configured")

    def test_03_ask(self):
        self.provider.enqueue(answer(ANSWER))
        self.fill("Your question", "Why is the disk full?")
        self.fill("Context to send (optional)", "/dev/vda1 100% /")
        self.press("Send to configured endpoint")
        self.wait_text(ANSWER)
        self.wait_text("AI output can be wrong. Review commands before sending them to a server.")
        sent = json.loads(self.provider.requests()[-1]["body"])
        user = [m["content"] for m in sent["messages"] if m["role"] == "user"][0]
        self.assertIn("Why is the disk full?", user)
        self.assertIn("/dev/vda1 100% /", user)
        self.assertEqual(sent["model"], "local-model")
        self.shot("ai-02-answer")

    def test_04_cancel(self):
        self.provider.enqueue(STALL)
        self.fill("Your question", "Is the web server up?")
        self.press("Send to configured endpoint")
        self.wait_text("Waiting for your AI provider…")
        self.assertNotIn(ANSWER, self.body_text(), "the previous answer stayed while asking")
        started = time.monotonic()
        self.press("Cancel request")
        self.d.wait_for(lambda: "Waiting for your AI provider…" not in self.body_text(), "the request to end", 10)
        # Far below the provider's stall: the request ended when it was told to, not when the reply came.
        self.assertLess(time.monotonic() - started, 8)
        self.d.wait_for(lambda: self.d.execute("return !!document.querySelector('dialog[open] .error')"), "the cancel sentence")
        self.shot("ai-03-cancelled")

    def test_05_agent_access(self):
        self.press("Connect an external AI app")
        self.d.wait_for(lambda: self.dialog_open("Agent access") and not self.dialog_open("Your AI"), "agent access")
        self.wait_text("No approval needed right now")
        self.wait_text("Agent access is off. Saved results remain available after access ends.")
        self.wait_text("Add a saved host first.")
        self.wait_text("No requests are waiting or running.")
        self.wait_text("No saved requests yet.")
        self.assertFalse(self.d.enabled(self.button("Enable local MCP access")))
        self.shot("ai-04-agent-access")


def main():
    global BINARY, SHOTS
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    BINARY, SHOTS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(SHOTS, exist_ok=True)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(AiAcceptance)
    result = unittest.TextTestRunner(verbosity=2, failfast=True).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
