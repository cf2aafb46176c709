"""The connection workspace in the real application under Xvfb, against the loopback OpenSSH fixture.

Usage: workspace_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
Needs TOLVANE_FIXTURES with a running sshd fixture (tests/harness/sshd/start.sh); skips without it.
The steps share one data directory and build on each other in order; one restart of the application
checks that a saved layout outlives it.
"""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_session import SSHD, AppSession, main  # noqa: E402
from webdriver import ELEMENT  # noqa: E402


@unittest.skipIf(SSHD is None, "no sshd fixture (TOLVANE_FIXTURES/sshd.env)")
class Workspace(AppSession):
    SHOT_PREFIX = "workspace-"

    @classmethod
    def setUpClass(cls):
        cls.start_app("tolvane-workspace-e2e-")

    # Helpers ------------------------------------------------------------------------------------
    def session_action(self, text):
        self.d.execute("document.querySelector('.session-toolbar details').open = true;")
        self.press(text)

    def views(self):
        return self.ok("session_views")

    def tabs(self):
        return self.d.execute("return [...document.querySelectorAll('[role=tab]')].map(t => t.textContent.trim())")

    def headings(self):
        return self.d.execute(
            "return [...document.querySelectorAll('.pane:not([hidden]) .pane__heading > span:first-child')]"
            ".map(h => h.textContent.trim()).sort()")

    def wait_connected(self, count):
        return self.d.wait_for(lambda: len([v for v in self.views() if v["status"] == "connected"]) == count,
                               f"{count} connected sessions", timeout=60)

    def active_pane_typed(self, marker):
        """Types through whatever has focus and waits for `marker` on a line of the active terminal."""
        self.type_to_focus(f"echo {marker}\n")
        self.d.wait_for(lambda: marker in [line.strip() for line in self.terminal_text().split("\n")],
                        f"{marker} on its own line", timeout=30)

    def pane_heading_background(self):
        return self.d.execute(
            "return getComputedStyle(document.querySelector('.pane.is-active .pane__heading')).backgroundColor")

    def focused_field(self, label):
        return self.d.execute("return document.activeElement === arguments[0]", {ELEMENT: self.field(label)})

    # Steps --------------------------------------------------------------------------------------
    def test_01_create_vault(self):
        self.create_vault()
        self.wait_text("Add your first connection")
        # The recovery key dialog closes into the workspace, not onto the page body.
        self.d.wait_for(lambda: self.d.execute("return document.activeElement?.textContent.trim()") == "Add a host",
                        "focus on Add a host")

    def test_02_sidebar_click_opens_a_tab_with_the_key_review(self):
        self.save_fixture_host("Fixture one", SSHD["SSHD_USER"])
        self.wait_text("Ready to connect")
        self.open_host("Fixture one")
        self.wait_text("Verify this server", timeout=60)
        text = self.body_text()
        fingerprints = [SSHD[k] for k in ("SSHD_HOST_FP_ED25519", "SSHD_HOST_FP_ECDSA", "SSHD_HOST_FP_RSA")]
        self.assertTrue(any(fp in text for fp in fingerprints), text)
        self.assertTrue(any(fp.startswith("SHA256:") for fp in fingerprints))
        self.assertIn(f"{SSHD['SSHD_HOST']}:{SSHD['SSHD_PORT']}", text)
        self.assertIn("Remember this key in my encrypted vault.", text)
        self.assertEqual(self.tabs(), ["Fixture one"])
        self.shot("01-verify-server")
        self.press("Trust & connect")
        self.wait_connected(1)
        self.wait_text("Connected · SSH")
        self.d.wait_for(lambda: "Verify this server" not in self.body_text(), "the review closed")
        # Remembered: the vault now trusts the key, so a second connection asks nothing.
        self.shot("02-connected")

    def test_03_terminal_echo(self):
        self.d.wait_for(lambda: self.d.execute("return !!document.querySelector('.pane:not([hidden]) .xterm')"),
                        "the terminal", timeout=30)
        self.type_in_terminal("echo marker-42\n")
        self.d.wait_for(lambda: "marker-42" in [line.strip() for line in self.terminal_text().split("\n")],
                        "marker-42 on its own line", timeout=30)
        self.shot("03-echo")

    def expanded(self):
        return self.d.execute("return document.querySelector('aside.connections-sidebar').dataset.expanded")

    def test_04_second_tab_and_split(self):
        # By keys alone, with the pointer resting over the workspace: K, the host's name, Tab to its row,
        # Enter. The sidebar K opened collapses once the new terminal takes focus.
        pointer = {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "x": 900, "y": 500, "origin": "viewport", "duration": 0}]}
        self.d.cmd("POST", "/actions", {"actions": [pointer]})
        self.chord_to_focus("\ue009", "\ue008", "k")
        self.d.wait_for(lambda: self.focus_within("input[aria-label='Search connections']"), "the host search")
        self.type_to_focus("Fixture")
        for _ in range(12):
            if self.focus_within(".host-row__open"):
                break
            self.type_to_focus("\ue004")  # Tab
        self.assertTrue(self.focus_within(".host-row__open"), "Tab reached no host row")
        self.assertEqual(self.expanded(), "true")
        self.type_to_focus("\n")
        self.wait_connected(2)
        self.d.wait_for(lambda: len(self.tabs()) == 2, "two tabs")
        self.d.wait_for(lambda: self.focus_within(".pane:not([hidden]) .xterm"), "focus in the new terminal")
        self.d.wait_for(lambda: self.expanded() == "false", "the sidebar collapsed off the new terminal")
        # The new tab replaces the shown one as a single pane.
        self.d.wait_for(lambda: len(self.headings()) == 1, "one pane heading")
        self.session_action("Split pane")
        self.d.wait_for(lambda: len(self.headings()) == 2, "two pane headings")
        # The second tab of one host carries a number wherever its name shows.
        self.assertEqual(self.headings(), ["Pane 1: Fixture one (2)", "Pane 2: Fixture one"])
        # The menu that had focus is gone: typing goes on in the pane just added.
        self.d.wait_for(lambda: self.focus_within(".pane[aria-label='Pane 2: Fixture one'] .xterm"),
                        "focus in the new pane")
        self.active_pane_typed("in-the-new-pane")
        separator = self.d.execute(
            "const s = document.querySelector('[role=separator]');"
            "return [s.getAttribute('aria-label'), s.getAttribute('aria-valuetext')]")
        self.assertEqual(separator, ["Resize split root", "First pane 50 percent"])
        # The divider's keys move it and stay within its limits.
        divider = self.d.find("[role=separator]")
        self.d.type(divider, "\ue014\ue014")  # ArrowRight twice
        self.d.wait_for(lambda: self.d.execute(
            "return document.querySelector('[role=separator]').getAttribute('aria-valuenow')") == "54", "ratio 54")
        self.d.type(self.d.find("[role=separator]"), "\ue010")  # End
        self.d.wait_for(lambda: self.d.execute(
            "return document.querySelector('[role=separator]').getAttribute('aria-valuenow')") == "80", "ratio 80")
        self.d.type(self.d.find("[role=separator]"), "\ue007")  # Enter resets
        self.d.wait_for(lambda: self.d.execute(
            "return document.querySelector('[role=separator]').getAttribute('aria-valuenow')") == "50", "ratio 50")
        self.shot("04-split")

    def test_04b_paper_palette_lights_its_pane_heading(self):
        self.assertEqual(self.pane_heading_background(), "rgb(23, 27, 35)")
        self.d.execute(
            "const s = document.querySelector('.pane.is-active select[aria-label=\"Terminal colors\"]');"
            "s.value = 'Paper'; s.dispatchEvent(new Event('change', {bubbles: true}));")
        self.d.wait_for(lambda: self.pane_heading_background() == "rgb(248, 250, 245)", "the Paper heading")
        self.shot("04b-paper-pane")

    def test_05_close_one_of_two_panes(self):
        ids = [v["id"] for v in self.views()]
        self.click_css(".session-tab__close:not(.is-active)")
        self.d.wait_for(lambda: len(self.tabs()) == 1, "one tab left")
        self.d.wait_for(lambda: len(self.headings()) == 1, "a single pane")
        self.assertFalse(self.d.execute("return !!document.querySelector('[role=separator]')"))
        self.assertEqual(len(self.views()), len(ids) - 1)
        # Focus moves to the terminal that remains, so typing goes on without a click.
        self.d.wait_for(lambda: self.focus_within(".pane:not([hidden]) .xterm"), "focus in the remaining terminal")
        self.active_pane_typed("after-close-5")
        self.shot("05-single-pane")

    def test_06_lock_keeps_sessions_by_default(self):
        self.open_host("Fixture one")
        self.wait_connected(2)
        before = sorted(v["id"] for v in self.views())
        self.press("Lock vault")
        self.wait_text("Welcome back")
        self.shot("06-locked")
        self.unlock()
        # Sessions survive a lock unless "disconnect on lock" is set: the tabs come back connected.
        self.d.wait_for(lambda: len(self.tabs()) == 2, "the tabs after unlock")
        self.assertEqual(sorted(v["id"] for v in self.views() if v["status"] == "connected"), before)
        self.wait_text("Connected · SSH")
        self.shot("07-unlocked-tabs")

    def test_07_save_a_layout_of_two_tabs(self):
        self.session_action("Split pane")
        self.d.wait_for(lambda: len(self.headings()) == 2, "two pane headings")
        self.d.execute("document.querySelector('.workspace__options').open = true;")
        self.press("Save layout")
        self.wait_text("Save workspace layout")
        self.d.wait_for(lambda: self.focused_field("Workspace name"), "focus on the name field")
        self.assertIn("2 saved-host tabs · Side by side 50%", self.body_text())
        self.fill("Workspace name", "Two boxes")
        self.shot("08-save-layout")
        self.press("Save workspace")
        self.d.wait_for(lambda: "Save workspace layout" not in self.body_text(), "the dialog closed")
        layouts = self.ok("vault_snapshot")["layouts"]
        self.assertEqual([(l["label"], len(l["tabs"])) for l in layouts], [("Two boxes", 2)])

    def test_07b_name_this_tab_starts_in_its_field(self):
        self.session_action("Name tab")
        self.wait_text("Name this tab")
        self.d.wait_for(lambda: self.focused_field("Tab name"), "focus on the tab name field")
        self.chord_to_focus("\ue009", "a")
        self.type_to_focus("Left box\n")
        self.d.wait_for(lambda: "Left box" in self.tabs(), "the tab named")
        self.assertFalse(self.dialog_open("Name this tab"))

    def click_then_type(self, element, text):
        """A pointer click on `element` and then `text` typed into whatever has focus, sent as one sequence."""
        click = [{"type": "pointerMove", "origin": {ELEMENT: element}, "x": 0, "y": 0},
                 {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        keys = [{"type": "pause", "duration": 0}] * len(click)
        for char in text.replace("\n", "\ue007"):
            keys += [{"type": "keyDown", "value": char}, {"type": "keyUp", "value": char}]
        self.d.cmd("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": click},
            {"type": "key", "id": "keyboard", "actions": keys}]})
        self.d.cmd("DELETE", "/actions")

    def test_07c_keys_typed_right_after_closing_a_split_tab_reach_the_remaining_terminal(self):
        self.d.wait_for(lambda: len(self.headings()) == 2, "two panes")
        self.d.wait_for(lambda: self.d.execute(
            "const t = document.querySelector('.pane.is-active .xterm-helper-textarea');"
            "if (t) t.focus(); return !!t && document.activeElement === t;"), "typing in the active terminal")
        # A real click on the other tab's close button and the keys right behind it, in one input sequence,
        # so that they come while the core is still closing that session.
        self.click_then_type(self.d.find(".session-tab__close:not(.is-active)"), "echo typed-at-once-7c\n")
        self.d.wait_for(lambda: len(self.tabs()) == 1, "one tab left")
        self.d.wait_for(lambda: "typed-at-once-7c" in [line.strip() for line in self.terminal_text().split("\n")],
                        "the whole line in the remaining terminal", timeout=30)
        self.shot("08c-typed-after-close")

    def test_08_layout_reopens_after_restart(self):
        type(self).restart_app()
        self.unlock()
        self.assertEqual(self.views(), [])
        self.d.execute("document.querySelector('.workspace__options').open = true;")
        self.press("Workspaces (1)")
        self.wait_text("Two boxes")
        self.press("Open")
        self.wait_text("Open Two boxes")
        self.assertIn("Open selected hosts in new tabs.", self.body_text())
        self.shot("09-open-layout")
        self.press("Open selected hosts")
        self.wait_connected(2)
        self.d.wait_for(lambda: len(self.headings()) == 2, "both panes of the layout", timeout=30)
        # Two tabs of one host are told apart by a number on the second.
        self.assertEqual(self.tabs(), ["Fixture one", "Fixture one (2)"])
        self.shot("10-layout-reopened")

    def test_09_group_username(self):
        group = {"id": "", "label": "Fixture users", "parentId": None, "username": SSHD["SSHD_USER"], "port": None,
                 "identityId": None}
        snapshot = self.ok("vault_save_group", {"group": group})
        group_id = next(g["id"] for g in snapshot["groups"] if g["label"] == "Fixture users")
        self.save_fixture_host("Group box", "", group_id=group_id)
        self.open_host("Group box")
        self.d.wait_for(lambda: any(v["label"] == "Group box" and v["status"] == "connected" for v in self.views()),
                        "the group host connected", timeout=60)
        row = next(v for v in self.views() if v["label"] == "Group box")
        self.assertEqual(row["username"], SSHD["SSHD_USER"])
        self.shot("11-group-username")

    def test_10_exit_ends_the_session(self):
        self.d.wait_for(lambda: self.d.execute("return !!document.querySelector('.pane.is-active .xterm, .pane:not([hidden]) .xterm')"),
                        "the terminal", timeout=30)
        self.type_in_terminal("exit 0\n")
        self.wait_text("Session ended · exit 0.", timeout=30)
        self.shot("12-session-ended")

    def test_11_one_time_credential(self):
        self.save_fixture_host("No key box", SSHD["SSHD_USER"], with_password=False)
        before = len(self.views())
        self.open_host("No key box")
        self.wait_text("Connect to No key box")
        self.assertIn("Used for this connection only. Edit the host to save an encrypted identity.", self.body_text())
        self.shot("13-credential-prompt")
        self.press("Cancel")
        self.d.wait_for(lambda: "Connect to No key box" not in self.body_text(), "the prompt closed")
        self.assertEqual(len(self.views()), before)
        self.open_host("No key box")
        self.wait_text("Connect to No key box")
        self.fill("Password", SSHD["SSHD_PASSWORD"])
        self.press("Connect")
        self.d.wait_for(lambda: any(v["label"] == "No key box" and v["status"] == "connected" for v in self.views()),
                        "the one-time credential connected", timeout=60)
        self.d.wait_for(lambda: "Connect to No key box" not in self.body_text(), "the prompt closed")
        with open(os.path.join(self.home, "app.tolvane.ssh", "user-vault.json"), "rb") as vault:
            self.assertNotIn(SSHD["SSHD_PASSWORD"].encode(), vault.read())

    def test_12_escape_rejects_an_unknown_key(self):
        self.save_fixture_host("RSA box", SSHD["SSHD_USER"], port=int(SSHD["SSHD_RSA_PORT"]))
        self.open_host("RSA box")
        self.wait_text("Verify this server", timeout=60)
        self.d.execute("document.activeElement && document.activeElement.blur()")
        dialog = self.d.find("dialog[open]")
        self.d.type(dialog, "\ue00c")  # Escape
        self.d.wait_for(lambda: any(v["label"] == "RSA box" and v["status"] == "failed" for v in self.views()),
                        "the rejected session failed", timeout=30)
        self.wait_text("Connection failed")
        # Focus goes on to the failed tab's one action, and the footer says what happened in words.
        self.d.wait_for(lambda: self.d.execute("return document.activeElement?.textContent.trim()") == "Close tab",
                        "focus on Close tab")
        self.assertEqual(self.d.execute("return document.querySelector('.workspace__footer span').textContent"),
                         "Connection failed.")
        self.shot("14-rejected-key")
        self.press("Close tab")
        self.d.wait_for(lambda: not any(v["label"] == "RSA box" for v in self.views()), "the failed tab closed")
        self.d.wait_for(lambda: "RSA box" not in self.tabs(), "the failed tab gone")

    def test_12b_key_review_after_a_credential_prompt(self):
        self.save_fixture_host("RSA without key", SSHD["SSHD_USER"], port=int(SSHD["SSHD_RSA_PORT"]), with_password=False)
        self.open_host("RSA without key")
        self.wait_text("Connect to RSA without key")
        self.d.wait_for(lambda: self.focused_field("Password"), "focus on the password field")
        self.fill("Password", SSHD["SSHD_PASSWORD"])
        self.press("Connect")
        self.wait_text("Verify this server", timeout=60)
        # First focus is the review's first field, not its close button.
        self.d.wait_for(lambda: self.focused_field("Remember this key in my encrypted vault."), "focus on the first check")
        covered = self.d.execute(
            "const a = document.querySelector('.connections-sidebar').getBoundingClientRect();"
            "const hit = document.elementFromPoint(a.left + a.width / 2, a.top + a.height / 2);"
            "return !hit || !hit.closest('.connections-sidebar');")
        self.assertTrue(covered, "the sidebar is drawn above the review's backdrop")
        self.shot("14b-review-after-prompt")
        self.press("Trust & connect")
        self.d.wait_for(lambda: any(v["label"] == "RSA without key" and v["status"] == "connected" for v in self.views()),
                        "the session connected", timeout=60)
        # Typing goes on in the new terminal without a click.
        self.d.wait_for(lambda: self.focus_within(".pane:not([hidden]) .xterm"), "focus in the new terminal", timeout=30)
        self.active_pane_typed("after-review-12b")

    def test_13_layout_with_a_skipped_credential_and_a_deleted_host(self):
        snapshot = self.ok("vault_snapshot")
        by_label = {h["label"]: h for h in snapshot["hosts"]}
        gone = self.save_fixture_host("Soon gone", SSHD["SSHD_USER"])
        template = {"id": "", "label": "Three boxes",
                    "tabs": [{"hostId": by_label["Fixture one"]["id"], "title": "first"},
                             {"hostId": gone["id"], "title": "second"},
                             {"hostId": by_label["No key box"]["id"], "title": "third"}],
                    "activeTab": 0, "panes": None,
                    "tree": {"type": "split", "orientation": "columns", "ratio": 50,
                             "first": {"type": "leaf", "tab": 0},
                             "second": {"type": "split", "orientation": "rows", "ratio": 50,
                                        "first": {"type": "leaf", "tab": 1}, "second": {"type": "leaf", "tab": 2}}},
                    "orientation": "columns", "ratio": 50}
        revision = self.ok("vault_snapshot")["revision"]
        self.ok("vault_save_layout", {"layout": template, "revision": revision})
        current = next(h for h in self.ok("vault_snapshot")["hosts"] if h["id"] == gone["id"])
        self.ok("vault_delete_host", {"id": gone["id"], "version": current["version"]})
        self.ok("shell:test_emit", {"event": "sync-updated"})
        self.d.wait_for(lambda: "Soon gone" not in self.body_text(), "the deleted host left the sidebar")
        tabs_before = len(self.views())
        self.d.execute("document.querySelector('.workspace__options').open = true;")
        if "Three boxes" not in self.body_text():
            self.press("Workspaces (2)")
        self.wait_text("Three boxes")
        self.d.click(self.d.xpath_all("//li[.//*[normalize-space(.)='Three boxes']]//button[normalize-space(.)='Open']")[0])
        self.wait_text("Open Three boxes")
        self.assertIn("Host unavailable · skipped", self.body_text())
        self.assertIn(f"{SSHD['SSHD_USER']}@{SSHD['SSHD_HOST']}:{SSHD['SSHD_PORT']}", self.body_text())
        self.shot("15-review-layout")
        self.press("Open selected hosts")
        self.wait_text("Connect to No key box", timeout=60)
        self.assertIn("Opening workspace…", self.body_text())
        self.press("Cancel")
        self.wait_text("third: credentials skipped", timeout=60)
        self.d.wait_for(lambda: "Opening workspace…" not in self.body_text(), "the opening finished")
        self.assertEqual(len(self.views()), tabs_before + 1)
        self.assertIn("first", self.tabs())
        self.assertEqual(len(self.headings()), 1)
        self.shot("16-layout-partly-opened")

    def test_14_stop_opening_closes_what_started(self):
        tabs_before = sorted(v["id"] for v in self.views())
        self.d.execute("document.querySelector('.workspace__options').open = true;")
        self.wait_text("Three boxes")
        self.d.click(self.d.xpath_all("//li[.//*[normalize-space(.)='Three boxes']]//button[normalize-space(.)='Open']")[0])
        self.press("Open selected hosts")
        self.wait_text("Connect to No key box", timeout=60)
        # The prompt covers the workspace, so it offers the stop itself. The first tab connects meanwhile
        # (the tabs connect together), and may or may not have settled when the stop comes.
        self.d.click(self.d.xpath_all("//dialog[@open]//button[normalize-space(.)='Stop opening workspace']")[0])
        self.d.wait_for(lambda: "Opening workspace…" not in self.body_text(), "the opening stopped")
        self.d.wait_for(lambda: "Connect to No key box" not in self.body_text(), "the prompt answered")
        # A tab that had settled (connected) stays; one still connecting is closed; nothing else is left open.
        self.d.wait_for(lambda: all(v["status"] == "connected" for v in self.views() if v["id"] not in tabs_before),
                        "no new tab left connecting", timeout=30)
        time.sleep(1)  # the page's last polls, so that a late start would have shown
        new = [v for v in self.views() if v["id"] not in tabs_before]
        self.assertLessEqual(len(new), 1, new)
        self.assertTrue(all(v["label"] == "Fixture one" and v["status"] == "connected" for v in new), new)

    def test_15_lock_with_disconnect_on_lock_ends_every_tab(self):
        self.assertTrue(self.tabs())
        preferences = dict(self.ok("workspace_preferences"), disconnectOnLock=True)
        self.ok("workspace_save_preferences", {"preferences": preferences})
        self.press("Lock vault")
        self.wait_text("Welcome back")
        self.unlock()
        # Every session was closed with the lock, so the workspace opens empty.
        self.wait_text("Ready to connect")
        self.assertEqual(self.tabs(), [])
        self.assertEqual(self.views(), [])
        self.shot("17-unlocked-after-disconnect")

    def test_16_quick_connect_opens_a_tab_that_layouts_leave_out(self):
        self.fill_quick_connect()
        self.d.wait_for(lambda: any(v["hostId"] == "" and v["status"] == "connected" for v in self.views()),
                        "the quick session connected", timeout=60)
        self.d.wait_for(lambda: len(self.tabs()) == 1, "its tab")
        self.d.wait_for(lambda: len(self.headings()) == 1, "its pane")
        # A quick session belongs to no saved host, so there is nothing a layout could keep.
        self.d.execute("document.querySelector('.workspace__options').open = true;")
        self.assertFalse(self.d.enabled(self.button("Save layout")))
        self.shot("18-quick-connect")

    def test_17_narrow_window_stacks_panes(self):
        self.d.execute("document.querySelector('.workspace__options').open = false;")
        self.open_host("Fixture one")
        self.wait_connected(2)
        self.d.wait_for(lambda: len(self.tabs()) == 2, "two tabs")
        self.d.set_window_rect(width=700, height=800)
        self.d.wait_for(lambda: self.d.execute("return innerWidth") <= 760, "a narrow window")
        try:
            # The page has taken the narrow layout once the on-screen keys are there.
            self.d.wait_for(lambda: self.d.execute(
                "return !!document.querySelector('[aria-label=\"Terminal shortcut keys\"]')"), "the on-screen keys")
            time.sleep(0.5)  # the window manager-less resize settles in steps
            self.session_action("Split pane")
            self.d.wait_for(lambda: len(self.headings()) == 2, "two pane headings")
            orientation = self.d.execute("return document.querySelector('[role=separator]').getAttribute('aria-orientation')")
            self.assertEqual(orientation, "horizontal")
            boxes = self.d.execute(
                "return [...document.querySelectorAll('.pane:not([hidden])')].map(p => p.getBoundingClientRect())"
                ".map(r => [Math.round(r.left), Math.round(r.top)])")
            self.assertEqual(len({left for left, _ in boxes}), 1, boxes)  # one above the other
            self.click_css("button[aria-label='Make first pane larger']")
            self.d.wait_for(lambda: self.d.execute(
                "return document.querySelector('[role=separator]').getAttribute('aria-valuenow')") == "55", "ratio 55")
            self.shot("19-narrow-stacked")
        finally:
            self.d.set_window_rect(width=1320, height=840)

    def close_every_tab(self):
        for view in self.views():
            self.ok("session_close", {"id": view["id"]})
        self.d.wait_for(lambda: self.tabs() == [], "no tabs left", timeout=30)

    def test_18_sixteen_tab_layout_opens_together_and_keeps_the_active_tab_in_view(self):
        self.close_every_tab()
        host = next(h for h in self.ok("vault_snapshot")["hosts"] if h["label"] == "Fixture one")
        leaf = lambda tab: {"type": "leaf", "tab": tab}  # noqa: E731
        split = lambda o, a, b: {"type": "split", "orientation": o, "ratio": 50, "first": a, "second": b}  # noqa: E731
        template = {"id": "", "label": "Sixteen", "tabs": [{"hostId": host["id"], "title": "Fixture one"}] * 16,
                    "activeTab": 0, "panes": None,
                    "tree": split("columns", split("rows", leaf(0), leaf(1)), split("rows", leaf(2), leaf(3))),
                    "orientation": "columns", "ratio": 50}
        self.ok("vault_save_layout", {"layout": template, "revision": self.ok("vault_snapshot")["revision"]})
        self.ok("shell:test_emit", {"event": "sync-updated"})
        self.d.execute("document.querySelector('.workspace__options').open = true;")
        if "Sixteen" not in self.body_text():
            self.press("Workspaces (3)")
        self.wait_text("Sixteen")
        self.d.click(self.d.xpath_all("//li[.//*[normalize-space(.)='Sixteen']]//button[normalize-space(.)='Open']")[0])
        self.wait_text("Open Sixteen")
        # The tabs connect together: several are under way at once (one after another, never more than one).
        # The server's listener is held still meanwhile, so every connection waits for the server's greeting
        # and the count does not depend on how fast the machine connects one; it is held only until the
        # count is seen, or the wait gives up.
        with open(SSHD["SSHD_PID_FILE"]) as pid_file:
            listener = int(pid_file.read().split()[0])
        under_way = lambda: len([v for v in self.views() if v["status"] in ("connecting", "hostKey")])  # noqa: E731
        os.kill(listener, signal.SIGSTOP)
        try:
            self.press("Open selected hosts")
            self.d.wait_for(lambda: under_way() >= 2, "several tabs under way at once", timeout=30)
        finally:
            os.kill(listener, signal.SIGCONT)
        shown = False
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            rows = self.views()
            if not shown and self.headings():
                self.shot("20-sixteen-opening")
                shown = True
            if len([v for v in rows if v["status"] == "connected"]) == 16:
                break
        self.wait_connected(16)
        self.d.wait_for(lambda: "Opening workspace…" not in self.body_text(), "the opening finished", timeout=60)
        self.assertEqual(self.tabs(), ["Fixture one"] + [f"Fixture one ({n})" for n in range(2, 17)])
        self.assertEqual(len(self.headings()), 4)
        active_in_view = """
            const strip = document.querySelector('.workspace__tabs').getBoundingClientRect();
            const tabs = [...document.querySelectorAll('[role=tab]')];
            const i = tabs.findIndex(t => t.getAttribute('aria-selected') === 'true');
            const tab = tabs[i].getBoundingClientRect();
            const close = document.querySelectorAll('[data-tab-close]')[i].getBoundingClientRect();
            return [i, tab.left >= strip.left - 0.5 && close.right <= strip.right + 0.5,
                    [...document.querySelectorAll('.tab-strip__more')].map(b => b.getAttribute('aria-label'))];
        """
        index, in_view, more = self.d.execute(active_in_view)
        self.assertEqual((index, in_view), (0, True))
        self.assertTrue(any(m.endswith("more tabs to the right") for m in more), more)
        self.chord_to_focus("\ue009", "\ue00e")  # Control+PageUp: back from the first to the last
        self.d.wait_for(lambda: self.d.execute(active_in_view)[0] == 15, "the last tab active")
        index, in_view, more = self.d.execute(active_in_view)
        self.assertTrue(in_view, "the last tab out of the bar's view")
        self.assertTrue(any(m.endswith("more tabs to the left") for m in more), more)
        self.shot("21-sixteen-last-tab")

    def pointer_click(self, x, y):
        """A primary click through the window at viewport point (x, y), as the pointer gives it."""
        self.d.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                      "actions": [
            {"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(y), "duration": 0},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        self.d.cmd("DELETE", "/actions")

    def strip_button(self, css, index):
        """The box of the `index`th button matching `css` in the tab strip, and whether it lies in view."""
        return self.d.execute(
            """
            const strip = document.querySelector('.workspace__tabs').getBoundingClientRect();
            const all = [...document.querySelectorAll(arguments[0])];
            const r = all.at(arguments[1]).getBoundingClientRect();
            return [r.left, r.top, r.width, r.height, r.left >= strip.left + 70 && r.right <= strip.right - 70];
            """, css, index)

    def test_18b_a_press_on_the_lower_half_of_a_tab_or_its_close_button_acts_at_sixteen_tabs(self):
        selected = "return [...document.querySelectorAll('[role=tab]')].findIndex(t => t.getAttribute('aria-selected') === 'true')"
        self.assertEqual(self.d.execute(selected), 15)
        # The strip is turned to its end; the tab before the last is in view. Pressed 3 px above its bottom.
        left, top, width, height, shown = self.strip_button("[role=tab]", 14)
        self.assertTrue(shown)
        self.pointer_click(left + width / 2, top + height - 3)
        self.d.wait_for(lambda: self.d.execute(selected) == 14, "the pressed tab active")
        # "‹ N" pages the strip back; a tab of the page it brings takes a press low on it too.
        more = self.d.execute("const r = document.querySelector('.tab-strip__more.is-before').getBoundingClientRect();"
                              "return [r.left + r.width / 2, r.top + r.height / 2]")
        before = self.strip_button("[role=tab]", 8)
        self.pointer_click(*more)
        self.d.wait_for(lambda: self.strip_button("[role=tab]", 8)[0] != before[0], "the strip paged back")
        index = next(i for i in range(14) if self.strip_button("[role=tab]", i)[4])
        left, top, width, height, _ = self.strip_button("[role=tab]", index)
        self.pointer_click(left + width / 2, top + height - 3)
        self.d.wait_for(lambda: self.d.execute(selected) == index, f"tab {index} active")
        # Its close button, pressed just as low, closes it.
        left, top, width, height, _ = self.strip_button("[data-tab-close]", index)
        self.pointer_click(left + width / 2, top + height - 3)
        self.d.wait_for(lambda: len(self.tabs()) == 15, "the tab closed")
        self.wait_connected(15)
        self.shot("21b-fifteen-tabs")

    def test_19_small_window_with_the_editor_open(self):
        self.chord_to_focus("\ue009", "\ue00f")  # Control+PageDown: back to the first, in the layout's panes
        self.session_action("Single pane")
        self.d.set_window_rect(width=900, height=600)
        try:
            self.d.wait_for(lambda: self.d.execute("return innerWidth") <= 900, "a small window")
            if not self.d.find_all(".files-panel"):
                self.press("Files")
            # The login folder, which follows the terminal and holds few entries, all drawn.
            self.d.wait_for(lambda: self.d.execute(
                """
                const row = [...document.querySelectorAll('.files-panel .file-row')]
                  .find(r => r.querySelector('.file-row__name').textContent === '.profile');
                if (row) row.querySelector('.file-row__open').click();
                return !!row;
                """), ".profile in the files panel", timeout=30)
            folder = self.d.execute("return document.querySelector('.files-panel input[aria-label=\"Remote directory\"]').value")
            self.editor_of(f"{folder}/.profile")
            time.sleep(0.5)
            room = self.d.execute(
                """
                const stage = document.querySelector('.editor-stage').getBoundingClientRect();
                // A tool bar that scrolls sideways brings each action into view, as focus moving to it does.
                const actions = [...document.querySelectorAll('.editor-stage__toolbar button')].map(b => {
                  b.scrollIntoView({block: 'nearest', inline: 'nearest'});
                  const r = b.getBoundingClientRect();
                  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                  return [b.textContent.trim(), r.left >= stage.left - 0.5 && r.right <= stage.right + 0.5
                          && r.bottom <= innerHeight && !!hit && b.contains(hit), hit && hit.className];
                });
                return [Math.round(document.querySelector('.pane-area').getBoundingClientRect().height), actions];
                """)
            terminal, actions = room
            self.assertGreaterEqual(terminal, 200, room)
            self.assertTrue(any(name.startswith("Save as administrator") for name, _, _ in actions), actions)
            self.assertTrue(all(reachable for _, reachable, _ in actions), actions)
            self.shot("22-small-window-editor")
        finally:
            self.d.set_window_rect(width=1320, height=840)


if __name__ == "__main__":
    sys.exit(main(Workspace))
