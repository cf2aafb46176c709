"""A frozen page cannot hold the application open, in the real application under Xvfb, driven through
WebKitWebDriver: with the page's thread held by a script's endless loop, a termination signal (what a
logout sends) and a second one end the application, as if no page listened.

Usage: frozen_page_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_session import AppSession, main  # noqa: E402


class FrozenPage(AppSession):
    SHOT_PREFIX = "frozen-"

    @classmethod
    def setUpClass(cls):
        cls.start_app("tolvane-frozen-e2e-")

    def test_01_a_frozen_page_does_not_keep_the_application_running(self):
        self.wait_text("Create your private workspace")
        # The page listens for the exit question once this returns: a listener asks the shell for the event
        # (if the page's own has not already), and the shell answers calls in order.
        self.d.execute_async("""
            const done = arguments[0];
            window.__tolvane.listen('app-close-requested', () => {});
            window.__tolvane.invoke('startup_status', {}).then(() => done(true), () => done(false));""")
        pid = self.app_pid()
        # The loop starts once the driver has had its answer (it asks the page again after a script), and
        # before the signals.
        self.d.execute("setTimeout(() => { for (;;) {} }, 1000); return true;")
        time.sleep(3)
        os.kill(pid, signal.SIGTERM)
        time.sleep(1)
        if self.alive(pid):
            os.kill(pid, signal.SIGTERM)
        self.assertTrue(self.wait_ended(pid, 60), "the application is still running a minute after two signals")


if __name__ == "__main__":
    sys.exit(main(FrozenPage))
