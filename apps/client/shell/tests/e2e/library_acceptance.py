"""Commands & notes in the real application under Xvfb, driven through WebKitWebDriver, against the loopback
OpenSSH fixture: a saved command with a variable is filled in, sent to a connected terminal and runs there.

Usage: library_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
Reads $TOLVANE_FIXTURES/sshd.env (scripts/test.sh starts the fixture); exits 77 (skipped) without it.
"""

import os
import shutil
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Driver, ELEMENT, WebDriverError  # noqa: E402

SKIP = 77
BINARY = None
SHOTS = None
SSHD = None
PASSPHRASE = "correct horse battery staple"
HOST_LABEL = "Fixture shell"
# A value with a space and a single quote: the shell must receive it as one argument, unchanged.
VALUE = "a b'c"


def read_fixture():
    base = os.environ.get("TOLVANE_FIXTURES")
    path = os.path.join(base, "sshd.env") if base else None
    if not path or not os.path.exists(path):
        return None
    with open(path) as f:
        return dict(line.rstrip("\n").partition("=")[::2] for line in f if "=" in line)


class LibraryAcceptance(unittest.TestCase):
    """One application run with a fresh data directory; the steps build on each other in order."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tolvane-library-e2e-")
        env = dict(os.environ, XDG_DATA_HOME=cls.home, XDG_CACHE_HOME=os.path.join(cls.home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(cls.home, "config"))
        # The command writes here as the fixture's user; /tmp is the one place both of us can reach.
        cls.output = f"/tmp/tolvane-library-e2e-{uuid.uuid4().hex}.txt"
        cls.d = Driver(BINARY, ["--automation"], env=env)

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        shutil.rmtree(cls.home, ignore_errors=True)
        for path in (cls.output, cls.output + ".composed"):
            if os.path.exists(path):
                os.remove(path)

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            try:
                self.shot(f"library-failed-{self._testMethodName}")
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

    def field(self, label, exact=False):
        """The control whose label is (or starts with) `label`, inside the open dialog when there is one."""
        found = self.d.wait_for(lambda: self.d.execute(
            """
            const [want, exact] = arguments;
            const scope = [...document.querySelectorAll('dialog[open]')].pop() ?? document;
            for (const l of scope.querySelectorAll('label')) {
              const text = l.textContent.trim();
              if (exact ? text === want : text.startsWith(want)) {
                return l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector('input, textarea, select');
              }
            }
            return null;
            """, label, exact), f"field {label!r}")
        return found[ELEMENT]

    def fill(self, label, text, exact=False):
        element = self.field(label, exact)
        self.d.clear(element)
        self.d.type(element, text)

    def choose(self, label, value):
        self.d.execute(
            "const s = arguments[0]; s.value = arguments[1]; s.dispatchEvent(new Event('change', {bubbles: true}));",
            {ELEMENT: self.field(label)}, value)

    @staticmethod
    def literal(text):
        return "concat('" + "', \"'\", '".join(text.split("'")) + "', '')" if "'" in text else f"'{text}'"

    def button(self, text):
        exact = f"//button[normalize-space(.)={self.literal(text)}]"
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

    def click_css(self, css):
        # Rail buttons of the collapsed sidebar are clicked as the page's own code would.
        self.d.wait_for(lambda: self.d.execute(
            "const b = document.querySelector(arguments[0]); if (b) b.click(); return !!b;", css), f"element {css!r}")

    def dialog_open(self, title):
        return self.d.execute(
            "return [...document.querySelectorAll('dialog[open] h2')].some(h => h.textContent === arguments[0])", title)

    def terminal_text(self):
        """The active pane's retained text, read through its "Text view" snapshot."""
        self.d.execute(
            "const pane = document.querySelector('.pane.is-active') || document.querySelector('.pane:not([hidden])');"
            "[...pane.querySelectorAll('button')].find(b => b.textContent.trim() === 'Text view').click();")
        area = self.d.wait_for(lambda: self.d.find_all("textarea[aria-label='Terminal text snapshot']"), "the text snapshot")
        text = self.d.execute("return arguments[0].value", {ELEMENT: area[0]})
        self.press("Close")
        self.d.wait_for(lambda: not self.d.find_all("textarea[aria-label='Terminal text snapshot']"), "the snapshot closed")
        return text

    def connected_sessions(self):
        kind, views = self.d.invoke("session_views")
        self.assertEqual(kind, "ok", views)
        return [v for v in views if v["status"] == "connected"]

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

    def test_02_save_fixture_host(self):
        self.click_css("button[aria-label='Add host']")
        self.d.wait_for(lambda: self.dialog_open("New host"), "the host editor")
        self.fill("Label", HOST_LABEL)
        self.fill("Address", SSHD["SSHD_HOST"])
        self.fill("Port", SSHD["SSHD_PORT"])
        self.fill("Username", SSHD["SSHD_USER"])
        self.choose("Identity", "password")
        self.fill("Password", SSHD["SSHD_PASSWORD"])
        self.press("Save host")
        self.d.wait_for(lambda: not self.dialog_open("New host"), "the editor closed")

    def test_03_connect(self):
        self.d.wait_for(lambda: self.d.execute(
            """
            const row = [...document.querySelectorAll('.host-row__open')]
              .find(b => b.querySelector('.host-row__label')?.textContent === arguments[0]);
            if (row) row.click();
            return !!row;
            """, HOST_LABEL), "the host row")
        self.press("Trust & connect")
        self.d.wait_for(lambda: self.connected_sessions(), "a connected session", timeout=60)

    def test_04_save_command_with_variable(self):
        self.click_css("button.sidebar-item[title='Commands & notes']")
        self.wait_text("Your library is empty. Save a command, write a note or create a runbook.")
        self.press("New item")
        self.d.wait_for(lambda: self.dialog_open("New item"), "the item editor")
        self.fill("Name", "Write a name")
        self.fill("Command", "printf '%s\\n' {{name}} > " + self.output)
        self.shot("library-01-editor")
        self.press("Save command")
        self.d.wait_for(lambda: self.dialog_open("Commands & notes"), "back to the list")
        kind, snapshot = self.d.invoke("vault_snapshot")
        self.assertEqual(kind, "ok")
        saved = [s for s in snapshot["snippets"] if s["label"] == "Write a name"]
        self.assertEqual(len(saved), 1, snapshot["snippets"])
        self.assertEqual((saved[0]["kind"], saved[0]["command"]), ("command", "printf '%s\\n' {{name}} > " + self.output))
        self.shot("library-02-list")

    def test_05_send_filled_command_to_terminal(self):
        self.press("Preview command")
        self.d.wait_for(lambda: self.dialog_open("Preview “Write a name”"), "the preview")
        target = self.d.execute("const s = arguments[0]; return s.options[s.selectedIndex].text",
                                {ELEMENT: self.field("Target connection")})
        self.assertEqual(target, f"{HOST_LABEL} · {SSHD['SSHD_HOST']}:{SSHD['SSHD_PORT']}")
        self.wait_text("Enter a valid value for name.")
        self.fill("name", VALUE, exact=True)
        quoted = "printf '%s\\n' 'a b'\"'\"'c' > " + self.output
        self.d.wait_for(lambda: self.d.execute(
            "return document.querySelector('.library-preview__text')?.textContent") == quoted, "the quoted preview")
        self.d.click(self.field("Press Enter after sending"))
        self.shot("library-03-preview")
        self.press(f"Send to {HOST_LABEL}")
        self.d.wait_for(lambda: not self.dialog_open("Preview “Write a name”"), "the preview closed")
        # The remote shell received the value as one argument, its quote intact.
        self.d.wait_for(lambda: os.path.exists(self.output) and open(self.output).read() == VALUE + "\n",
                        "the file the command writes", timeout=30)
        # The terminal shows the line exactly as the preview did (its output may reach the page after the
        # command has already run on the server).
        self.d.wait_for(lambda: quoted in self.terminal_text(), "the sent line in the terminal")
        self.shot("library-04-sent")

    def test_06_compose_a_command(self):
        # The session actions menu is a disclosure; its item is clicked as the page's own code would.
        self.d.wait_for(lambda: self.d.execute(
            """
            const item = [...document.querySelectorAll('.workspace-menu__item')].find(b => b.textContent === 'Compose command');
            if (item && !item.disabled) item.click();
            return !!item && !item.disabled;
            """), "the Compose command item")
        self.d.wait_for(lambda: self.dialog_open("Compose command"), "the compose preview")
        self.wait_text("Enter a command to preview.")
        composed = self.output + ".composed"
        self.fill("Command text", "printf '%s\\n' {{word}} > " + composed)
        self.fill("word", "x;y", exact=True)
        # A composed command starts in a separate shell; this one is typed into the terminal.
        self.choose("Execution mode", "terminal")
        self.d.click(self.field("Press Enter after sending"))
        self.press(f"Send to {HOST_LABEL}")
        self.d.wait_for(lambda: not self.dialog_open("Compose command"), "the preview closed")
        self.d.wait_for(lambda: os.path.exists(composed) and open(composed).read() == "x;y\n", "the composed command's file")

    def test_06b_run_separately(self):
        self.d.wait_for(lambda: self.d.execute(
            """
            const item = [...document.querySelectorAll('.workspace-menu__item')].find(b => b.textContent === 'Compose command');
            if (item && !item.disabled) item.click();
            return !!item && !item.disabled;
            """), "the Compose command item")
        self.d.wait_for(lambda: self.dialog_open("Compose command"), "the compose preview")
        self.wait_text("Runs in a fresh shell and saves its output.")
        self.fill("Command text", "echo separate-out; echo separate-err >&2; exit 3")
        self.press(f"Run on {HOST_LABEL}")
        self.d.wait_for(lambda: self.dialog_open(f"Result · {HOST_LABEL}"), "the result view", timeout=60)
        self.wait_text("Exit status: 3")
        values = self.d.execute("return [...document.querySelectorAll('dialog[open] textarea')].map(t => t.value)")
        self.assertIn("separate-out\n", values)
        self.assertIn("separate-err\n", values)
        self.shot("library-05-run-separately")
        self.click_css("dialog[open] button[aria-label='Close dialog']")
        self.d.wait_for(lambda: not self.dialog_open(f"Result · {HOST_LABEL}"), "the result view closed")

    def test_07_no_target_once_the_shell_ended(self):
        # A composed "exit" ends the remote shell; the preview then has nowhere to send to.
        self.d.wait_for(lambda: self.d.execute(
            """
            const item = [...document.querySelectorAll('.workspace-menu__item')].find(b => b.textContent === 'Compose command');
            if (item && !item.disabled) item.click();
            return !!item && !item.disabled;
            """), "the Compose command item")
        self.fill("Command text", "exit")
        self.choose("Execution mode", "terminal")
        self.d.click(self.field("Press Enter after sending"))
        self.press(f"Send to {HOST_LABEL}")
        self.d.wait_for(lambda: not self.connected_sessions(), "the session ended", timeout=30)
        self.click_css("button.sidebar-item[title='Commands & notes']")
        self.press("Preview command")
        self.d.wait_for(lambda: self.dialog_open("Preview “Write a name”"), "the preview")
        self.wait_text("Connect a host before sending this command.")
        self.assertFalse(self.d.enabled(self.button("Send to terminal")))
        self.shot("library-06-no-target")


def main():
    global BINARY, SHOTS, SSHD
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    SSHD = read_fixture()
    if SSHD is None:
        print("no sshd fixture at $TOLVANE_FIXTURES/sshd.env: skipped")
        return SKIP
    BINARY, SHOTS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(SHOTS, exist_ok=True)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(LibraryAcceptance)
    result = unittest.TextTestRunner(verbosity=2, failfast=True).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
