"""Workspace settings in the real application under Xvfb, driven through WebKitWebDriver: the auto-lock
choice "Never" is saved to this device's preferences file, and the update section of this build says that it
has no update channel.

Usage: settings_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
"""

import json
import os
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
NO_CHANNEL = "This build has no active update channel. Mobile apps receive updates through their store."


class SettingsAcceptance(unittest.TestCase):
    """One application run with a fresh data directory; the steps build on each other in order."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tolvane-settings-e2e-")
        env = dict(os.environ, XDG_DATA_HOME=cls.home, XDG_CACHE_HOME=os.path.join(cls.home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(cls.home, "config"))
        cls.preferences = os.path.join(cls.home, "app.tolvane.ssh", "preferences.json")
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
                self.shot(f"settings-failed-{self._testMethodName}")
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

    def saved_preferences(self):
        kind, value = self.d.invoke("workspace_preferences")
        self.assertEqual(kind, "ok", value)
        return value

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

    def test_02_open_settings(self):
        # The collapsed rail's entry is clicked as the page's own code would.
        self.d.wait_for(lambda: self.d.execute(
            "const b = document.querySelector(\"button.sidebar-item[title='Workspace settings']\");"
            " if (b) b.click(); return !!b;"), "the settings entry")
        self.d.wait_for(lambda: self.dialog_open("Workspace settings"), "the settings dialog")
        self.wait_text("These settings apply only to this device.")
        self.field("Auto-lock after inactivity")
        self.assertNotEqual(self.saved_preferences()["autoLockMinutes"], None)

    def test_03_save_never(self):
        self.choose("Auto-lock after inactivity", "never")
        self.wait_text("Your workspace stays unlocked until you lock it or close the app.")
        self.press("Save settings")
        self.wait_text("Settings saved.")
        self.assertEqual(self.saved_preferences(), {"autoLockMinutes": None, "disconnectOnLock": False})
        with open(self.preferences) as f:
            self.assertEqual(json.load(f)["autoLockMinutes"], None)
        self.shot("settings-01-saved-never")

    def test_04_update_section(self):
        kind, release = self.d.invoke("app_release_info")
        self.assertEqual(kind, "ok", release)
        self.assertFalse(release["updatesEnabled"])
        self.wait_text(NO_CHANNEL)
        self.wait_text(f"Version {release['version']} · {release['channel']}")
        self.assertEqual(self.d.xpath_all("//button[normalize-space(.)='Check for updates']"), [])
        self.shot("settings-02-update-section")


def main():
    global BINARY, SHOTS
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    BINARY, SHOTS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(SHOTS, exist_ok=True)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(SettingsAcceptance)
    result = unittest.TextTestRunner(verbosity=2, failfast=True).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
