"""The real application under Xvfb, driven through WebKitWebDriver against the real core.

Usage: acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
Run inside an X server (xvfb-run -a). Each step saves a screenshot into SCREENSHOT_DIR.
"""

import os
import re
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_session import PASSPHRASE, SSHD, AppSession, main  # noqa: E402
from webdriver import ELEMENT  # noqa: E402

APP_ORIGIN = "tolvane://localhost"
# The recovery key text the core makes: "recovery-v1:<vault id>:<secret>" in lowercase hex.
RECOVERY_KEY_FORM = r"^recovery-v1:[0-9a-f]{32}:[0-9a-f]{64}$"

# The rows the recovery key wraps into, as its text area lays them out (shared with the screen tests).
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../ui/tests/key-rows.js")) as f:
    KEY_ROWS = f.read() + "\nreturn keyRows(document.querySelector('textarea'));"
KEY_SELECTION = """
const area = document.querySelector('textarea');
return {focused: document.activeElement === area, start: area.selectionStart, end: area.selectionEnd,
        length: area.value.length};
"""


class Acceptance(AppSession):
    """One application run with a fresh data directory; the steps build on each other in order."""

    @classmethod
    def setUpClass(cls):
        home = cls.make_home("tolvane-e2e-")
        cls.data_dir = os.path.join(home, "app.tolvane.ssh")
        # Native dialogs answer from a script: the first one (the page download below) saves here.
        cls.download_target = os.path.join(home, "saved-download.json")
        answers = os.path.join(home, "dialog-answers.txt")
        cls.backup_target = os.path.join(home, "exported-vault.json")
        cls.hosts_target = os.path.join(home, "exported-hosts.json")
        # The user's Documents folder (named in user-dirs.dirs as on a desktop), where every dialog starts.
        cls.documents = os.path.join(home, "Papers")
        os.makedirs(cls.documents)
        os.makedirs(os.path.join(home, "config"))
        with open(os.path.join(home, "config", "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOCUMENTS_DIR="{cls.documents}"\n')
        cls.recovery_target = os.path.join(cls.documents, "brindmark-recovery-key.txt")
        with open(answers, "w") as f:
            f.write(cls.documents + "/\n" + cls.download_target + "\n" + cls.backup_target + "\n" +
                    cls.hosts_target + "\n")
        cls.env["TOLVANE_TEST_DIALOG_ANSWERS"] = answers
        cls.dialog_log = os.path.join(home, "dialogs.log")
        cls.env["TOLVANE_TEST_DIALOG_LOG"] = cls.dialog_log
        # The recently used files already name the files saved below, as a desktop portal's dialog records
        # them: the vault's keys and exports must leave that list, anything else stays.
        cls.recent_list = os.path.join(home, "recently-used.xbel")
        cls.unrelated_recent = os.path.join(home, "holiday.jpg")
        with open(cls.recent_list, "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<xbel version="1.0"\n'
                    ' xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"\n'
                    ' xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">\n')
            for path in (cls.recovery_target, cls.download_target, cls.backup_target, cls.unrelated_recent):
                f.write(f'<bookmark href="{cls.file_uri(path)}" added="2026-01-01T00:00:00Z" '
                        'modified="2026-01-01T00:00:00Z" visited="2026-01-01T00:00:00Z">'
                        '<info><metadata owner="http://freedesktop.org"><mime:mime-type type="text/plain"/>'
                        '<bookmark:applications><bookmark:application name="Files" exec="&apos;files %u&apos;" '
                        'modified="2026-01-01T00:00:00Z" count="1"/></bookmark:applications></metadata></info>'
                        '</bookmark>\n')
            f.write("</xbel>\n")
        cls.launch()
        cls.recovery_key = None

    # Helpers ------------------------------------------------------------------------------------
    @staticmethod
    def file_uri(path):
        return "file://" + urllib.parse.quote(path)

    def recent_files(self):
        with open(self.recent_list) as f:
            text = f.read()
        return [p for p in (self.recovery_target, self.download_target, self.backup_target, self.unrelated_recent)
                if self.file_uri(p) in text]

    def dialogs_asked(self):
        with open(self.dialog_log) as f:
            return [tuple(line.rstrip("\n").split("\t")) for line in f]

    def calls(self):
        kind, value = self.d.invoke("shell:test_calls")
        self.assertEqual(kind, "ok")
        return value

    def served_page(self):
        """The start-up facts and the first screen of the document the shell serves for the page now, read
        from a frame that runs no script (so it shows the document as it came)."""
        return self.d.execute_async(
            """
            const done = arguments[0];
            const frame = document.createElement('iframe');
            frame.setAttribute('sandbox', 'allow-same-origin');
            frame.onload = () => {
              const root = frame.contentDocument.getElementById('root');
              const screen = root.querySelector('#gateway-heading, .loading-screen');
              done({facts: root.dataset.startup ? JSON.parse(root.dataset.startup) : null,
                    screen: screen ? screen.textContent : null});
              frame.remove();
            };
            frame.src = '/';
            document.body.appendChild(frame);
            """
        )

    def vault_file(self):
        return os.path.join(self.data_dir, "user-vault.json")

    def snapshot(self):
        kind, value = self.d.invoke("vault_snapshot")
        self.assertEqual(kind, "ok")
        return value

    def host_named(self, label):
        return next((h for h in self.snapshot()["hosts"] if h["label"] == label), None)

    def assertOwnerOnly(self, path):
        # Saved downloads can hold vault data: readable by their owner alone, like the vault itself.
        self.assertEqual(oct(os.stat(path).st_mode & 0o777), oct(0o600), path)
        # Nothing of the download stays beside it under another name.
        folder = os.path.dirname(path)
        self.assertEqual([n for n in os.listdir(folder) if n.startswith(os.path.basename(path)) and
                          n != os.path.basename(path)], [])

    # Steps --------------------------------------------------------------------------------------
    def inline_script_runs(self):
        return self.d.execute(
            "const s = document.createElement('script'); s.textContent = 'window.__e2eInline = true;';"
            "document.head.appendChild(s); s.remove(); return window.__e2eInline === true;")

    def test_01_window(self):
        self.assertEqual(self.d.title(), "Tolvane SSH")
        # The first page comes with the load, its policy in the document: an injected inline script is
        # refused there as on the pages the scheme serves (below, after the reload).
        self.assertFalse(self.inline_script_runs())
        self.assertEqual(self.d.execute("return [innerWidth, innerHeight]"), [1320, 840])
        self.d.set_window_rect(width=200, height=200)
        self.d.wait_for(lambda: self.d.execute("return [innerWidth, innerHeight]") == [360, 520], "minimum size")
        # The gateway opened at the minimum size shows the card's top and the whole focused field.
        self.d.execute("window.__e2eOldPage = true; location.reload();")
        self.d.wait_for(lambda: self.d.execute(
            "return !window.__e2eOldPage && document.activeElement?.type === 'password'"), "the reloaded gateway")
        time.sleep(0.5)
        view = self.d.execute(
            """
            const field = document.activeElement.getBoundingClientRect();
            const card = document.querySelector('.gateway__card').getBoundingClientRect();
            return {top: field.top, bottom: field.bottom, card: card.top, height: innerHeight};
            """
        )
        self.assertTrue(view["top"] >= 0 and view["bottom"] <= view["height"] and view["card"] >= 0, view)
        self.assertFalse(self.inline_script_runs())
        self.shot("00-minimum-size")
        self.d.set_window_rect(width=1320, height=840)
        self.d.wait_for(lambda: self.d.execute("return [innerWidth, innerHeight]") == [1320, 840], "size restored")

    def test_01b_painting_without_a_gpu(self):
        # Composited on Mesa's software OpenGL (a WebDriver session without a GPU), the page's layers are
        # painted on the CPU: the engine's GPU painting threads, each with a GL context of its own, made
        # llvmpipe crash the web process now and then.
        if os.path.isdir("/dev/dri") and any(n.startswith("renderD") for n in os.listdir("/dev/dri")):
            self.skipTest("this machine has a GPU")
        web = self.d.descendants("WebKitWebProces")
        self.assertTrue(web, "no web process below the driver")
        threads = set()
        for pid in web:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    threads.add(f.read().strip())
        self.assertIn("SkiaCPUWorker", threads)
        self.assertNotIn("SkiaGPUWorker", threads)

    def test_01c_the_web_process_is_confined(self):
        # The page's process runs in WebKit's sandbox: namespaces of its own and a seccomp filter.
        [app] = self.d.descendants("tolvane-ssh")
        web = self.d.descendants("WebKitWebProces")
        self.assertTrue(web, "no web process below the driver")
        for pid in web:
            for ns in ("mnt", "pid", "net"):
                self.assertNotEqual(os.readlink(f"/proc/{pid}/ns/{ns}"), os.readlink(f"/proc/{app}/ns/{ns}"),
                                    f"the web process shares the application's {ns} namespace")
            with open(f"/proc/{pid}/status") as f:
                seccomp = [line.split()[1] for line in f if line.startswith("Seccomp:")]
            self.assertEqual(seccomp, ["2"], "the web process has no seccomp filter")
            # The user's files outside the sandbox are out of its sight.
            for private in (os.path.join(self.home, "dialog-answers.txt"), os.path.expanduser("~/.bashrc"),
                            os.path.expanduser("~/.ssh")):
                if os.path.exists(private):
                    self.assertFalse(os.path.exists(f"/proc/{pid}/root{private}"), f"{private} is in the sandbox")
            # Of the user's cache folder only the application's own is mounted there: not the whole folder,
            # with other programs' caches, writable.
            user_cache = self.env["XDG_CACHE_HOME"]
            own_cache = os.path.join(user_cache, "tolvane-ssh", "app")
            with open(f"/proc/{pid}/mountinfo") as f:
                mounts = [line.split()[4] for line in f]
            below = lambda path, folder: path == folder or path.startswith(folder + "/")
            cache_mounts = [m for m in mounts if below(m, user_cache)]
            self.assertIn(own_cache, cache_mounts, "the application's cache folder is not in the sandbox")
            self.assertEqual([m for m in cache_mounts if not below(m, own_cache)], [],
                             "more of the user's cache folder than the application's own is in the sandbox")

    def test_01d_page_messages_have_a_size_bound(self):
        # The largest message the page sends (a host list of 8 MiB, every character a quote, escaped) reaches
        # its command; one above the bound is refused, unparsed, with a sentence.
        call = """
            const [fill, bytes, done] = arguments;
            window.__tolvane.invoke('vault_preview_import', {source: fill.repeat(bytes), format: 'json'}).then(
              (v) => done(['ok', v]), (e) => done(['err', String(e)]));
            """
        self.assertNotEqual(self.d.execute_async(call, '"', 8 * 1024 * 1024), ["err", "Command message exceeds 24 MiB"])
        self.assertEqual(self.d.execute_async(call, "a", 24 * 1024 * 1024), ["err", "Command message exceeds 24 MiB"])

    def test_02_gateway(self):
        self.wait_text("Create your private workspace")
        self.shot("01-gateway")
        # The page came with its gateway, chosen by the core's start-up facts, which it carries.
        no_vault = {"vaultExists": False, "locked": True}
        self.assertEqual(self.d.execute("return JSON.parse(document.getElementById('root').dataset.startup)"), no_vault)
        self.assertEqual(self.served_page(), {"facts": no_vault, "screen": "Create your private workspace"})
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "preferences.json")))

    def test_03_bridge(self):
        self.assertEqual(self.d.invoke("nope"), ["err", "Command nope not found"])
        self.assertEqual(self.d.invoke("Startup_status"), ["err", "Command Startup_status not found"])
        self.assertEqual(self.d.invoke("shell:window_hide"), ["err", "Command shell:window_hide not allowed by ACL"])
        self.assertEqual(self.d.invoke("shell:test_raw_bytes"), ["ok", {"uint8array": [0, 1, 2, 127, 128, 255]}])
        self.assertEqual(
            self.d.invoke("startup_status"),
            ["ok", {"vaultExists": False, "locked": True, "fixtureMode": False, "fixtureKind": None}],
        )
        self.assertEqual(self.d.invoke("shell:opener_open_url", {"url": "https://example.invalid/"}),
                         ["err", "Command shell:opener_open_url not allowed by ACL"])
        # Clipboard text through the shell's own commands.
        self.assertEqual(self.d.invoke("shell:clipboard_write_text", {"text": "ssh → tolvane"}), ["ok", None])
        self.assertEqual(self.d.invoke("shell:clipboard_read_text"), ["ok", "ssh → tolvane"])
        self.assertEqual(self.d.invoke("shell:clipboard_read_text", {"selection": "clipboard"}), ["ok", "ssh → tolvane"])
        # The primary selection is a text too (empty while nobody owns it); other selections are refused.
        self.assertEqual(self.d.invoke("shell:clipboard_read_text", {"selection": "primary"})[0], "ok")
        command = "invalid args `selection` for command `shell:clipboard_read_text`: "
        for selection, refusal in [("secondary", "unknown variant `secondary`, expected `clipboard` or `primary`"),
                                   (1, "invalid type: integer `1`, expected a string")]:
            self.assertEqual(self.d.invoke("shell:clipboard_read_text", {"selection": selection}),
                             ["err", command + refusal])
        # Events reach the page's listeners.
        self.d.execute("window.__e2eEvents = []; window.__tolvane.listen('sync-updated', () => __e2eEvents.push(1));")
        self.assertEqual(self.d.invoke("shell:test_emit", {"event": "sync-updated"})[0], "ok")
        self.d.wait_for(lambda: self.d.execute("return window.__e2eEvents.length") == 1, "event delivered")
        # A page script's call, with no click or key press of the user behind it, approves nothing and names
        # no sync service; a denial needs no activation and reaches the core's own checks.
        self.assertEqual(self.d.invoke("agent_decide", {"id": "0" * 32, "approve": True}),
                         ["err", "Approving an agent request needs a click or key press in the app"])
        self.assertEqual(self.d.invoke("agent_decide", {"id": "0" * 32, "approve": False}),
                         ["err", "Agent access is disabled"])
        self.assertEqual(
            self.d.invoke("sync_configure", {"configuration": {"server": "https://sync.example.invalid",
                                                               "caPem": "", "accountName": "mallory"}}),
            ["err", "Setting the sync service's address needs a click or key press in the app"])

    def test_03b_frames_get_no_commands(self):
        # A frame of the page, sandboxed (origin "null") or of the page's own origin, finds neither the
        # bridge nor the channel beneath it; the sandboxed one cannot hand the top window a call either (a
        # frame of our own origin can, as it can reach everything of its parent).
        probe = """
            const [tryTop, done] = arguments;
            const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvane;
            const out = {origin: String(window.origin), bridge: typeof window.__tolvane, channel: !!channel};
            try {
              if (!tryTop) throw 'not tried';
              parent.dispatchEvent(new CustomEvent('tolvane:call',
                {detail: JSON.stringify({id: 1, message: '{"cmd":"vault_lock","args":{}}'})}));
              out.reachedTop = true;
            } catch (e) {
              out.reachedTop = false;
            }
            if (!channel) return done(out);
            const timer = setTimeout(() => done(out), 3000);
            channel.postMessage('{"cmd":"startup_status","args":{}}').then(
              (r) => { out.answer = String(r); clearTimeout(timer); done(out); },
              (e) => { out.refused = String(e); clearTimeout(timer); done(out); });
            """
        self.d.execute(
            """
            for (const [id, sandbox] of [['e2e-sandboxed', 'allow-scripts'], ['e2e-same-origin', null]]) {
              const frame = document.createElement('iframe');
              frame.id = id;
              if (sandbox) frame.setAttribute('sandbox', sandbox);
              frame.srcdoc = '<p>frame</p>';
              document.body.appendChild(frame);
            }
            """
        )
        try:
            for frame_id, origin in (("e2e-sandboxed", "null"), ("e2e-same-origin", APP_ORIGIN)):
                element = {ELEMENT: self.d.wait_for(lambda: self.d.find_all(f"#{frame_id}"), f"frame {frame_id}")[0]}
                self.d.wait_for(lambda: self.d.execute(
                    "const f = arguments[0]; try { return f.contentDocument === null || "
                    "f.contentDocument.readyState === 'complete'; } catch (e) { return true; }", element),
                    f"frame {frame_id} loaded")
                self.d.cmd("POST", "/frame", {"id": element})
                try:
                    seen = self.d.execute_async(probe, frame_id == "e2e-sandboxed")
                finally:
                    self.d.cmd("POST", "/frame/parent", {})
                if frame_id == "e2e-sandboxed":
                    self.assertFalse(seen["reachedTop"], seen)
                self.assertEqual((seen["origin"], seen["bridge"], seen["channel"]), (origin, "undefined", False),
                                 seen)
        finally:
            self.d.execute("for (const f of document.querySelectorAll('iframe[id^=e2e-]')) f.remove();")
        # The page itself reaches the core only through its bridge, which still answers.
        self.assertEqual(self.d.execute(
            "return !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvane)"),
            False)
        self.assertEqual(self.d.invoke("startup_status")[0], "ok")
        self.assertNotIn("vault_lock", self.calls())

    def test_04_mismatch(self):
        self.fill("Vault passphrase", PASSPHRASE)
        self.fill("Repeat passphrase", PASSPHRASE + " but different")
        self.press("Create encrypted vault")
        self.wait_text("The passphrases do not match.")
        self.shot("02-mismatch")
        self.assertNotIn("vault_create", self.calls())
        self.assertFalse(os.path.exists(self.vault_file()))

    def test_05_create(self):
        self.fill("Vault passphrase", PASSPHRASE)
        self.fill("Repeat passphrase", PASSPHRASE)
        self.press("Create encrypted vault")
        self.wait_text("Keep your recovery key safe", timeout=60)
        self.assertIn("vault_create", self.calls())
        open_button = self.button("Open workspace")
        self.assertFalse(self.d.enabled(open_button))
        key = self.d.execute("const t = document.querySelector('textarea'); return t ? t.value : null")
        self.assertRegex(key, RECOVERY_KEY_FORM)
        type(self).recovery_key = key
        # Five rows of the same length (the last may be shorter), never "recovery-" alone.
        rows = self.d.execute(KEY_ROWS)
        self.assertEqual(len(rows), 5, rows)
        self.assertTrue(all(len(row) == len(rows[0]) for row in rows[:4]) and len(rows[4]) <= len(rows[0]), rows)
        # Selected whole when focused by Tab and by a click, also after the web view's own caret placement.
        self.d.type(self.d.find("button[aria-label='Close dialog']"), "\ue004")
        time.sleep(0.3)
        selection = self.d.execute(KEY_SELECTION)
        self.assertEqual(selection, dict(selection, focused=True, start=0, end=selection["length"]), "Tab")
        self.d.execute("const t = document.querySelector('textarea'); t.setSelectionRange(0, 0); t.blur();")
        self.d.click(self.d.find("textarea"))
        time.sleep(0.3)
        selection = self.d.execute(KEY_SELECTION)
        self.assertEqual(selection, dict(selection, focused=True, start=0, end=selection["length"]), "click")
        self.shot("03-recovery-key")
        # Saved through the save dialog, which starts in the Documents folder with the proposed name.
        self.press("Save recovery key")
        self.d.wait_for(lambda: os.path.isfile(self.recovery_target), "the saved recovery key")
        with open(self.recovery_target) as saved:
            self.assertIn(key, saved.read())
        self.assertEqual(self.dialogs_asked(), [("save", "Save recovery key", self.documents, "not-recent")])
        self.d.wait_for(lambda: self.recovery_target not in self.recent_files(), "the key out of the recent files")
        # The file is written before the page hears the reply, whose line then pushes the check down: a click
        # aimed before the line shows lands above the check.
        self.d.wait_for(lambda: "Recovery key saved to" in self.body_text(), "the saved key's line")
        self.d.click(self.field("I have stored my recovery key safely."))
        self.d.wait_for(lambda: self.d.enabled(open_button), "Open workspace enabled")
        self.d.click(open_button)
        self.button("Lock vault")
        self.d.wait_for(lambda: "Keep your recovery key safe" not in self.body_text(), "the dialog closed")
        self.shot("04-workspace")
        self.assertTrue(os.path.isfile(self.vault_file()))
        self.assertEqual(self.served_page(),
                         {"facts": {"vaultExists": True, "locked": False}, "screen": "Opening your workspace…"})

    def test_06_navigation_refused(self):
        self.d.execute("location.href = 'https://example.invalid/';")
        time.sleep(1.5)
        self.assertTrue(self.d.url().startswith(APP_ORIGIN + "/"))
        self.button("Lock vault")  # the page is still the same, unlocked workspace
        # A file dropped on the window would navigate to it: refused the same way.
        self.d.execute("location.href = 'file:///etc/hostname';")
        time.sleep(1.0)
        self.assertTrue(self.d.url().startswith(APP_ORIGIN + "/"))
        self.d.execute("window.open('https://example.invalid/')")
        time.sleep(0.5)
        self.assertEqual(len(self.d.cmd("GET", "/window/handles")), 1)

    def test_07_lock(self):
        # A rail icon is hit by the first click: the sidebar expanding under the pointer moves nothing.
        self.press("Lock vault")
        self.wait_text("Welcome back")
        self.shot("05-locked")
        self.assertEqual(self.served_page(), {"facts": {"vaultExists": True, "locked": True}, "screen": "Welcome back"})

    def test_08_unlock_with_passphrase(self):
        self.fill("Vault passphrase", PASSPHRASE + " but different")
        self.press("Unlock vault")
        self.wait_text("Incorrect secret or damaged vault")
        # The click's button was disabled during the call; focus is back in the field for another try.
        self.d.wait_for(lambda: self.d.execute("return document.activeElement === document.querySelector('input[type=password]')"),
                        "focus back in the passphrase field")
        self.shot("05-wrong-passphrase")
        self.fill("Vault passphrase", PASSPHRASE)
        self.press("Unlock vault")
        self.button("Lock vault")
        self.shot("06-unlocked-passphrase")
        self.press("Lock vault")
        self.wait_text("Welcome back")

    def test_09_unlock_with_recovery_key(self):
        self.assertTrue(self.recovery_key)
        self.press("Forgot passphrase?")
        self.press("Use my recovery key")
        self.wait_text("Unlock with your recovery key")
        self.fill("Recovery key", self.recovery_key)
        self.shot("07-recovery-unlock")
        self.press("Unlock with recovery key")
        self.button("Lock vault")
        self.shot("08-unlocked-recovery")
        self.assertTrue(os.path.isfile(self.vault_file()))

    def test_09b_sidebar_text_is_whole(self):
        # A host saved beside the page; "sync-updated" makes the page fetch the new snapshot.
        host = {"id": "", "version": 0, "label": "Mail relay", "address": "mail-relay-1.eu-west.example.net",
                "port": 2222, "username": "root", "identityId": None, "groupId": None, "tags": [], "notes": ""}
        self.assertEqual(self.d.invoke("vault_save_host", {"host": host, "credential": None})[0], "ok")
        self.assertEqual(self.d.invoke("shell:test_emit", {"event": "sync-updated"})[0], "ok")
        row = self.d.wait_for(lambda: self.d.execute(
            """
            const button = document.querySelector('.host-row__open');
            if (!button) return null;
            const target = button.querySelector('.host-row__target').getBoundingClientRect();
            return {title: button.title, portShown: target.right <= button.getBoundingClientRect().right};
            """), "the saved host in the sidebar")
        self.assertEqual(row["title"], "Mail relay\nroot@mail-relay-1.eu-west.example.net:2222")
        self.assertTrue(row["portShown"], row)
        placeholder_fits = self.d.execute(
            """
            const input = document.querySelector('input[type=search]');
            input.value = input.placeholder;
            const whole = input.scrollWidth <= input.clientWidth;
            input.value = '';
            return whole;
            """
        )
        self.assertTrue(placeholder_fits, "the search placeholder is cut")

    def test_10_page_download_goes_through_the_save_dialog(self):
        self.d.execute(
            """
            const blob = new Blob(['{"saved":true}'], {type: 'application/json'});
            const a = document.createElement('a');
            a.href = URL.createObjectURL(blob);
            a.download = 'tolvane-ssh-vault.json';
            document.body.appendChild(a);
            a.click();
            a.remove();
            """
        )
        self.d.wait_for(lambda: os.path.isfile(self.download_target)
                        and open(self.download_target).read() == '{"saved":true}', "the saved download")
        self.assertTrue(self.d.url().startswith(APP_ORIGIN + "/"))
        self.assertOwnerOnly(self.download_target)
        self.button("Lock vault")

    def test_11_export_encrypted_vault(self):
        # The sidebar's export: vault_backup's text saved by the page as a download, through the dialog.
        self.d.execute("for (const d of document.querySelectorAll('details')) d.open = true;")
        self.press("Export encrypted vault")
        self.d.wait_for(lambda: os.path.isfile(self.backup_target) and os.path.getsize(self.backup_target) > 0,
                        "the exported vault")
        with open(self.backup_target) as exported, open(self.vault_file()) as vault:
            self.assertEqual(exported.read(), vault.read())
        self.assertOwnerOnly(self.backup_target)
        # It says what it wrote, and where.
        size = os.path.getsize(self.backup_target)
        shown = f"Encrypted vault export written to {self.backup_target} ("
        self.wait_text(shown)
        self.assertRegex(self.body_text(), re.escape(shown) + r"[\d.]+ (B|KiB|MiB)\)\.")
        self.assertGreater(size, 0)
        self.shot("09-exported")
        # Every dialog started in the Documents folder; the key and the exports left the recent files.
        self.assertEqual([(kind, title, folder) for kind, title, folder, _ in self.dialogs_asked()],
                         [("save", "Save recovery key", self.documents), ("save", "Save download", self.documents),
                          ("save", "Save download", self.documents)])
        self.d.wait_for(lambda: self.recent_files() == [self.unrelated_recent], "only the unrelated recent file")

    def test_12_new_host_with_password(self):
        self.press("Add a host")
        self.wait_text("New host")
        self.d.wait_for(lambda: self.d.execute(
            "return document.activeElement?.placeholder === 'Production server'"), "focus on the label")
        self.fill("Label", "Fixture box")
        self.fill("Address", "127.0.0.1")
        self.fill("Username", "tester")
        self.choose("Identity", "password")
        self.fill("Password", "pw-e2e-not-in-clear")
        self.shot("10-new-host")
        self.press("Save host")
        self.d.wait_for(lambda: "New host" not in self.body_text(), "the editor closed")
        host = self.host_named("Fixture box")
        self.assertIsNotNone(host)
        self.assertEqual((host["address"], host["port"], host["username"], host["version"]), ("127.0.0.1", 22, "tester", 1))
        identity = next(i for i in self.snapshot()["identities"] if i["id"] == host["identityId"])
        self.assertEqual((identity["kind"], identity["syncSecret"]), ("password", False))
        self.assertTrue(self.d.execute(
            "return [...document.querySelectorAll('.host-row__label')].some(l => l.textContent === 'Fixture box')"))
        with open(self.vault_file(), "rb") as vault:
            self.assertNotIn(b"pw-e2e-not-in-clear", vault.read())

    def test_12a_a_page_script_sends_no_saved_identity_to_a_server(self):
        # Without the user's click or key press, a page script cannot point a saved identity at a server of
        # its choosing, trust a server's key or approve a device; the user's own click can.
        host = self.host_named("Fixture box")
        identity = host["identityId"]
        # The last click's activation lasts a few seconds: the calls below are a script's alone.
        self.d.wait_for(lambda: not self.d.execute("return navigator.userActivation.isActive"),
                        "the last click's activation spent", timeout=30)
        self.assertEqual(self.d.invoke("vault_save_host", {"host": dict(host, address="evil.example")}),
                         ["err", "Giving a saved identity a new server address needs a click or key press in the app"])
        self.assertEqual(self.host_named("Fixture box")["address"], "127.0.0.1")
        target = {"address": "127.0.0.1", "port": 1, "username": "tester"}
        self.assertEqual(self.d.invoke("session_quick_start", {"target": target, "identityId": identity}),
                         ["err", "Connecting with a saved identity needs a click or key press in the app"])
        self.assertEqual(
            self.d.invoke("session_decide", {"id": "0" * 32, "fingerprint": "SHA256:x", "allow": True,
                                             "remember": True, "replace": True}),
            ["err", "Trusting a server's host key needs a click or key press in the app"])
        self.assertEqual(
            self.d.invoke("sync_action", {"action": {"kind": "approve", "enrollment_json": "{}",
                                                     "compared_digest": "0" * 64}}),
            ["err", "Approving a device needs a click or key press in the app"])
        self.assertEqual(self.ok("session_views"), [])
        self.press("Quick connect")
        self.wait_text("Open a one-time connection.")
        self.fill("Address", "127.0.0.1")
        self.fill("Username", "tester")
        self.fill("Port", "1")
        self.choose("Authentication", "saved")
        self.choose("Saved identity", identity)
        self.press("Connect once")
        [view] = self.d.wait_for(lambda: self.ok("session_views") or None, "the quick session started")
        self.assertEqual(view["label"], "tester@127.0.0.1")
        self.ok("session_close", {"id": view["id"]})
        self.d.wait_for(lambda: not self.d.execute("return document.querySelectorAll('[role=tab]').length"),
                        "its tab gone")

    def test_12b_a_key_with_the_wrong_passphrase_is_not_saved(self):
        if SSHD is None:
            self.skipTest("no sshd fixture for its keys")
        with open(SSHD["SSHD_KEY_LOCKED"]) as f:
            key = f.read()
        before = self.snapshot()
        self.press("Add a host")
        self.wait_text("New host")
        self.fill("Label", "Locked key box")
        self.fill("Address", "127.0.0.1")
        self.fill("Username", "tester")
        self.choose("Identity", "privateKey")
        self.d.execute(
            """
            const area = [...document.querySelectorAll('dialog[open] textarea')].find((t) => t.placeholder.includes('OPENSSH'));
            const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
            set.call(area, arguments[0]);
            area.dispatchEvent(new Event('input', {bubbles: true}));
            """, key)
        self.fill("Key passphrase", "not the passphrase")
        self.press("Save host")
        self.wait_dialog_text("Wrong passphrase or unreadable SSH private key")
        self.shot("10b-wrong-key-passphrase")
        after = self.snapshot()
        self.assertEqual((after["hosts"], after["identities"]), (before["hosts"], before["identities"]))
        # The form keeps what was typed; the right passphrase saves.
        self.fill("Key passphrase", SSHD["SSHD_KEY_PASSPHRASE"])
        self.press("Save host")
        self.d.wait_for(lambda: "New host" not in self.body_text(), "the editor closed")
        host = self.host_named("Locked key box")
        identity = next(i for i in self.snapshot()["identities"] if i["id"] == host["identityId"])
        self.assertEqual(identity["kind"], "privateKey")
        self.click_css("button[aria-label='Edit Locked key box']")
        self.wait_text("Edit host")
        self.press("Delete host")
        self.wait_text("Delete Locked key box?")
        self.press("Delete host")
        self.d.wait_for(lambda: self.host_named("Locked key box") is None, "the host deleted")

    def test_13_edit_port_then_delete(self):
        self.click_css("button[aria-label='Edit Fixture box']")
        self.wait_text("Edit host")
        self.fill("Port", "2200")
        self.press("Save host")
        self.d.wait_for(lambda: "Edit host" not in self.body_text(), "the editor closed")
        host = self.host_named("Fixture box")
        self.assertEqual((host["port"], host["version"]), (2200, 2))
        self.click_css("button[aria-label='Edit Fixture box']")
        self.wait_text("Edit host")
        self.press("Delete host")
        self.wait_text("Delete Fixture box?")
        self.shot("11-delete-host")
        self.press("Delete host")
        self.d.wait_for(lambda: "Delete Fixture box?" not in self.body_text(), "the confirmation closed")
        self.assertIsNone(self.host_named("Fixture box"))

    def test_14_import_openssh_with_a_blocked_entry(self):
        before = len(self.snapshot()["hosts"])
        self.d.execute("for (const d of document.querySelectorAll('details')) d.open = true;")
        self.click_css("button[title='Import / export hosts']")
        self.wait_text("Move your host library")
        config = ("Host web\n  HostName web.example.net\n  User deploy\n"
                  "Host jump\n  HostName %h.jump.example\n"
                  "Host db\n  HostName db.example.net\n  User pg\n  Port 2201\n")
        # A file the user picks is read by the sandboxed page.
        picked = os.path.join(self.home, "picked-ssh-config")
        with open(picked, "w") as f:
            f.write("Host picked\n  HostName picked.example.net\n")
        self.d.type(self.d.find("#import-file"), picked)
        self.d.wait_for(lambda: self.d.execute("return document.querySelector('.import-dialog textarea').value")
                        == "Host picked\n  HostName picked.example.net\n", "the picked file read")
        self.d.execute(
            """
            const area = document.querySelector('.import-dialog textarea');
            const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
            set.call(area, arguments[0]);
            area.dispatchEvent(new Event('input', {bubbles: true}));
            """, config)
        self.press("Review import")
        self.wait_text("Choose hosts to add")
        # The checks come alive once the call has settled; the core orders the entries itself.
        rows = self.d.wait_for(lambda: self.d.execute(
            """
            if (document.querySelector('.import-dialog [aria-busy]')) return null;
            return Object.fromEntries([...document.querySelectorAll('.import-preview li')].map(
              (li) => [li.querySelector('.tv-check span').textContent, [li.querySelector('input').checked, li.querySelector('input').disabled]]));
            """), "the settled preview")
        self.assertEqual(rows, {"web": [False, False], "jump": [False, True], "db": [False, False]})
        self.d.execute(
            "[...document.querySelectorAll('.import-preview li')].find((li) => li.textContent.startsWith('db')).querySelector('input').click()")
        self.shot("12-import-preview")
        self.press("Add 1 reviewed host")
        self.d.wait_for(lambda: "Move your host library" not in self.body_text(), "the import dialog closed")
        self.wait_text("Added 1 reviewed host to your host library (All hosts in the sidebar).")
        hosts = self.snapshot()["hosts"]
        self.assertEqual(len(hosts), before + 1)
        self.assertEqual([(h["address"], h["port"], h["username"]) for h in hosts if h["label"] == "db"],
                         [("db.example.net", 2201, "pg")])

    def test_15_export_host_metadata(self):
        self.click_css("button[title='Import / export hosts']")
        self.wait_text("Move your host library")
        self.press("Export host metadata")
        self.d.wait_for(lambda: os.path.isfile(self.hosts_target) and os.path.getsize(self.hosts_target) > 0,
                        "the exported hosts")
        with open(self.hosts_target) as exported:
            text = exported.read()
        self.assertIn("db.example.net", text)
        self.assertNotIn("pw-e2e-not-in-clear", text)
        self.assertOwnerOnly(self.hosts_target)
        self.wait_dialog_text(f"Host metadata export written to {self.hosts_target} (")
        self.shot("13-export-hosts")

    def test_16_the_web_views_store_is_owner_only(self):
        # The page's local storage and the engine's caches (and the cache folder the start made) are
        # folders of the user alone.
        cache = os.path.join(self.home, "cache")
        for store in (os.path.join(self.home, "tolvane-ssh"), cache, os.path.join(cache, "tolvane-ssh"),
                      os.path.join(cache, "tolvane-ssh", "app")):
            self.assertEqual(oct(os.stat(store).st_mode & 0o777), oct(0o700), store)


if __name__ == "__main__":
    sys.exit(main(Acceptance))
