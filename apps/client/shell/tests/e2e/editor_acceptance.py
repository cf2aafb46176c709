"""The remote text editor in the real application under Xvfb, against the loopback OpenSSH fixture.

Usage: editor_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
Needs TOLVANE_FIXTURES with a running sshd fixture (tests/harness/sshd/start.sh) and root, to place files
owned by the fixture's sudo user and by root; skips without them.
The steps share one data directory and one session and build on each other in order: files are opened
from path links in the terminal, saved, changed on the server, kept across a lock and across a quit, and
a root-owned file is saved through the administrator password prompt.
"""

import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_session import SSHD, AppSession, main  # noqa: E402

SERVER_CHANGED = "This file changed on the server. Your unsaved edits are kept. Use Compare with server before saving."
RECOVERED = "Recovered draft. Connect to this server and open the same file to resume."
DELETED = "This file was deleted from the server. Your unsaved text is kept here. Save to create it again at this path."
NEEDS_SUDO = "Your SSH account cannot replace this file with its current permissions."


@unittest.skipIf(SSHD is None or os.geteuid() != 0, "no sshd fixture (TOLVANE_FIXTURES/sshd.env) or not root")
class Editor(AppSession):
    SHOT_PREFIX = "editor-"

    @classmethod
    def setUpClass(cls):
        # The user's own file, in a folder of theirs; the root-owned one in a folder only root may change,
        # so that a plain SFTP save cannot replace it.
        cls.make_user_work("editor-e2e-", "SSHD_SUDO_USER")
        cls.notes = os.path.join(cls.work, "notes.txt")
        cls.write_as(cls.notes, "first line\n")
        cls.root_dir = tempfile.mkdtemp(prefix="tolvane-editor-e2e-root-")
        os.chmod(cls.root_dir, 0o755)
        cls.root_file = os.path.join(cls.root_dir, "service.conf")
        with open(cls.root_file, "w") as f:
            f.write("[main]\nport = 80\n")
        os.chmod(cls.root_file, 0o644)
        cls.start_app("tolvane-editor-e2e-")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.root_dir, ignore_errors=True)

    # Helpers ------------------------------------------------------------------------------------
    def link_point(self, path):
        """The middle of the first character of `path` where the terminal shows it, in viewport pixels, and the
        offset to a neighbouring row (the one above, or below for the top row)."""
        return self.d.execute(
            """
            const want = arguments[0];
            const rows = document.querySelector('.pane:not([hidden]) .xterm-rows');
            if (!rows) return null;
            for (const row of [...rows.children].reverse()) {
              const text = row.textContent;
              const at = text.indexOf(want);
              if (at < 0 || text.trim().startsWith('echo')) continue;
              const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
              let offset = 0;
              for (let node = walker.nextNode(); node; node = walker.nextNode()) {
                if (at < offset + node.length) {
                  const range = document.createRange();
                  range.setStart(node, at - offset);
                  range.setEnd(node, at - offset + 1);
                  const r = range.getBoundingClientRect();
                  const h = Math.round(row.getBoundingClientRect().height);
                  const neighbour = row.previousElementSibling ? -h : h;
                  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), neighbour];
                }
                offset += node.length;
              }
            }
            return null;
            """,
            path,
        )

    def open_from_terminal(self, path, opens=True):
        """Prints the path in the terminal and clicks it: the terminal's path links open the editor (when
        `opens`, its editor is waited for)."""
        self.type_in_terminal(f"echo {path}\n")

        def armed():
            # The pointer over the path, moved again each time: a reflow of the grid (the panel beside it
            # opening, a busy page catching up) drops the hovered link, and only a hovered link is clicked.
            # It comes from a neighbouring row: xterm asks for a row's links only when the pointer enters the row,
            # and keeps that answer while it stays there, so a pointer already resting on the row (from an
            # earlier step, or from before the path was printed there) would never see the link.
            point = self.link_point(path)
            if not point:
                return False
            x, y, neighbour = point
            self.pointer([{"type": "pointerMove", "origin": "viewport", "x": x, "y": y + neighbour, "duration": 0},
                          {"type": "pointerMove", "origin": "viewport", "x": x, "y": y, "duration": 50}])
            return self.d.execute(
                "return !!document.querySelector('.pane:not([hidden]) .xterm-screen.xterm-cursor-pointer')")

        try:
            self.d.wait_for(armed, f"the link of {path} under the pointer", timeout=30)
        except AssertionError as e:
            raise AssertionError(f"{e}; {self.pointer_report(path)}") from None
        self.pointer([{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}])
        self.d.cmd("DELETE", "/actions")
        return self.editor_of(path) if opens else None

    def pointer_report(self, path):
        """What lies under the path's point and what the terminal's rows hold, for a failure's message."""
        point = self.link_point(path)
        if not point:
            return f"{path} is not on screen"
        return self.d.execute(
            """
            const [x, y] = arguments;
            const at = document.elementFromPoint(x, y);
            const rows = [...document.querySelectorAll('.pane:not([hidden]) .xterm-rows > *')]
              .map((row) => row.textContent.trimEnd()).filter((text) => text);
            return `point ${x},${y} is over <${at ? at.tagName + '.' + at.className : 'nothing'}>; rows: `
              + JSON.stringify(rows.slice(-6));
            """,
            point[0], point[1])

    def pointer(self, actions):
        self.d.cmd("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": actions}]})

    def type_at_end(self, css, text):
        element = self.d.find(css)
        self.d.click(element)
        # Control+End, then the text, with Enter for each line break.
        self.d.type(element, "\ue009\ue010\ue009" + text.replace("\n", "\ue007"))

    def state(self):
        return self.d.execute("const s = document.querySelector('.editor-stage__state'); return s ? s.textContent : ''")

    def save_with_keys(self, css):
        self.d.type(self.d.find(css), "\ue009s\ue009")

    def wait_saved(self):
        self.d.wait_for(lambda: self.state() == "Saved to server", "Saved to server", timeout=30)

    @staticmethod
    def cat(path):
        return subprocess.run(["cat", path], check=True, capture_output=True, text=True).stdout

    # Steps --------------------------------------------------------------------------------------
    def test_01_connect(self):
        self.create_vault()
        self.save_fixture_host("Fixture sudo", SSHD["SSHD_SUDO_USER"], SSHD["SSHD_SUDO_PASSWORD"])
        self.open_host("Fixture sudo")
        self.trust_and_connect()
        self.d.wait_for(lambda: self.d.execute("return !!document.querySelector('.pane:not([hidden]) .xterm')"),
                        "the terminal", timeout=30)
        # The files panel opens beside a new session and narrows the terminal's pane; the terminal's grid
        # follows a little later and reflows its lines, so a path located before that would be clicked
        # where it no longer is. Wait until the grid fills the narrowed pane (within a cell and a scroll bar).
        self.d.wait_for(lambda: self.d.execute("""
            if (!document.querySelector('.files-panel .file-row')) return false;
            const screen = document.querySelector('.pane:not([hidden]) .xterm-screen');
            const pane = screen && screen.closest('.xterm').parentElement;
            if (!pane) return false;
            const spare = pane.clientWidth - screen.getBoundingClientRect().width;
            return spare >= 0 && spare < 40;
            """), "the terminal fitted beside the files panel", timeout=30)

    def test_02_open_type_and_save(self):
        css = self.open_from_terminal(self.notes)
        self.assertEqual(self.state(), "Saved to server")
        self.type_at_end(css, "typed in the editor")
        self.d.wait_for(lambda: self.state() == "Unsaved changes", "Unsaved changes")
        self.shot("01-typed")
        self.save_with_keys(css)
        self.wait_saved()
        self.assertEqual(self.cat(self.notes), "first line\ntyped in the editor")
        self.shot("02-saved")

    def test_03_changed_on_server(self):
        css = self.editor_of(self.notes)
        self.type_at_end(css, " and more")
        self.write_as(self.notes, "rewritten on the server\n")
        self.wait_text(SERVER_CHANGED, timeout=15)
        self.shot("03-changed-on-server")
        self.press("Compare with server")
        self.wait_text("Current server version")
        self.d.wait_for(lambda: self.d.execute("return !!document.querySelector('.file-comparison .cm-mergeView, .file-comparison .cm-merge-a')"),
                        "the comparison", timeout=30)
        self.shot("04-compare")
        self.press("Accept my version")
        # The choice hands focus back to the editor, so the save shortcut reaches it without a click.
        self.d.wait_for(lambda: self.focus_within(css), "focus back in the editor")
        self.chord_to_focus("\ue009", "s")
        self.wait_saved()
        self.assertEqual(self.cat(self.notes), "first line\ntyped in the editor and more")

    def test_03b_deleted_on_server_and_saved_again(self):
        css = self.editor_of(self.notes)
        kept = self.cat(self.notes)
        os.unlink(self.notes)
        self.wait_text(DELETED, timeout=15)
        self.assertNotIn("No such file", self.body_text())
        self.assertEqual(self.state(), "Unsaved changes")
        self.shot("03b-deleted-on-server")
        self.d.click(self.d.find(css))
        self.chord_to_focus("\ue009", "s")
        self.wait_saved()
        self.assertNotIn(DELETED, self.body_text())
        self.assertEqual(self.cat(self.notes), kept)
        # A new file of the user's own, readable by them alone.
        info = os.stat(self.notes)
        self.assertEqual((info.st_uid, info.st_mode & 0o777), (pwd.getpwnam(SSHD["SSHD_SUDO_USER"]).pw_uid, 0o600))

    def test_03c_a_failed_open_goes_with_the_next_open(self):
        latin1 = os.path.join(self.work, "latin1.txt")
        self.write_as(latin1, "placeholder\n")
        with open(latin1, "wb") as f:
            f.write(b"caf\xe9\n")
        self.open_from_terminal(latin1, opens=False)
        failed = self.d.wait_for(lambda: self.d.execute(
            "const e = document.querySelector('.error'); return e && e.textContent.startsWith('Could not open ') && e.textContent"),
            "the open's failure", timeout=30)
        self.assertIn(latin1, failed)
        self.shot("03c-open-failed")
        self.open_from_terminal(self.notes)
        self.d.wait_for(lambda: "Could not open " not in self.body_text(), "the failure gone with the next open")

    def test_04_draft_survives_lock(self):
        css = self.editor_of(self.notes)
        self.type_at_end(css, "\nkept across the lock")
        self.press("Lock vault")
        self.wait_text("Welcome back")
        self.unlock()
        self.wait_text(RECOVERED, timeout=30)
        self.shot("05-recovered-after-lock")
        self.press("Attach to this connection")
        self.d.wait_for(lambda: RECOVERED not in self.body_text(), "the draft attached")
        self.press("Save Ctrl S")
        self.wait_saved()
        self.assertEqual(self.cat(self.notes), "first line\ntyped in the editor and more\nkept across the lock")

    def test_05_root_owned_file_through_sudo(self):
        css = self.open_from_terminal(self.root_file)
        self.type_at_end(css, "workers = 4\n")
        self.press("Save Ctrl S")
        self.wait_text(NEEDS_SUDO)
        self.press("Save as administrator…")
        self.wait_text("Use sudo to replace this file on the server. Its ownership and permissions will be kept.")
        self.fill("Sudo password (optional)", SSHD["SSHD_SUDO_PASSWORD"])
        self.shot("06-admin-review")
        self.d.click(self.d.xpath_all("//dialog//button[normalize-space(.)='Save as administrator']")[0])
        self.wait_saved()
        self.assertEqual(self.cat(self.root_file), "[main]\nport = 80\nworkers = 4\n")
        info = os.stat(self.root_file)
        self.assertEqual((info.st_uid, info.st_mode & 0o777), (0, 0o644))

    def test_06_quit_keeps_the_draft_for_the_next_start(self):
        css = self.editor_of(self.root_file)
        self.type_at_end(css, "# unsaved at quit\n")
        self.d.wait_for(lambda: self.state() == "Unsaved changes", "Unsaved changes")
        pid = self.app_pid()
        # The quit guard asks the page, which stores the drafts before it approves the exit.
        os.kill(pid, signal.SIGTERM)
        self.wait_ended(pid, 30)
        type(self).restart_app()
        self.unlock()
        self.wait_text(RECOVERED, timeout=30)
        css = self.editor_of(self.root_file)
        text = self.d.execute("return document.querySelector(arguments[0]).textContent", css)
        self.assertIn("# unsaved at quit", text)
        self.shot("07-recovered-after-quit")


if __name__ == "__main__":
    sys.exit(main(Editor))
