"""The remote files panel and the file finder in the real application under Xvfb, against the loopback
OpenSSH fixture.

Usage: files_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
Needs TOLVANE_FIXTURES with a running sshd fixture (tests/harness/sshd/start.sh) and root, to place files
owned by the fixture's user in its home; exits 77 (skipped) without them.
The steps share one application start and one session and build on each other in order: the panel lists
the home directory, opens a file in the editor, duplicates, creates, renames and deletes through its
dialogs (each checked on the server's disk), and the finder finds a file by part of its name.
"""

import json
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_session import SSHD, AppSession, main  # noqa: E402
from webdriver import ELEMENT  # noqa: E402

BAD_NAME = "Enter a single file or folder name without control characters."
UNDECODABLE = "This name is not valid UTF-8 on the server and cannot be named exactly; rename it in the terminal first."
# Names a hostile server can list, each with the form the interface shows (the screen tests share them).
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../ui/tests/hostile-names.json")) as f:
    HOSTILE = json.load(f)["cases"]
LONG_NAME = "quarterly-report-" + "x" * 190 + "-final-v2.txt"
DIALOG = "document.querySelector('dialog[open]')"


class FilesAcceptance(AppSession):
    SHOT_PREFIX = "files-"

    @classmethod
    def setUpClass(cls):
        cls.make_user_work("files-e2e-")
        cls.report = os.path.join(cls.work, "report.txt")
        cls.write_as(cls.report, "quarterly figures\n")
        cls.write_as(os.path.join(cls.work, "zebra-notes.md"), "# far down the list\n")
        cls.make_home("tolvane-files-e2e-")
        # Save dialogs answer with the downloads folder and the name they suggested.
        cls.downloads = os.path.join(cls.home, "downloads")
        os.mkdir(cls.downloads)
        answers = os.path.join(cls.home, "dialog-answers")
        with open(answers, "w") as f:
            f.write(cls.downloads + "/\n")
        cls.env["TOLVANE_TEST_DIALOG_ANSWERS"] = answers
        cls.launch()

    # Helpers ------------------------------------------------------------------------------------
    def in_dialog(self, text):
        self.press(text, "//dialog[@open]")

    def entries(self):
        return self.d.execute(
            "return [...document.querySelectorAll('.files-panel .file-row__name')].map(e => e.textContent)")

    def wait_entry(self, name, present=True):
        self.d.wait_for(lambda: (name in self.entries()) == present,
                        f"{name!r} {'listed' if present else 'gone'} in the files panel", timeout=30)

    def row_menu(self, name):
        """Opens the file actions menu of the row `name`."""
        self.wait_entry(name)
        self.d.wait_for(lambda: self.d.execute(
            """
            const row = [...document.querySelectorAll('.files-panel .file-row')]
              .find(r => r.querySelector('.file-row__name').textContent === arguments[0]);
            const menu = row && row.querySelector('button[aria-label="File actions"]');
            if (menu) menu.click();
            return !!menu;
            """, name), f"the file actions of {name!r}")

    def menu_item(self, text):
        self.d.wait_for(lambda: self.d.execute(
            """
            const item = [...document.querySelectorAll('.files-panel .file-row__menu button')]
              .find(b => b.textContent.trim() === arguments[0]);
            if (item) { item.scrollIntoView({ block: 'nearest' }); item.click(); }
            return !!item;
            """, text), f"the menu item {text!r}")

    def open_row(self, name):
        self.wait_entry(name)
        self.d.execute(
            """
            const row = [...document.querySelectorAll('.files-panel .file-row')]
              .find(r => r.querySelector('.file-row__name').textContent === arguments[0]);
            row.querySelector('.file-row__open').click();
            """, name)

    def dialog_closed(self):
        self.d.wait_for(lambda: not self.d.execute("return !!document.querySelector('dialog[open]')"),
                        "the dialog closed")

    # Steps --------------------------------------------------------------------------------------
    def test_01_connect_and_list_home(self):
        self.create_vault()
        self.save_fixture_host("Fixture files")
        self.open_host("Fixture files")
        self.trust_and_connect()
        # The panel opens with the session and lists the home directory, where the work folder lies.
        self.wait_text("Remote files")
        self.wait_entry(os.path.basename(self.work))
        self.d.wait_for(lambda: self.d.execute(
            "return document.querySelector('.files-panel input[aria-label=\"Remote directory\"]').value")
            == self.user.pw_dir, "the home directory in the path field")
        self.shot("01-home")

    def test_02_click_opens_in_editor(self):
        self.fill("Remote directory", self.work)
        self.press("Open directory")
        self.wait_entry("report.txt")
        self.open_row("report.txt")
        css = self.editor_of(self.report)
        self.assertIn("quarterly figures", self.d.execute("return document.querySelector(arguments[0]).textContent", css))
        self.d.wait_for(lambda: self.d.execute("return !!document.querySelector('.files-panel .file-row.is-selected')"),
                        "the open file marked in the panel")
        self.shot("02-opened")

    def test_02b_header_stays_over_a_long_folder(self):
        long_folder = os.path.join(self.work, "many")
        os.mkdir(long_folder)
        os.chown(long_folder, self.user.pw_uid, self.user.pw_gid)
        for n in range(150):
            self.write_as(os.path.join(long_folder, f"entry-{n:03}.log"), "")
        self.fill("Remote directory", long_folder)
        self.press("Open directory")
        self.wait_entry("entry-000.log")
        # The rows far below the view are drawn once scrolled to.
        self.d.execute("const s = document.querySelector('.workspace__side'); s.scrollTop = s.scrollHeight;")
        self.wait_entry("entry-149.log")
        self.d.wait_for(lambda: self.in_view(".files-panel .file-row:last-child", ".workspace__side"), "the list's end")
        for control in ("input[aria-label='Remote directory']", "button[aria-label='Parent directory']"):
            self.assertTrue(self.in_view(f".files-panel {control}", ".workspace__side"), f"{control} scrolled away")
        self.shot("02b-long-folder")
        self.press("↑")
        self.wait_entry("report.txt")

    def focused_row(self):
        return self.d.execute("return document.activeElement?.closest('.file-row')"
                              "?.querySelector('.file-row__name').textContent ?? null")

    def test_02c_enter_on_a_folder_moves_focus_to_its_first_row(self):
        # The folder's row goes with the listing it was in; focus goes on to the new listing's first row,
        # also when the panel was scrolled away from the top.
        self.d.execute("const s = document.querySelector('.workspace__side'); s.scrollTop = s.scrollHeight;")
        self.wait_entry("many")
        self.d.execute(
            """
            const row = [...document.querySelectorAll('.files-panel .file-row')]
              .find(r => r.querySelector('.file-row__name').textContent === 'many');
            row.querySelector('.file-row__open').focus();
            """)
        self.assertEqual(self.focused_row(), "many")
        self.type_to_focus("\n")
        self.d.wait_for(lambda: self.focused_row() == "entry-000.log", "focus on the folder's first row")
        self.press("↑")
        self.wait_entry("report.txt")

    def test_02d_a_link_to_a_folder_opens_the_folder(self):
        # A deploy's "current" names a release folder; the row says only that it is a link.
        releases = os.path.join(self.work, "releases")
        release = os.path.join(releases, "v2")
        for folder in (releases, release):
            os.mkdir(folder)
            os.chown(folder, self.user.pw_uid, self.user.pw_gid)
        self.write_as(os.path.join(release, "app.conf"), "listen 8080\n")
        os.symlink("releases/v2", os.path.join(self.work, "current"))
        os.symlink("report.txt", os.path.join(self.work, "report-link"))
        self.fill("Remote directory", self.work)
        self.press("Open directory")
        self.open_row("current (link)")
        self.wait_entry("app.conf")
        self.d.wait_for(lambda: self.d.execute(
            "return document.querySelector('.files-panel input[aria-label=\"Remote directory\"]').value")
            == os.path.realpath(release), "the folder the link names in the path field")
        self.shot("02c-link-to-folder")
        # A link to a file still goes to the editor, which says what it does with links.
        self.fill("Remote directory", self.work)
        self.press("Open directory")
        link = os.path.join(self.work, "report-link")
        self.open_row("report-link (link)")
        self.wait_text(f"Could not open {link}: Text editing requires a regular file; symlinks are not supported")
        self.click_css("button[aria-label=\"Dismiss editor message\"]")
        for name in ("current", "report-link"):
            os.remove(os.path.join(self.work, name))

    def test_03_duplicate(self):
        self.row_menu("report.txt")
        self.menu_item("Duplicate report.txt")
        self.d.wait_for(lambda: self.d.execute(
            "const i = document.querySelector('dialog[open] input'); return i && i.value") == "report copy.txt",
            "the proposed copy name")
        self.shot("03-duplicate-dialog")
        self.in_dialog("Duplicate")
        self.dialog_closed()
        self.wait_text("Duplicated as report copy.txt.")
        self.wait_entry("report copy.txt")
        with open(os.path.join(self.work, "report copy.txt")) as f:
            self.assertEqual(f.read(), "quarterly figures\n")
        with open(self.report) as f:
            self.assertEqual(f.read(), "quarterly figures\n")

    def test_04_new_folder_refuses_bad_names(self):
        self.press("Folder", "//section[contains(@class,'files-panel')]")
        for bad in ("a/b", ".."):
            self.fill("Name", bad, scope=DIALOG)
            self.in_dialog("Save")
            self.wait_text(BAD_NAME)
        self.assertFalse(os.path.exists(os.path.join(self.work, "a")))
        self.fill("Name", "drafts", scope=DIALOG)
        self.in_dialog("Save")
        self.dialog_closed()
        self.wait_text("Created drafts.")
        self.wait_entry("drafts")
        self.assertTrue(os.path.isdir(os.path.join(self.work, "drafts")))

    def test_05_rename(self):
        self.row_menu("report copy.txt")
        self.menu_item("Rename report copy.txt")
        self.fill("Name", "summary-renamed.txt", scope=DIALOG)
        self.in_dialog("Save")
        self.dialog_closed()
        self.wait_text("Renamed to summary-renamed.txt.")
        self.wait_entry("summary-renamed.txt")
        self.wait_entry("report copy.txt", present=False)
        self.assertFalse(os.path.exists(os.path.join(self.work, "report copy.txt")))
        with open(os.path.join(self.work, "summary-renamed.txt")) as f:
            self.assertEqual(f.read(), "quarterly figures\n")

    def test_06_delete(self):
        self.row_menu("drafts")
        self.menu_item("Delete drafts")
        self.wait_text("will be removed from the server. This cannot be undone. Folders must be empty.")
        self.shot("04-delete-dialog")
        self.in_dialog("Delete from server")
        self.dialog_closed()
        self.wait_text("Deleted drafts.")
        self.wait_entry("drafts", present=False)
        self.assertFalse(os.path.exists(os.path.join(self.work, "drafts")))
        self.shot("05-after-actions")

    def test_07_find_file_by_part_of_its_name(self):
        self.press("Find file")
        self.d.wait_for(lambda: self.d.execute(
            "return document.activeElement && document.activeElement.getAttribute('aria-label')")
            == "Find file by name or path", "the finder's field focused")
        # Without a query it offers the open document.
        self.wait_text("Open files · type to search this folder")
        self.assertIn(self.report, self.body_text())
        self.d.type(self.d.execute("return document.activeElement")[ELEMENT], "ebra-no")
        wanted = os.path.join(self.work, "zebra-notes.md")
        self.d.wait_for(lambda: self.d.execute(
            "const s = document.querySelector('.file-finder__results li.is-selected .mono'); return s && s.textContent")
            == wanted, "the found file selected first", timeout=30)
        self.wait_text("1 match")
        self.shot("06-finder")
        self.d.type(self.d.execute("return document.activeElement")[ELEMENT], "\ue007")
        self.dialog_closed()
        self.editor_of(wanted)
        self.shot("07-found-file-open")

    def test_08_shortcut_opens_the_finder(self):
        self.d.execute("document.body.focus()")
        # Control+Shift+P.
        self.d.type(self.d.execute("return document.activeElement || document.body")[ELEMENT], "\ue009\ue008p\ue000")
        self.d.wait_for(lambda: self.d.execute(
            "const d = document.querySelector('dialog[open]'); return !!d && d.textContent.includes('Find a file')"),
            "the finder from the shortcut")
        self.d.type(self.d.execute("return document.activeElement")[ELEMENT], "\ue00c")
        self.dialog_closed()

    def test_09_dark_theme(self):
        # Only a picture to look at: the panel's colours come from the theme's tokens.
        self.d.execute("document.documentElement.setAttribute('data-tv-theme', 'dark')")
        self.row_menu("report.txt")
        self.shot("08-dark")
        self.d.execute("document.documentElement.setAttribute('data-tv-theme', 'light')")

    def test_10_local_tunnel(self):
        self.press("Tunnels", "//div[contains(@class,'session-toolbar__toggles')]")
        self.d.wait_for(lambda: "No tunnels for this connection." in self.body_text()
                        or "Command tunnel_list not found" in self.body_text(), "the tunnels panel")
        if "Command tunnel_list not found" in self.body_text():
            self.skipTest("this build has no tunnel commands")
        self.fill("Destination port", SSHD["SSHD_PORT"])
        # In a low window the new card lands under the long form, and is brought into view.
        before = self.d.window_rect()
        self.d.set_window_rect(width=before["width"], height=560)
        try:
            self.d.execute("document.querySelector('.workspace__side').scrollTop = 0;")
            self.press("Open tunnel")
            self.d.wait_for(lambda: self.in_view(".tunnels-panel .tunnel-card", ".workspace__side"), "the tunnel card in view",
                            timeout=30)
            self.assertGreater(self.d.execute("return document.querySelector('.workspace__side').scrollTop"), 0)
            self.shot("09a-tunnel-in-view")
        finally:
            self.d.set_window_rect(width=before["width"], height=before["height"])
        listener = self.d.wait_for(lambda: self.d.execute(
            "const c = document.querySelector('.tunnels-panel .tunnel-card strong'); return c && c.textContent"),
            "the tunnel card", timeout=30)
        shown = re.fullmatch(r"Device 127\.0\.0\.1:(\d+)", listener)
        self.assertIsNotNone(shown, listener)
        port = int(shown.group(1))
        self.assertNotEqual(port, 0)
        self.wait_text(f"to server 127.0.0.1:{SSHD['SSHD_PORT']}")
        # The forward reaches the server's own sshd, which greets first.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
            self.assertTrue(conn.recv(64).startswith(b"SSH-2.0-"))
        self.shot("09-tunnel-open")
        self.press(f"Close tunnel {port}")
        self.wait_text("No tunnels for this connection.")

        def refused():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
                return False
            except ConnectionRefusedError:
                return True
        self.d.wait_for(refused, "the closed tunnel refusing connections", timeout=10)

    def test_10b_a_taken_local_port_is_said_and_stays_said(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            self.fill("Local port", str(port))
            self.fill("Destination port", SSHD["SSHD_PORT"])
            self.press("Open tunnel")
            sentence = "Local tunnel port could not be bound"
            alert = "const a = document.querySelector('.tunnels-panel [role=alert]'); return a && a.textContent"
            self.d.wait_for(lambda: self.d.execute(alert) == sentence, "the refusal in the panel")
            # Past a few polls of the tunnel list, it is still said; nothing was opened.
            time.sleep(2.5)
            self.assertEqual(self.d.execute(alert), sentence)
            self.assertIn("No tunnels for this connection.", self.body_text())
            self.d.execute("document.querySelector('.tunnels-panel [role=alert]').scrollIntoView({block: 'center'})")
            self.shot("09b-tunnel-port-taken")
        self.fill("Local port", "0")
        self.d.wait_for(lambda: self.d.execute(alert) is None, "the refusal gone with the port it was about")

    def test_11_narrow_window_puts_the_panel_below(self):
        self.press("Files", "//div[contains(@class,'session-toolbar__toggles')]")
        self.wait_text("Remote files")
        before = self.d.window_rect()
        self.d.set_window_rect(width=700, height=800)
        try:
            self.d.wait_for(lambda: self.d.execute("return innerWidth") <= 760, "a narrow window")
            self.d.wait_for(lambda: self.d.execute(
                """
                const side = document.querySelector('.workspace__side').getBoundingClientRect();
                const stage = document.querySelector('.workspace__stage').getBoundingClientRect();
                return side.top >= stage.bottom - 1 && side.width > stage.width - 2;
                """), "the files panel below the terminals, as wide as they are")
            time.sleep(0.5)
            self.shot("10-narrow")
        finally:
            self.d.set_window_rect(width=before["width"], height=before["height"])

    def test_12_hostile_names_are_marked_and_the_undecodable_one_is_refused(self):
        folder = os.path.join(self.work, "hostile")
        os.mkdir(folder)
        os.chown(folder, self.user.pw_uid, self.user.pw_gid)
        for n, case in enumerate(HOSTILE):
            self.write_as(os.path.join(folder, case["text"]), f"case {n}\n")
        self.write_as(os.path.join(folder, LONG_NAME), "long\n")
        # Two names that decode alike: one is not valid UTF-8, the other holds U+FFFD itself.
        undecodable = os.path.join(folder.encode(), b"bad-\xff.txt")
        self.write_as(undecodable, "undecodable\n")
        self.write_as(os.path.join(folder, "bad-\ufffd.txt"), "its twin\n")
        self.fill("Remote directory", folder)
        self.press("Open directory")
        self.wait_entry(LONG_NAME)
        names = self.entries()
        for case in HOSTILE:
            self.assertIn(case["shown"], names, case["case"])
        self.assertEqual(names.count("bad-\ufffd.txt"), 2, names)
        raw = self.d.execute(
            """
            return [...document.querySelectorAll('.files-panel .file-row__name')]
              .filter(e => /[\\p{Cc}\\p{Cf}\\p{Zl}\\p{Zp}]/u.test(e.textContent) || !e.querySelector('bdi'))
              .map(e => e.textContent);
            """)
        self.assertEqual(raw, [])
        # The long name is cut within its row; every row keeps its actions inside the panel.
        outside = self.d.execute(
            """
            const panel = document.querySelector('.files-panel').getBoundingClientRect();
            return [...document.querySelectorAll('.files-panel .file-row')]
              .filter(r => [...r.querySelectorAll('button.tv-button')].some(b => b.getBoundingClientRect().right > panel.right + 0.5))
              .map(r => r.querySelector('.file-row__name').textContent);
            """)
        self.assertEqual(outside, [])
        self.shot("11-hostile-names")

        # The undecodable name cannot be sent back as it reads: deleting it is refused, both files stay.
        self.row_menu("bad-\ufffd.txt")
        self.menu_item("Delete bad-\ufffd.txt")
        self.in_dialog("Delete from server")
        self.wait_dialog_text(UNDECODABLE)
        self.shot("12-undecodable-refused")
        self.in_dialog("Cancel")
        self.dialog_closed()
        with open(undecodable, "rb") as f:
            self.assertEqual(f.read(), b"undecodable\n")
        with open(os.path.join(folder, "bad-\ufffd.txt")) as f:
            self.assertEqual(f.read(), "its twin\n")

        # A download keeps the server's bytes, and suggests the name as the panel shows it.
        bidi = next(c for c in HOSTILE if c["case"] == "right-to-left override")
        self.d.execute(
            """
            const row = [...document.querySelectorAll('.files-panel .file-row')]
              .find(r => r.querySelector('.file-row__name').textContent === arguments[0]);
            [...row.querySelectorAll('button')].find(b => b.textContent === 'Download').click();
            """, bidi["shown"])
        self.wait_text(f"Saved {bidi['shown']} · 7 B.")
        with open(os.path.join(self.downloads, bidi["shown"]), "rb") as f:
            self.assertEqual(f.read(), f"case {HOSTILE.index(bidi)}\n".encode())

    def test_13_a_server_refusing_a_listener_says_why_the_session_ended(self):
        self.save_fixture_host("Refusing server", port=int(SSHD["SSHD_REFUSING_PORT"]))
        self.open_host("Refusing server")
        self.trust_and_connect()
        refused = "Server refused or did not confirm remote forwarding; SSH connection closed"
        self.press("Tunnels", "//div[contains(@class,'session-toolbar__toggles')]")
        self.wait_text("No tunnels for this connection.")
        self.choose("Tunnel type", "remote")
        self.fill("Destination port", SSHD["SSHD_PORT"])
        self.press("Open server listener")
        self.d.wait_for(lambda: self.d.execute(
            "const a = document.querySelector('.tunnels-panel [role=alert]'); return a && a.textContent") == refused,
            "the refusal in the tunnels panel", timeout=30)
        self.d.wait_for(lambda: self.d.execute(
            "const b = document.querySelector('.pane:not([hidden]) .tv-terminal__stopped'); return b && b.textContent")
            == f"Session ended. {refused}", "the refusal in the tab's closed banner", timeout=30)
        time.sleep(1.5)
        self.assertEqual(self.d.execute(
            "const a = document.querySelector('.tunnels-panel [role=alert]'); return a && a.textContent"), refused)
        self.shot("14-remote-refused")


if __name__ == "__main__":
    ready = SSHD is not None and os.geteuid() == 0
    sys.exit(main(FilesAcceptance, None if ready else "no sshd fixture at $TOLVANE_FIXTURES/sshd.env, or not root"))
