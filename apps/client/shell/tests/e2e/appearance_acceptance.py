"""The desktop's colour scheme in the real application under Xvfb, driven through WebKitWebDriver: with no
appearance chosen, a desktop that prefers dark gets the dark page from the start, and the page follows the
desktop when its preference changes, without a reload.

The desktop's preference is GNOME's "color-scheme" key, kept by GSettings' key-file back end in the run's
own configuration folder (so nothing of the machine's settings is read or changed), with no session bus and
so no settings portal.

Usage: appearance_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_session import AppSession, main  # noqa: E402


class AppearanceAcceptance(AppSession):
    SHOT_PREFIX = "appearance-"

    @classmethod
    def setUpClass(cls):
        cls.make_desktop_home("tolvane-appearance-e2e-")
        cls.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        cls.set_scheme("prefer-dark")
        cls.launch()

    @classmethod
    def set_scheme(cls, scheme):
        subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "color-scheme", scheme],
                       env=cls.env, check=True)

    def test_01_a_dark_desktop_gets_the_dark_page(self):
        self.wait_text("Create your private workspace")
        self.assertEqual(self.page_theme(), "dark")
        self.assertIsNone(self.d.execute("return localStorage.getItem('tolvane-ssh.appearance')"))
        self.shot("01-dark-desktop")

    def test_02_the_page_follows_a_change(self):
        self.set_scheme("prefer-light")
        self.wait_theme("light", "the light page")
        self.set_scheme("prefer-dark")
        self.wait_theme("dark", "the dark page again")


if __name__ == "__main__":
    sys.exit(main(AppearanceAcceptance))
