"""Commands & notes in the real application under Xvfb, driven through WebKitWebDriver, against the loopback
OpenSSH fixture: a saved command with a variable is filled in, sent to a connected terminal and runs there.

Usage: library_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
Reads $TOLVANE_FIXTURES/sshd.env (scripts/test.sh starts the fixture); exits 77 (skipped) without it.
"""

import os
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_session import SSHD, TOPMOST_DIALOG, AppSession, main  # noqa: E402
from webdriver import ELEMENT  # noqa: E402

HOST_LABEL = "Fixture shell"
# A value with a space and a single quote: the shell must receive it as one argument, unchanged.
VALUE = "a b'c"


class LibraryAcceptance(AppSession):
    """One application run with a fresh data directory; the steps build on each other in order."""

    SHOT_PREFIX = "library-"
    FIELD_SCOPE = TOPMOST_DIALOG
    BUTTON_PREFIX_MATCH = False

    @classmethod
    def setUpClass(cls):
        # The command writes here as the fixture's user; /tmp is the one place both of us can reach.
        cls.output = f"/tmp/tolvane-library-e2e-{uuid.uuid4().hex}.txt"
        cls.start_app("tolvane-library-e2e-")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        for path in (cls.output, cls.output + ".composed"):
            if os.path.exists(path):
                os.remove(path)

    # Steps --------------------------------------------------------------------------------------
    def test_01_create_vault(self):
        self.create_vault()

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
        self.open_host(HOST_LABEL)
        self.trust_and_connect()

    def test_04_save_command_with_variable(self):
        self.click_css("button.sidebar-item[title='Commands & notes']")
        self.wait_text("Your library is empty. Save a command, write a note or create a runbook.")
        self.press("New item")
        self.d.wait_for(lambda: self.dialog_open("New item"), "the item editor")
        self.fill("Name", "Write a name")
        self.fill("Command", "printf '%s\\n' {{name}} > " + self.output)
        self.shot("01-editor")
        self.press("Save command")
        self.d.wait_for(lambda: self.dialog_open("Commands & notes"), "back to the list")
        kind, snapshot = self.d.invoke("vault_snapshot")
        self.assertEqual(kind, "ok")
        saved = [s for s in snapshot["snippets"] if s["label"] == "Write a name"]
        self.assertEqual(len(saved), 1, snapshot["snippets"])
        self.assertEqual((saved[0]["kind"], saved[0]["command"]), ("command", "printf '%s\\n' {{name}} > " + self.output))
        self.shot("02-list")

    def test_04b_escape_in_the_search_field_closes_the_library(self):
        # The web view keeps Escape in a search field for clearing it, even an empty one: the dialog's
        # Escape rule holds there too.
        for typed in ("", "name"):
            if not self.dialog_open("Commands & notes"):
                self.click_css("button.sidebar-item[title='Commands & notes']")
                self.d.wait_for(lambda: self.dialog_open("Commands & notes"), "the library")
            search = self.d.wait_for(lambda: self.d.find_all("dialog[open] input[type=search]"), "the search field")[0]
            self.d.type(search, typed + "\ue00c")
            self.d.wait_for(lambda: not self.dialog_open("Commands & notes"), f"the library closed by Escape after {typed!r}")
        self.click_css("button.sidebar-item[title='Commands & notes']")
        self.d.wait_for(lambda: self.dialog_open("Commands & notes"), "the library again")

    def test_05_send_filled_command_to_terminal(self):
        self.press("Preview command")
        self.d.wait_for(lambda: self.dialog_open("Preview “Write a name”"), "the preview")
        target = self.d.execute("const s = arguments[0]; return s.options[s.selectedIndex].text",
                                {ELEMENT: self.field("Target connection")})
        self.assertEqual(target, f"{HOST_LABEL} · {SSHD['SSHD_HOST']}:{SSHD['SSHD_PORT']}")
        # Nothing typed yet is no error; a field emptied again is.
        self.assertNotIn("Enter a valid value for name.", self.body_text())
        self.fill("name", "x", exact=True)
        self.d.type(self.field("name", True), "\ue003")
        self.wait_text("Enter a valid value for name.")
        self.fill("name", VALUE, exact=True)
        quoted = "printf '%s\\n' 'a b'\"'\"'c' > " + self.output
        self.d.wait_for(lambda: self.d.execute(
            "return document.querySelector('.library-preview__text')?.textContent") == quoted, "the quoted preview")
        self.d.click(self.field("Press Enter after sending"))
        self.shot("03-preview")
        self.press(f"Send to {HOST_LABEL}")
        self.d.wait_for(lambda: not self.dialog_open("Preview “Write a name”"), "the preview closed")
        # The remote shell received the value as one argument, its quote intact.
        self.d.wait_for(lambda: os.path.exists(self.output) and open(self.output).read() == VALUE + "\n",
                        "the file the command writes", timeout=30)
        # The terminal shows the line exactly as the preview did (its output may reach the page after the
        # command has already run on the server).
        self.d.wait_for(lambda: quoted in self.terminal_text(), "the sent line in the terminal")
        self.shot("04-sent")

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
        self.shot("05-run-separately")
        self.press("Save result as note")
        self.d.wait_for(lambda: not self.dialog_open(f"Result · {HOST_LABEL}"), "the result view closed")
        # The view is gone, but its sentence stays in view until dismissed.
        self.d.wait_for(lambda: self.d.execute(
            "const t = document.querySelector('.tv-toast'); return t && t.innerText.trim()") == "Result saved in Commands & notes.",
            "the saved sentence")
        notes = [s for s in self.ok("vault_snapshot")["snippets"] if s["kind"] == "note"]
        self.assertEqual([(n["label"], n["tags"]) for n in notes], [(f"Result · {HOST_LABEL}", ["agent-result"])])
        self.assertIn("separate-out", notes[0]["notes"])
        self.shot("05b-result-saved")
        self.click_css(".tv-toast button[aria-label='Dismiss message']")
        self.d.wait_for(lambda: not self.d.execute("return !!document.querySelector('.tv-toast')"), "the sentence dismissed")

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
        self.shot("06-no-target")


if __name__ == "__main__":
    sys.exit(main(LibraryAcceptance, None if SSHD else "no sshd fixture at $TOLVANE_FIXTURES/sshd.env"))
