"""The settings portal as another program on the session bus may play it, in the real application under
Xvfb, driven through WebKitWebDriver: the program that owns the portal's name sends colour-scheme signals
whose bodies have the wrong shape, and the application ignores them and lives; a good signal after them
still turns the page dark.

Runs on a session bus of its own (dbus-run-session), where the portal double owns the portal's name.

Usage: portal_acceptance.py TOLVANE_SSH_BINARY PORTAL_DOUBLE SCREENSHOT_DIR
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_session import AppSession, main  # noqa: E402


class PortalAcceptance(AppSession):
    SHOT_PREFIX = "portal-"

    @classmethod
    def setUpClass(cls):
        cls.make_desktop_home("tolvane-portal-e2e-")
        # Light to begin with ("Read" answers 2).
        cls.portal = subprocess.Popen([cls.PORTAL_DOUBLE, "2"], env=cls.env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        if cls.portal.stdout.readline().strip() != "holding":
            raise RuntimeError("the portal double does not hold the portal's name")
        cls.launch()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.portal.stdin.close()
        cls.portal.wait(timeout=30)

    def send(self, line):
        self.portal.stdin.write(line + "\n")
        self.portal.stdin.flush()
        self.assertEqual(self.portal.stdout.readline().strip(), "sent", line)

    def test_01_the_portal_s_scheme_is_read(self):
        self.wait_text("Create your private workspace")
        self.wait_theme("light", "the light page")

    def test_02_bodies_of_the_wrong_shape_are_ignored(self):
        for line in ("body-ss", "body-empty", "value-string"):
            self.send(line)
        # The signals reach the application in the order sent: the good one turns the page dark only once
        # the application has taken the bad ones and lived.
        self.send("scheme 1")
        self.wait_theme("dark", "the dark page")
        self.send("scheme 2")
        self.wait_theme("light", "the light page again")


if __name__ == "__main__":
    skip = None if os.environ.get("DBUS_SESSION_BUS_ADDRESS") else "no session bus of its own"
    sys.exit(main(PortalAcceptance, skip, arguments=("PORTAL_DOUBLE",)))
