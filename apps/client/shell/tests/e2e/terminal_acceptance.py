"""The terminal of the real application under Xvfb, through WebKitWebDriver, against the loopback OpenSSH
server of the test fixture (TOLVANE_FIXTURES/sshd.env).

Usage: terminal_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
Run inside an X server (xvfb-run -a). Each step saves a screenshot into SCREENSHOT_DIR. Without the sshd
fixture every step is skipped.
"""

import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Driver, ELEMENT, WebDriverError  # noqa: E402

BINARY = None
SHOTS = None
PASSPHRASE = "correct horse battery staple"
ENTER = "\ue007"
CONTROL = "\ue009"
SHIFT = "\ue008"


def fixture():
    path = os.path.join(os.environ.get("TOLVANE_FIXTURES", ""), "sshd.env")
    if not os.path.isfile(path):
        return None
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


class TerminalAcceptance(unittest.TestCase):
    """One application run with a fresh data folder and one saved host; the steps build on each other."""

    @classmethod
    def setUpClass(cls):
        cls.sshd = fixture()
        if cls.sshd is None:
            raise unittest.SkipTest("no sshd fixture (TOLVANE_FIXTURES/sshd.env)")
        cls.home = tempfile.mkdtemp(prefix="tolvane-terminal-e2e-")
        env = dict(os.environ, XDG_DATA_HOME=cls.home, XDG_CACHE_HOME=os.path.join(cls.home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(cls.home, "config"))
        cls.d = Driver(BINARY, ["--automation"], env=env)

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        shutil.rmtree(cls.home, ignore_errors=True)

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            try:
                self.shot(f"failed-{self._testMethodName}")
                print("page text at failure:", self.body_text()[:2000], file=sys.stderr)
            except Exception as e:
                print("no picture of the failure:", e, file=sys.stderr)
        return outcome

    # Helpers ------------------------------------------------------------------------------------
    def shot(self, name):
        self.d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
        time.sleep(0.5)
        return self.d.screenshot(os.path.join(SHOTS, f"terminal-{name}.png"))

    def body_text(self):
        return self.d.execute("return document.body ? document.body.innerText : ''")

    def wait_text(self, text, timeout=30):
        return self.d.wait_for(lambda: text in self.body_text(), f"text {text!r}", timeout)

    @staticmethod
    def literal(text):
        return "concat('" + "', \"'\", '".join(text.split("'")) + "', '')" if "'" in text else f"'{text}'"

    def button(self, text, scope="//"):
        # Exact text first; sidebar items carry their shortcut after the label.
        exact = f"{scope}button[normalize-space(.)={self.literal(text)} or @aria-label={self.literal(text)}]"
        starts = f"{scope}button[starts-with(normalize-space(.), {self.literal(text)})]"
        return self.d.wait_for(lambda: self.d.xpath_all(exact) or self.d.xpath_all(starts), f"button {text!r}")[0]

    def press(self, text, scope="//"):
        def attempt():
            try:
                self.d.click(self.button(text, scope))
                return True
            except WebDriverError as e:
                if "stale element" in str(e):
                    return False
                raise
        self.d.wait_for(attempt, f"a click on {text!r}")

    def field(self, label):
        found = self.d.execute(
            """
            for (const l of document.querySelectorAll('label')) {
              if (l.textContent.trim().startsWith(arguments[0]))
                return l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector('input, textarea');
            }
            return null;
            """, label)
        self.assertIsNotNone(found, f"no field labelled {label!r}")
        return found[ELEMENT]

    def fill(self, label, text):
        element = self.field(label)
        self.d.clear(element)
        self.d.type(element, text)

    def terminal_input(self):
        return self.d.wait_for(lambda: self.d.find_all(".tv-terminal:not([hidden]) .xterm-helper-textarea"),
                               "the terminal's input")[0]

    def keys(self, text):
        self.d.type(self.terminal_input(), text)

    def snapshot(self):
        """The terminal's text as the "Text view" dialog shows it."""
        self.press("Text view")
        area = self.d.wait_for(lambda: self.d.find_all("textarea[aria-label='Terminal text snapshot']"),
                               "the text snapshot")[0]
        text = self.d.execute("return arguments[0].value", {ELEMENT: area})
        self.press("Close", "//dialog[@open]//")
        self.d.wait_for(lambda: not self.d.find_all("textarea[aria-label='Terminal text snapshot']"), "closed")
        return text

    def wait_line(self, line, timeout=20):
        """Waits until the terminal's text holds `line` as a whole line of its own."""
        pattern = re.compile(rf"^{re.escape(line)}$", re.M)
        deadline = time.monotonic() + timeout
        text = ""
        while time.monotonic() < deadline:
            text = self.d.execute("return document.querySelector('.tv-terminal:not([hidden]) .xterm-rows')"
                                  "?.innerText ?? ''")
            if pattern.search(text.replace("\u00a0", " ")):
                return
            time.sleep(0.1)
        self.fail(f"no line {line!r} in the terminal; it shows:\n{text}")

    def grid(self):
        return self.d.execute("return document.querySelector('.tv-terminal:not([hidden]) .xterm-rows')"
                              ".children.length")

    # Steps --------------------------------------------------------------------------------------
    def test_01_connect(self):
        self.wait_text("Create your private workspace")
        self.fill("Vault passphrase", PASSPHRASE)
        self.fill("Repeat passphrase", PASSPHRASE)
        self.press("Create encrypted vault")
        self.wait_text("Keep your recovery key safe", timeout=60)
        self.d.click(self.field("I have stored my recovery key safely."))
        self.press("Open workspace")
        self.button("Lock vault")
        host = {"id": "", "version": 0, "label": "Loopback shell", "address": self.sshd["SSHD_HOST"],
                "port": int(self.sshd["SSHD_PORT"]), "username": self.sshd["SSHD_USER"], "identityId": None,
                "groupId": None, "tags": [], "notes": ""}
        credential = {"kind": "password", "secret": self.sshd["SSHD_PASSWORD"], "passphrase": ""}
        self.assertEqual(self.d.invoke("vault_save_host", {"host": host, "credential": credential})[0], "ok")
        self.assertEqual(self.d.invoke("shell:test_emit", {"event": "sync-updated"})[0], "ok")
        self.d.wait_for(lambda: self.d.execute(
            "const b = document.querySelector('.host-row__open'); if (b) b.click(); return !!b;"),
            "the saved host in the sidebar")
        self.wait_text("Verify this server")
        self.assertIn(self.sshd["SSHD_HOST_FP_ED25519"], self.body_text())
        self.press("Trust & connect")
        self.terminal_input()
        self.d.wait_for(lambda: re.search(r"[$#] *$", self.d.execute(
            "return document.querySelector('.xterm-rows')?.innerText ?? ''").replace("\u00a0", " "), re.M),
            "the shell prompt")

    def test_02_typed_command_echoes(self):
        self.keys("echo marker-42" + ENTER)
        self.wait_line("marker-42")
        self.assertRegex(self.snapshot(), r"(?m)^marker-42$")
        self.shot("01-echo")

    def test_03_resize_reaches_the_shell(self):
        # The grid is fitted to the pane and the shell hears its size; larger text makes fewer rows.
        rows = self.grid()
        self.keys("stty size" + ENTER)
        self.d.wait_for(lambda: re.search(rf"(?m)^{rows} \d+$", self.snapshot()), f"stty size {rows} rows")
        for _ in range(4):
            self.press("Larger terminal text")
        self.d.wait_for(lambda: self.grid() < rows, "fewer rows")
        time.sleep(0.3)
        smaller = self.grid()
        self.keys("clear; stty size" + ENTER)
        self.d.wait_for(lambda: re.search(rf"(?m)^{smaller} \d+$", self.snapshot()), f"stty size {smaller} rows")
        for _ in range(4):
            self.press("Smaller terminal text")
        self.d.wait_for(lambda: self.grid() == rows, "the rows back")

    def test_04_paste_of_two_lines_is_reviewed(self):
        self.assertEqual(self.d.invoke("shell:clipboard_write_text", {"text": "echo pasted-one\necho pasted-two\n"})[0],
                         "ok")
        self.press("Paste")
        self.wait_text("Review terminal paste")
        self.wait_text("Pasting multiple lines may run commands immediately in the current terminal.")
        self.shot("02-paste-review")
        self.press("Paste into terminal")
        # bash asked for bracketed paste, so the pasted lines wait in its line editor until Enter.
        self.d.wait_for(lambda: "echo pasted-two" in self.snapshot(), "the pasted text at the prompt")
        self.assertNotRegex(self.snapshot(), r"(?m)^pasted-one$")
        self.keys(ENTER)
        self.wait_line("pasted-one")
        self.wait_line("pasted-two")
        # A single plain line goes straight in, and runs only when the user presses Enter.
        self.assertEqual(self.d.invoke("shell:clipboard_write_text", {"text": "echo pasted-direct"})[0], "ok")
        self.keys(CONTROL + SHIFT + "v" + SHIFT + CONTROL)
        time.sleep(0.5)
        self.assertNotIn("Review terminal paste", self.body_text())
        self.keys(ENTER)
        self.wait_line("pasted-direct")

    def test_05_control_c_without_selection_interrupts(self):
        self.keys("sleep 30; echo not-interrupted" + ENTER)
        time.sleep(0.5)
        started = time.monotonic()
        self.keys(CONTROL + "c" + CONTROL)
        self.keys("echo after-interrupt" + ENTER)
        self.wait_line("after-interrupt", timeout=10)
        self.assertLess(time.monotonic() - started, 10)
        self.assertNotRegex(self.snapshot(), r"(?m)^not-interrupted$")

    def open_menu(self):
        self.d.execute("document.querySelector('.tv-terminal:not([hidden]) .tv-terminal__surface')"
                       ".dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 300, clientY: 300}))")
        self.button("Read as text")

    def test_06_copy_selection(self):
        # Escape in the terminal closes the menu and does not reach the shell.
        self.open_menu()
        self.keys("\ue00c")
        self.d.wait_for(lambda: not self.d.find_all(".tv-terminal__menu"), "the menu closed by Escape")
        self.open_menu()
        self.press("Select all")
        self.keys(CONTROL + SHIFT + "c" + SHIFT + CONTROL)
        self.wait_text("Copied to clipboard.")
        kind, copied = self.d.invoke("shell:clipboard_read_text")
        self.assertEqual(kind, "ok")
        self.assertRegex(copied, r"(?m)^after-interrupt\s*$")
        self.shot("03-copied")
        self.press("Copied to clipboard.")

    def test_07_scrollback_and_search(self):
        self.keys("seq 1 300 | sed s/^/row-/" + ENTER)
        self.wait_line("row-300")
        self.assertFalse(self.d.xpath_all("//button[normalize-space(.)='↓ Jump to latest']"))
        self.keys(SHIFT + "\ue00e" + SHIFT)  # Shift+PageUp
        self.press("↓ Jump to latest")
        self.d.wait_for(lambda: not self.d.xpath_all("//button[normalize-space(.)='↓ Jump to latest']"),
                        "back at the latest output")
        self.keys(CONTROL + SHIFT + "f" + SHIFT + CONTROL)
        search = self.d.wait_for(lambda: self.d.find_all("input[aria-label='Find in terminal']"), "the search field")[0]
        self.d.type(search, "row-150" + ENTER)
        self.wait_text("Match selected")
        self.shot("05-search")
        self.d.type(search, "x")
        self.d.wait_for(lambda: "Match selected" not in self.body_text(), "the status cleared by typing")
        self.d.type(search, ENTER)
        self.wait_text("No matches")
        self.press("Close terminal search")
        self.d.wait_for(lambda: not self.d.find_all("input[aria-label='Find in terminal']"), "the search closed")
        self.assertTrue(self.d.execute(
            "return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false"))

    def test_08_exit_ends_the_session(self):
        self.keys("exit 0" + ENTER)
        self.wait_text("Session ended · exit 0.")
        self.shot("04-ended")
        self.assertFalse(self.d.enabled(self.button("Paste")))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    BINARY, SHOTS = sys.argv[1], sys.argv[2]
    # The steps build on each other: after the first failure the rest would only fail after it.
    unittest.main(argv=[sys.argv[0], "-v"], failfast=True)
