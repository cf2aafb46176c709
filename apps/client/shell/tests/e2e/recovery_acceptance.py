"""Editor recovery drafts in the real application under Xvfb, against the loopback OpenSSH fixture: what
an unsaved edit becomes when a lock comes that the page did not ask for (as the idle lock is), and the
room the drafts have.

Usage: recovery_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
Needs TOLVANE_FIXTURES with a running sshd fixture (tests/harness/sshd/start.sh) and root, to place files
owned by the fixture's user in its home; exits 77 (skipped) without them.
The steps share one data directory and build on each other in order: a quick-connect session edits a
small file through a lock of the core's own and saves it afterwards; an edit that only the page kept
through such a lock holds back a quit and a window close until the user decides; a file too large for a draft of an
edit says so before any typing, refuses the edit, and lets the vault lock and the application quit.
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_session import SSHD, AppSession, main  # noqa: E402

RECOVERED = "Recovered draft. Connect to this server and open the same file to resume."
TOO_LARGE = "This file is too large for a recovery draft of an edit"
NO_ROOM = "This edit cannot be kept as a recovery draft"
UNSTORED = "The vault locked before these edits were stored as recovery drafts"
# 49 bytes, as a file of the kind that could never be kept before.
SMALL = "first line of a small file\nsecond line, short.\n"


class Recovery(AppSession):
    SHOT_PREFIX = "recovery-"

    @classmethod
    def setUpClass(cls):
        cls.make_user_work("recovery-e2e-")
        cls.small = os.path.join(cls.work, "small.txt")
        cls.write_as(cls.small, SMALL)
        cls.large = os.path.join(cls.work, "large.txt")
        cls.write_as(cls.large, ("0123456789abcdef" * 63 + "\n") * 900)
        cls.start_app("tolvane-recovery-e2e-")

    # Helpers ------------------------------------------------------------------------------------
    def open_file(self, path):
        self.fill("Remote directory", os.path.dirname(path))
        self.press("Open directory")
        name = os.path.basename(path)
        self.d.wait_for(lambda: self.d.execute(
            """
            const row = [...document.querySelectorAll('.files-panel .file-row')]
              .find(r => r.querySelector('.file-row__name').textContent === arguments[0]);
            if (row) row.querySelector('.file-row__open').click();
            return !!row;
            """, name), f"the row of {name}", timeout=30)
        return self.editor_of(path)

    def type_at_end(self, css, text):
        # Focused rather than clicked: a long document's middle lies below the window.
        self.d.execute("document.querySelector(arguments[0]).focus()", css)
        self.d.wait_for(lambda: self.focus_within(css), "focus in the editor")
        self.chord_to_focus("\ue009", "\ue010")  # Control+End
        self.type_to_focus(text)

    def status(self):
        return self.d.execute(
            "const s = document.querySelector('.editor-stage__status span'); return s ? s.textContent : ''")

    def state(self):
        return self.d.execute("const s = document.querySelector('.editor-stage__state'); return s ? s.textContent : ''")

    def drafts(self):
        return self.ok("editor_drafts_list")

    def lock_with_unstored_edit(self, css, text):
        """Types `text` at the end of the editor and has the core lock in the same task, before the page's
        draft push can start: the page alone keeps the edit through the lock."""
        self.d.execute("document.querySelector(arguments[0]).focus()", css)
        self.d.wait_for(lambda: self.focus_within(css), "focus in the editor")
        self.chord_to_focus("\ue009", "\ue010")  # Control+End
        locked = self.d.execute_async(
            """
            const [text, done] = arguments;
            document.execCommand('insertText', false, text);
            window.__tolvane.invoke('vault_lock', {}).then(() => done('ok'), (e) => done(String(e)));
            """, text)
        self.assertEqual(locked, "ok")
        self.wait_text("Welcome back", timeout=30)

    def attach_and_save(self, text):
        """Attaches the recovered draft of the small file to the quick session, saves it and checks the file."""
        self.press("Attach to this connection")
        self.d.wait_for(lambda: RECOVERED not in self.body_text(), "the draft attached")
        self.press("Save Ctrl S")
        self.d.wait_for(lambda: self.state() == "Saved to server", "Saved to server", timeout=30)
        with open(self.small) as f:
            self.assertEqual(f.read(), text)
        self.d.wait_for(lambda: self.drafts()["drafts"] == [], "no draft left")

    # Steps --------------------------------------------------------------------------------------
    def test_01_quick_connect(self):
        self.create_vault()
        self.fill_quick_connect()
        self.wait_text("Verify this server", timeout=60)
        self.press("Trust & connect")
        self.d.wait_for(lambda: any(v["hostId"] == "" and v["status"] == "connected" for v in self.ok("session_views")),
                        "the quick session connected", timeout=60)
        # The panel has listed the home folder, and the new terminal has taken focus, before anything is typed.
        work = os.path.basename(self.work)
        self.d.wait_for(lambda: work in self.d.execute(
            "return [...document.querySelectorAll('.files-panel .file-row__name')].map(e => e.textContent)"),
            "the home folder listed", timeout=30)
        self.d.wait_for(lambda: self.focus_within(".pane:not([hidden]) .xterm"), "focus in the terminal", timeout=30)

    def test_02_quick_connect_edit_is_kept_as_a_draft(self):
        css = self.open_file(self.small)
        self.type_at_end(css, "typed over quick connect")
        self.d.wait_for(lambda: self.status() == "Recovery saved on this device", "the draft kept", timeout=15)
        [draft] = self.drafts()["drafts"]
        self.assertIsNone(draft["hostId"])
        self.assertEqual(draft["text"], SMALL + "typed over quick connect")
        self.shot("01-quick-draft-kept")

    def test_03_edit_typed_just_before_a_core_lock_survives_it(self):
        css = self.editor_of(self.small)
        self.type_at_end(css, "\nright before the lock")
        # Locked by the core, not by the page, so nothing is pushed first; the page only hears "vault-locked".
        self.ok("vault_lock")
        self.unlock()
        self.wait_text(RECOVERED, timeout=30)
        self.d.wait_for(lambda: self.status() == "Recovery saved on this device", "the carried draft kept", timeout=15)
        self.assertEqual(self.drafts()["drafts"][0]["text"], SMALL + "typed over quick connect\nright before the lock")
        self.shot("02-recovered-after-core-lock")
        # The quick session survived the lock, and its file takes the draft back.
        self.attach_and_save(SMALL + "typed over quick connect\nright before the lock")

    def test_03a_an_edit_only_the_page_kept_through_a_lock_holds_back_a_quit(self):
        css = self.editor_of(self.small)
        saved = SMALL + "typed over quick connect\nright before the lock"
        self.lock_with_unstored_edit(css, "\nkept by the page alone")
        pid = self.app_pid()
        for way, request in (("a termination signal", lambda: os.kill(pid, signal.SIGTERM)),
                             ("the window's close button", lambda: self.ok("shell:test_window_close"))):
            request()
            self.wait_dialog_text(UNSTORED, timeout=15)
            self.assertIn(self.small, self.dialog_text())
            self.assertTrue(self.alive(pid), f"the application ended on {way}")
            self.shot(f"02b-quit-held-{way.split()[-1]}")
            self.press("Unlock to keep them")
            self.d.wait_for(lambda: self.dialog_text() == "", "the question closed")
        time.sleep(1)
        self.assertTrue(self.alive(pid), "the application ended after the question")
        self.unlock()
        self.wait_text(RECOVERED, timeout=30)
        self.d.wait_for(lambda: self.status() == "Recovery saved on this device", "the kept draft stored", timeout=15)
        self.assertEqual(self.drafts()["drafts"][0]["text"], saved + "\nkept by the page alone")
        self.attach_and_save(saved + "\nkept by the page alone")

    def test_04_file_too_large_for_a_draft_says_so_and_refuses_the_edit(self):
        css = self.open_file(self.large)
        self.wait_text(TOO_LARGE, timeout=30)
        self.shot("03-too-large-before-typing")
        self.type_at_end(css, "x")
        self.wait_text(NO_ROOM)
        self.assertEqual(self.state(), "Saved to server")
        self.assertEqual(self.drafts(), {"drafts": [], "durable": True})
        self.shot("04-too-large-edit-refused")

    def test_05_lock_and_quit_go_ahead(self):
        self.press("Lock vault")
        self.wait_text("Welcome back", timeout=30)
        self.unlock()
        pid = self.app_pid()
        os.kill(pid, signal.SIGTERM)
        if not self.wait_ended(pid, 30):
            self.fail("the application refused to quit: " + self.body_text()[:500])
        type(self).restart_app()


if __name__ == "__main__":
    skip = None if SSHD is not None and os.geteuid() == 0 else "no sshd fixture (TOLVANE_FIXTURES/sshd.env) or not root"
    sys.exit(main(Recovery, skip))
