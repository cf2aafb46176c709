"""What the end-to-end runs of the real application share: one application start per run with a fresh
data folder, its process, the page helpers (fields, buttons, waits, screenshots, the page's theme), the
gateway's first vault, the loopback sshd fixture's host and quick connection, and the run itself (arguments,
skip, fail-fast order).

Each *_acceptance.py keeps its own steps in a subclass of AppSession and ends with `sys.exit(main(Case))`.
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "tests", "support"))
from webdriver import Driver, ELEMENT, WebDriverError  # noqa: E402
from fixtures import SKIP, owned_folder, read_fixture, write_owned  # noqa: E402, F401 (SKIP, read_fixture: the suites')

# A FIELD_SCOPE for suites whose fields live in dialogs: the topmost open one, else the page.
TOPMOST_DIALOG = "[...document.querySelectorAll('dialog[open]')].pop() ?? document"
PASSPHRASE = "correct horse battery staple"
# Set by main() from the command line.
BINARY = None
SHOTS = None


# The loopback OpenSSH fixture (tests/harness/sshd/start.sh).
SSHD = read_fixture("sshd.env")


def literal(text):
    """`text` as an XPath string literal, also when it holds a single quote."""
    return "concat('" + "', \"'\", '".join(text.split("'")) + "', '')" if "'" in text else f"'{text}'"


def retry_stale(action):
    """Runs `action`; False (try again) when a re-render replaced or covered its element in between, or
    when `action` itself returns False (not ready yet)."""
    try:
        return action() is not False
    except WebDriverError as e:
        if "stale element" in str(e) or "not interactable" in str(e):
            return False
        raise


class AppSession(unittest.TestCase):
    """One application run with a fresh data folder; the steps of a subclass build on each other in order."""

    SHOT_PREFIX = ""
    # How long a screenshot waits for transitions and the icon sprite to settle after two frames.
    SHOT_SETTLE = 0.8
    # Where a field's label is looked for (a JavaScript expression).
    FIELD_SCOPE = "document"
    # Sidebar items carry their shortcut after the label: a button is also found by the start of its text.
    BUTTON_PREFIX_MATCH = True
    # Icon buttons are found by their accessible name too.
    BUTTON_ARIA_LABEL = False
    # Where a button is looked for when no `within` is given (an XPath; "" is the whole page).
    BUTTON_WITHIN = ""
    # Screens with a sticky footer: a button is clicked once enabled, centred first so the footer never covers it.
    PRESS_CENTRED = False

    # Application --------------------------------------------------------------------------------
    @classmethod
    def make_home(cls, prefix):
        cls.home = tempfile.mkdtemp(prefix=prefix)
        cls.env = dict(os.environ, XDG_DATA_HOME=cls.home, XDG_CACHE_HOME=os.path.join(cls.home, "cache"),
                       XDG_CONFIG_HOME=os.path.join(cls.home, "config"))
        return cls.home

    @classmethod
    def make_desktop_home(cls, prefix):
        """A fresh data folder that also holds the desktop's settings (GSettings' key-file back end) and a
        runtime folder, so that nothing of the machine's settings is read or changed."""
        home = cls.make_home(prefix)
        runtime = tempfile.mkdtemp(prefix="runtime-", dir=home)
        cls.env.update(GSETTINGS_BACKEND="keyfile", XDG_RUNTIME_DIR=runtime)
        return home

    @classmethod
    def launch(cls):
        cls.d = Driver(BINARY, ["--automation"], env=cls.env)

    @classmethod
    def start_app(cls, prefix):
        cls.make_home(prefix)
        cls.launch()

    @classmethod
    def restart_app(cls):
        """Quits the application and starts it again on the same data folder."""
        cls.d.quit()
        cls.launch()

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        shutil.rmtree(cls.home, ignore_errors=True)
        if getattr(cls, "work", None):
            shutil.rmtree(cls.work, ignore_errors=True)

    def app_pid(self):
        """The application's process: the web driver's one child."""
        app = subprocess.run(["pgrep", "-P", str(self.d.process.pid)], capture_output=True, text=True).stdout.split()
        self.assertEqual(len(app), 1, app)
        return int(app[0])

    @staticmethod
    def alive(pid):
        """Whether the process `pid` runs (one that has ended but is not reaped yet does not)."""
        try:
            with open(f"/proc/{pid}/stat") as f:
                return not f.read().split(") ")[-1].startswith("Z")
        except FileNotFoundError:
            return False

    def wait_ended(self, pid, timeout):
        """Whether the process `pid` ends within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while self.alive(pid):
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.2)
        return True

    # The sshd fixture's user ---------------------------------------------------------------------
    @classmethod
    def make_user_work(cls, prefix, user_key="SSHD_USER"):
        """A folder of the fixture user's own in their home (`cls.work`, removed at the end): its name shows
        in the home listing, and every action happens inside it so that runs never meet each other's files."""
        cls.user = pwd.getpwnam(SSHD[user_key])
        cls.work = owned_folder(cls.user, prefix, in_home=True)

    @classmethod
    def write_as(cls, path, text):
        """Writes `text` to `path` as the fixture user's file."""
        write_owned(cls.user, path, text)

    def run(self, result=None):
        # A failing step leaves a picture of the window and its text behind.
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            try:
                self.shot(f"failed-{self._testMethodName}")
                print("page text at failure:", self.body_text()[:3000], file=sys.stderr)
            except Exception as e:  # the session may be gone with the application
                print("no picture of the failure:", e, file=sys.stderr)
        return outcome

    # Page ---------------------------------------------------------------------------------------
    def shot(self, name, reveal=None):
        """A picture of the window, with the element of the CSS selector `reveal` scrolled into view first."""
        if reveal:
            self.d.execute("document.querySelector(arguments[0])?.scrollIntoView({block: 'center'})", reveal)
        # Let transitions settle so the picture shows the step, not its fade-in.
        self.d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
        time.sleep(self.SHOT_SETTLE)
        return self.d.screenshot(os.path.join(SHOTS, f"{self.SHOT_PREFIX}{name}.png"))

    def body_text(self):
        return self.d.execute("return document.body ? document.body.innerText : ''")

    def wait_text(self, text, timeout=30):
        return self.d.wait_for(lambda: text in self.body_text(), f"text {text!r}", timeout)

    def dialog_text(self):
        """The text of the topmost open dialog ("" when none is open)."""
        return self.d.execute(
            "const d = [...document.querySelectorAll('dialog[open]')].pop(); return d ? d.innerText : ''")

    def wait_dialog_text(self, text, timeout=30):
        return self.d.wait_for(lambda: text in self.dialog_text(), f"text {text!r} in the dialog", timeout)

    def ok(self, cmd, args=None):
        kind, value = self.d.invoke(cmd, args)
        self.assertEqual(kind, "ok", f"{cmd}: {value}")
        return value

    def field(self, label, exact=False, scope=None):
        """The control whose label is (or starts with) `label`, else the input named `label`."""
        found = self.d.wait_for(lambda: self.d.execute(
            f"""
            const [want, exact] = arguments;
            const scope = {scope or self.FIELD_SCOPE};
            for (const l of scope.querySelectorAll('label')) {{
              const text = l.textContent.trim();
              if (exact ? text === want : text.startsWith(want)) {{
                return l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector('input, textarea, select');
              }}
            }}
            return scope.querySelector(`input[aria-label="${{CSS.escape(want)}}"]`);
            """, label, exact), f"field {label!r}")
        return found[ELEMENT]

    def fill(self, label, text, exact=False, scope=None):
        # The page may render again right after a field appears; a stale field is looked up afresh. Clearing
        # also takes focus from the field until the typing starts, and a field the page fills while it has
        # no focus (the files panel's directory, on each refresh) may be filled again meanwhile: the typing
        # then follows that text, and the field is filled once more.
        def enter():
            element = self.field(label, exact, scope)
            self.d.clear(element)
            self.d.type(element, text)
            value = self.d.execute("return arguments[0].value", {ELEMENT: element})
            return value == text or not value.endswith(text)
        self.d.wait_for(lambda: retry_stale(enter), f"the field {label!r} filled")

    def value(self, label):
        return self.d.execute("return arguments[0].value", {ELEMENT: self.field(label)})

    def choose(self, label, value):
        # A select's option by value, as a user's pick reaches React: a bubbling change event.
        self.d.execute(
            "const s = arguments[0]; s.value = arguments[1]; s.dispatchEvent(new Event('change', {bubbles: true}));",
            {ELEMENT: self.field(label)}, value)

    def button(self, text, within=None):
        """The button showing `text`, inside the XPath `within` (else BUTTON_WITHIN); exact text first."""
        within = self.BUTTON_WITHIN if within is None else within
        named = f" or @aria-label={literal(text)}" if self.BUTTON_ARIA_LABEL else ""
        queries = [f"{within}//button[normalize-space(.)={literal(text)}{named}]"]
        if self.BUTTON_PREFIX_MATCH:
            queries.append(f"{within}//button[starts-with(normalize-space(.), {literal(text)})]")

        def found():
            for query in queries:
                buttons = self.d.xpath_all(query)
                if buttons:
                    return buttons
            return None
        return self.d.wait_for(found, f"button {text!r}")[0]

    def press(self, text, within=None):
        """Finds the button and clicks it, again when a re-render replaced it in between."""
        def click():
            button = self.button(text, within)
            if self.PRESS_CENTRED:
                if not self.d.enabled(button):
                    return False
                self.d.execute("arguments[0].scrollIntoView({block: 'center'})", {ELEMENT: button})
            self.d.click(button)
        self.d.wait_for(lambda: retry_stale(click), f"a click on {text!r}")

    def click_css(self, css):
        # Rail buttons hidden by the collapsed sidebar are clicked as the page's own code would.
        self.d.wait_for(lambda: self.d.execute(
            "const b = document.querySelector(arguments[0]); if (b) b.click(); return !!b;", css), f"element {css!r}")

    def type_to_focus(self, text):
        """Types `text` into whatever has focus, as a user would: unlike an element's send-keys, nothing is
        focused first, so it shows where the page left focus."""
        keys = []
        for char in text.replace("\n", "\ue007"):
            keys += [{"type": "keyDown", "value": char}, {"type": "keyUp", "value": char}]
        self.d.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
        self.d.cmd("DELETE", "/actions")

    def chord_to_focus(self, *keys):
        """One chord (for example Control and "s") to whatever has focus."""
        actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.d.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.d.cmd("DELETE", "/actions")

    def focus_within(self, css):
        """Whether the focused element is (inside) the element of the CSS selector `css`."""
        return self.d.execute("const a = document.activeElement; return !!a && !!a.closest(arguments[0]);", css)

    def in_view(self, css, scroller):
        """Whether the element of `css` starts inside the visible part of the scroller `scroller` around it."""
        return self.d.execute(
            """
            const e = document.querySelector(arguments[0]), s = e && e.closest(arguments[1]);
            if (!e || !s) return false;
            const r = e.getBoundingClientRect(), v = s.getBoundingClientRect();
            return r.height > 0 && r.top >= v.top - 1 && r.top + Math.min(r.height, 24) <= v.bottom + 1;
            """, css, scroller)

    def wait_theme(self, theme, what):
        """Waits for the page to show the theme `theme` ("dark" or "light"); `what` names it in a failure."""
        self.d.wait_for(lambda: self.page_theme() == theme, what, timeout=20)

    def page_theme(self):
        return self.d.execute("return document.documentElement.dataset.tvTheme")

    def dialog_open(self, title):
        return self.d.execute(
            "return [...document.querySelectorAll('dialog[open] h2')].some(h => h.textContent === arguments[0])", title)

    # Vault and hosts ----------------------------------------------------------------------------
    def create_vault(self):
        """The gateway's first vault, through to the workspace with the recovery key dialog closed."""
        self.wait_text("Create your private workspace")
        # The gateway is the page itself, never a dialog, whatever BUTTON_WITHIN a suite sets.
        self.fill("Vault passphrase", PASSPHRASE)
        self.fill("Repeat passphrase", PASSPHRASE)
        self.press("Create encrypted vault", within="")
        self.wait_text("Keep your recovery key safe", timeout=60)
        self.d.click(self.field("I have stored my recovery key safely."))
        open_button = self.button("Open workspace")
        self.d.wait_for(lambda: self.d.enabled(open_button), "Open workspace enabled")
        self.d.click(open_button)
        self.d.wait_for(lambda: not self.dialog_open("Keep your recovery key safe"), "the workspace")

    def unlock(self):
        self.wait_text("Welcome back", timeout=60)
        self.fill("Vault passphrase", PASSPHRASE)
        self.press("Unlock vault", within="")
        self.button("Lock vault", within="")

    def save_fixture_host(self, label, username=None, password=None, group_id=None, port=None, with_password=True):
        """Saves a host of the sshd fixture beside the page, which takes the new snapshot as after a sync."""
        host = {"id": "", "version": 0, "label": label, "address": SSHD["SSHD_HOST"],
                "port": port or int(SSHD["SSHD_PORT"]),
                "username": SSHD["SSHD_USER"] if username is None else username,
                "identityId": None, "groupId": group_id, "tags": [], "notes": ""}
        secret = SSHD["SSHD_PASSWORD"] if password is None else password
        credential = {"kind": "password", "secret": secret, "passphrase": ""} if with_password else None
        snapshot = self.ok("vault_save_host", {"host": host, "credential": credential})
        self.ok("shell:test_emit", {"event": "sync-updated"})
        self.d.wait_for(lambda: self.d.execute(
            "return [...document.querySelectorAll('.host-row__label')].some(l => l.textContent === arguments[0])", label),
            f"host {label!r} in the sidebar")
        return next(h for h in snapshot["hosts"] if h["label"] == label)

    def open_host(self, label):
        """Clicks the host's row in the sidebar, which opens a tab for it."""
        self.d.wait_for(lambda: self.d.execute(
            """
            const row = [...document.querySelectorAll('.host-row__open')]
              .find(b => b.querySelector('.host-row__label')?.textContent === arguments[0]);
            if (row) row.click();
            return !!row;
            """, label), f"the sidebar row {label!r}")

    def fill_quick_connect(self):
        """Fills the quick connection form for the sshd fixture's test user with its password, and connects."""
        self.press("Quick connect")
        self.wait_text("Open a one-time connection.")
        self.fill("Address", SSHD["SSHD_HOST"])
        self.fill("Username", SSHD["SSHD_USER"])
        self.fill("Port", SSHD["SSHD_PORT"])
        self.choose("Authentication", "password")
        self.fill("Password", SSHD["SSHD_PASSWORD"])
        self.press("Connect once")

    def connected_sessions(self):
        return [v for v in self.ok("session_views") if v["status"] == "connected"]

    def trust_and_connect(self):
        """Trusts the fixture's host key in the review the first connection shows, and waits for the session."""
        self.wait_text("Verify this server", timeout=60)
        self.press("Trust & connect")
        self.d.wait_for(self.connected_sessions, "a connected session", timeout=60)

    # Terminal -----------------------------------------------------------------------------------
    def terminal_text(self):
        """The active pane's retained text, read through its "Text view" snapshot."""
        self.d.execute(
            "const pane = document.querySelector('.pane.is-active') || document.querySelector('.pane:not([hidden])');"
            "[...pane.querySelectorAll('button')].find(b => b.textContent.trim() === 'Text view').click();")
        area = self.d.wait_for(lambda: self.d.find_all("textarea[aria-label='Terminal text snapshot']"), "the text snapshot")
        text = self.d.execute("return arguments[0].value", {ELEMENT: area[0]})
        self.press("Close")
        self.d.wait_for(lambda: not self.d.find_all("textarea[aria-label='Terminal text snapshot']"), "the snapshot closed")
        return text

    def type_in_terminal(self, text):
        self.d.wait_for(lambda: self.d.execute(
            "const t = document.querySelector('.pane.is-active .xterm-helper-textarea, .pane:not([hidden]) .xterm-helper-textarea');"
            "if (t) t.focus(); return !!t;"), "the terminal's input")
        self.d.type(self.d.execute("return document.activeElement")[ELEMENT], text)

    def editor_of(self, path):
        """The editor of the remote file `path` once it shows; its CSS selector."""
        css = f'.cm-content[aria-label="Edit {path}"]'
        self.d.wait_for(lambda: self.d.execute(
            "const e = document.querySelector(arguments[0]); return !!e && !!e.offsetParent;", css),
            f"the editor of {path}", timeout=30)
        return css


def main(case, skip=None, arguments=()):
    """Runs the steps of `case` in order, stopping at the first failure; `skip` says why the run cannot be made.

    The command line is the binary, then one path per name in `arguments` (each set on `case` as a class
    attribute of that name), then the screenshot folder.
    """
    global BINARY, SHOTS
    if len(sys.argv) != 3 + len(arguments):
        print(sys.modules[case.__module__].__doc__, file=sys.stderr)
        return 2
    if skip:
        print(f"{skip}: skipped")
        return SKIP
    paths = [os.path.abspath(a) for a in sys.argv[1:]]
    BINARY, SHOTS = paths[0], paths[-1]
    for name, path in zip(arguments, paths[1:-1]):
        setattr(case, name, path)
    os.makedirs(SHOTS, exist_ok=True)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2, failfast=True).run(suite)
    return 0 if result.wasSuccessful() else 1
