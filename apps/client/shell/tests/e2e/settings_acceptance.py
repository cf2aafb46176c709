"""Workspace settings in the real application under Xvfb, driven through WebKitWebDriver: the auto-lock
choice "Never" is saved to this device's preferences file, and the update section of this build says that it
has no update channel.

Usage: settings_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_session import TOPMOST_DIALOG, AppSession, main  # noqa: E402

NO_CHANNEL = "This build has no active update channel. Mobile apps receive updates through their store."


class SettingsAcceptance(AppSession):
    """One application run with a fresh data directory; the steps build on each other in order."""

    SHOT_PREFIX = "settings-"
    FIELD_SCOPE = TOPMOST_DIALOG
    BUTTON_PREFIX_MATCH = False

    @classmethod
    def setUpClass(cls):
        home = cls.make_home("tolvane-settings-e2e-")
        cls.preferences = os.path.join(home, "app.tolvane.ssh", "preferences.json")
        cls.launch()

    # Helpers ------------------------------------------------------------------------------------
    def saved_preferences(self):
        return self.ok("workspace_preferences")

    # Steps --------------------------------------------------------------------------------------
    def test_01_create_vault(self):
        self.create_vault()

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
        self.shot("01-saved-never")

    def test_04_update_section(self):
        kind, release = self.d.invoke("app_release_info")
        self.assertEqual(kind, "ok", release)
        self.assertFalse(release["updatesEnabled"])
        self.wait_text(NO_CHANNEL)
        self.wait_text(f"Version {release['version']} · {release['channel']}")
        self.assertEqual(self.d.xpath_all("//button[normalize-space(.)='Check for updates']"), [])
        self.shot("02-update-section")


if __name__ == "__main__":
    sys.exit(main(SettingsAcceptance))
