"""The terminal of the real application under Xvfb, through WebKitWebDriver, against the loopback OpenSSH
server of the test fixture (TOLVANE_FIXTURES/sshd.env).

Usage: terminal_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR
Run inside an X server (xvfb-run -a). Each step saves a screenshot into SCREENSHOT_DIR. Without the sshd
fixture every step is skipped.
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_session import SSHD, AppSession, main  # noqa: E402
from webdriver import ELEMENT  # noqa: E402

ENTER = "\ue007"
CONTROL = "\ue009"
SHIFT = "\ue008"


class XDesktop:
    """The X server's own pointer and selections, through xdotool and xclip: what a user's mouse and the
    desktop's other programs do, not events made inside the page."""

    def __init__(self, driver):
        self.d = driver
        self.offset = None
        self.owners = []

    def calibrate(self):
        """Where the page's viewport lies on the screen: the pointer is moved and the page says where it saw it."""
        self.d.execute("window.__seen = null; window.addEventListener('mousemove',"
                       " (e) => { window.__seen = [e.clientX, e.clientY]; }, true)")
        for x, y in ((400, 400), (420, 410)):
            subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
            seen = self.d.wait_for(lambda: self.d.execute("return window.__seen"), "the pointer seen by the page")
            self.d.execute("window.__seen = null")
        self.offset = (x - seen[0], y - seen[1])

    def at(self, point):
        return [str(round(point[0] + self.offset[0])), str(round(point[1] + self.offset[1]))]

    def click(self, point, button, repeat=1):
        subprocess.run(["xdotool", "mousemove", *self.at(point), "click", "--repeat", str(repeat),
                        "--delay", "80", str(button)], check=True)

    def own_primary(self, text):
        """Another program owns the primary selection with `text`, as one does after its text was selected."""
        owner = subprocess.Popen(["xclip", "-quiet", "-selection", "primary", "-i"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        owner.stdin.write(text.encode())
        owner.stdin.close()
        self.owners.append(owner)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.primary() != text:
            time.sleep(0.1)

    def primary(self):
        out = subprocess.run(["xclip", "-o", "-selection", "primary"], capture_output=True, timeout=10)
        return out.stdout.decode(errors="replace") if out.returncode == 0 else None

    def release(self):
        for owner in self.owners:
            if owner.poll() is None:
                owner.terminate()
                owner.wait(timeout=10)
        self.owners.clear()


class TerminalAcceptance(AppSession):
    """One application run with a fresh data folder and one saved host; the steps build on each other."""

    SHOT_PREFIX = "terminal-"
    SHOT_SETTLE = 0.5
    BUTTON_ARIA_LABEL = True

    @classmethod
    def setUpClass(cls):
        if SSHD is None:
            raise unittest.SkipTest("no sshd fixture (TOLVANE_FIXTURES/sshd.env)")
        cls.make_home("tolvane-terminal-e2e-")
        # The desktop's cursor settings, as GTK reads them: a time-out of 3 s instead of GTK's 10.
        os.makedirs(os.path.join(cls.env["XDG_CONFIG_HOME"], "gtk-3.0"))
        with open(os.path.join(cls.env["XDG_CONFIG_HOME"], "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-cursor-blink=true\ngtk-cursor-blink-timeout=3\n")
        cls.launch()

    # Helpers ------------------------------------------------------------------------------------
    def terminal_input(self):
        return self.d.wait_for(lambda: self.d.find_all(".tv-terminal:not([hidden]) .xterm-helper-textarea"),
                               "the terminal's input")[0]

    def keys(self, text):
        self.d.type(self.terminal_input(), text)

    def snapshot(self):
        """The terminal's text as the "Text view" dialog shows it."""
        self.press("Text view")
        area = self.d.wait_for(lambda: self.d.find_all("textarea[aria-label='Terminal text snapshot']"),
                               "the text snapshot")[0]
        text = self.d.execute("return arguments[0].value", {ELEMENT: area})
        self.press("Close", "//dialog[@open]")
        self.d.wait_for(lambda: not self.d.find_all("textarea[aria-label='Terminal text snapshot']"), "closed")
        return text

    def wait_line(self, line, timeout=20):
        """Waits until the terminal's text holds `line` as a whole line of its own."""
        pattern = re.compile(rf"^{re.escape(line)}$", re.M)
        deadline = time.monotonic() + timeout
        text = ""
        while time.monotonic() < deadline:
            text = self.d.execute("return document.querySelector('.tv-terminal:not([hidden]) .xterm-rows')"
                                  "?.innerText ?? ''")
            if pattern.search(text.replace("\u00a0", " ")):
                return
            time.sleep(0.1)
        self.fail(f"no line {line!r} in the terminal; it shows:\n{text}")

    def wait_output(self, text, timeout=20):
        """Waits until the terminal shows `text` anywhere. For output that follows a paste: the refusal line
        above the terminal comes and goes with it, and the resize that follows may reach the shell's line
        editor as it takes the Enter, which then redraws the line and the output can begin on it."""
        self.d.wait_for(lambda: text in self.d.execute(
            "return document.querySelector('.tv-terminal:not([hidden]) .xterm-rows')?.innerText ?? ''"),
            f"{text!r} in the terminal", timeout)

    def grid(self):
        return self.d.execute("return document.querySelector('.tv-terminal:not([hidden]) .xterm-rows')"
                              ".children.length")

    # Steps --------------------------------------------------------------------------------------
    def test_01_connect(self):
        self.create_vault()
        self.button("Lock vault")
        self.save_fixture_host("Loopback shell")
        self.open_host("Loopback shell")
        self.wait_text("Verify this server")
        self.assertIn(SSHD["SSHD_HOST_FP_ED25519"], self.body_text())
        self.press("Trust & connect")
        self.terminal_input()
        self.d.wait_for(lambda: re.search(r"[$#] *$", self.d.execute(
            "return document.querySelector('.xterm-rows')?.innerText ?? ''").replace("\u00a0", " "), re.M),
            "the shell prompt")

    def test_02_typed_command_echoes(self):
        self.keys("echo marker-42" + ENTER)
        self.wait_line("marker-42")
        self.assertRegex(self.snapshot(), r"(?m)^marker-42$")
        self.shot("01-echo")

    def live_region(self):
        return self.d.execute("return document.querySelector('.tv-terminal:not([hidden]) .live-region')"
                              "?.textContent ?? ''")

    def test_02c_screen_reader_rows_are_stretched_to_their_rows_on_screen(self):
        # The stretching of the screen-reader rows is batched once a frame; this fails when the emulator's
        # core no longer has the fields that relies on, or when the rows are not stretched as before.
        self.assertEqual(self.d.execute(
            "return document.querySelector('.tv-terminal:not([hidden]) .tv-terminal__surface').dataset.rowAlignment"),
            "batched")
        self.keys("printf 'ab\\nabcdefghij\\nabcdefghijklmnopqrstuvwxyz\\n'" + ENTER)
        self.wait_line("abcdefghijklmnopqrstuvwxyz")
        # Each stretched row is as wide as its characters on screen: one cell width a character.
        def rows():
            return self.d.execute(
                "const rows = document.querySelectorAll('.tv-terminal:not([hidden]) .xterm-accessibility-tree > div');"
                "return Array.from(rows).filter((r) => /^ab(cdefghij(klmnopqrstuvwxyz)?)?$/.test(r.textContent))"
                "  .map((r) => [r.textContent.length, r.getBoundingClientRect().width, r.style.transform]);")
        # The screen-reader rows follow the drawn rows a frame later.
        widths = self.d.wait_for(lambda: (lambda found: found if len(found) >= 3 else None)(rows()),
                                 "the screen-reader rows of the output")
        cell = widths[0][1] / widths[0][0]
        for length, width, transform in widths:
            self.assertTrue(transform.startswith("scaleX("), widths)
            self.assertAlmostEqual(width / length, cell, delta=cell * 0.02, msg=widths)

    def test_02b_screen_reader_hears_the_start_of_output_only(self):
        # The character reports the live region would drop are held back before they reach it; this fails
        # when the emulator's core no longer has the fields that relies on.
        self.assertEqual(self.d.execute(
            "return document.querySelector('.tv-terminal:not([hidden]) .tv-terminal__surface').dataset.announcing"),
            "bounded")
        self.keys("seq 1 60" + ENTER)
        self.wait_line("60")
        self.d.wait_for(lambda: "Too much output to announce" in self.live_region(), "the live region's limit")
        self.d.wait_for(lambda: "19" in self.live_region().split("\n"), "the first lines read out")
        # The first lines in order, then the sentence that closes them, on a line of its own.
        lines = self.live_region().split("\n")
        self.assertTrue(lines[-1].startswith("Too much output to announce"), lines)
        numbers = [line for line in lines[:-1] if line.isdigit()]
        self.assertEqual(numbers[:19], [str(n) for n in range(1, 20)], lines)
        self.assertFalse({str(n) for n in range(22, 61)} & set(lines), lines)
        # A key starts a new announcement: the next output is read out again.
        self.keys("echo heard-$((6*7))" + ENTER)
        self.wait_line("heard-42")
        self.d.wait_for(lambda: "heard-42" in self.live_region(), "the next output read out")
        self.assertNotIn("Too much output to announce", self.live_region())

    def test_02d_wide_symbols_take_two_cells_as_the_server_counts(self):
        # The terminal answers where its cursor is (a cursor position report) after each character: an
        # emoji and the symbols Unicode 9 made wide take two cells, as the server's C library counts them,
        # East Asian wide characters two as before, a Latin letter one.
        cases = [("\\360\\237\\230\\200", 3), ("\\342\\234\\205", 3), ("\\342\\230\\225", 3),
                 ("\\344\\270\\255", 3), ("a", 2)]
        chars = " ".join(f"'{c}'" for c, _ in cases)
        self.keys(f"clear; for c in {chars}; do printf \"$c\\033[6n\"; IFS=';' read -rsd R _ col; echo \" at-$col\"; done"
                  + ENTER)
        self.d.wait_for(lambda: len(re.findall(r"at-(\d+)", self.snapshot())) == len(cases), "every position reported")
        self.assertEqual([int(n) for n in re.findall(r"at-(\d+)", self.snapshot())], [n for _, n in cases])

    def test_02e_the_cursor_stops_blinking_after_the_desktops_time_out_and_starts_on_a_key(self):
        self.assertEqual(self.d.execute("return window.__tolvaneCursor"), {"blink": True, "timeout": 3})
        blinking = "return !!document.querySelector('.tv-terminal:not([hidden]) .xterm-cursor.xterm-cursor-blink')"
        self.keys("x")
        self.d.wait_for(lambda: self.d.execute(blinking), "the cursor blinking after a key")
        self.d.wait_for(lambda: not self.d.execute(blinking), "the cursor at rest", timeout=30)
        self.keys("\ue003")  # Backspace
        self.d.wait_for(lambda: self.d.execute(blinking), "the cursor blinking again")
        caret = self.d.execute("return getComputedStyle(document.querySelector("
                               "'.tv-terminal:not([hidden]) .xterm-helper-textarea')).caretColor")
        self.assertIn(caret, ("rgba(0, 0, 0, 0)", "transparent"))

    def test_02f_a_run_of_combining_marks_does_not_stall_the_window(self):
        # One letter and 32,768 combining accents (64 KiB): the emulator stacks every mark it is given into
        # the letter's cell, whose drawing then costs the square of their number and froze the window. The
        # core keeps 16 of them, so the output after the run appears; accents each on a letter of its own
        # all stay.
        self.keys("clear; m=$(printf '\\314\\201'); for i in $(seq 15); do m=$m$m; done; printf 'x%s\\n' \"$m\";"
                  " e=$(printf 'e\\314\\201'); for i in 1 2 3 4 5; do e=$e$e; done; printf 'y%s\\n' \"$e\";"
                  " echo after-$((40+2))-marks" + ENTER)
        self.wait_line("after-42-marks", timeout=30)
        marks = self.d.execute(
            "return [...document.querySelectorAll('.tv-terminal:not([hidden]) .xterm-rows > div')]"
            ".map((row) => row.textContent).filter((text) => /^[xy]\u0301|^ye/.test(text))"
            ".map((text) => [text[0], text.split('\u0301').length - 1])")
        self.assertEqual(marks, [["x", 16], ["y", 32]])
        self.shot("01b-combining-marks")

    def test_03_resize_reaches_the_shell(self):
        # The grid is fitted to the pane and the shell hears its size; larger text makes fewer rows.
        rows = self.grid()
        self.keys("stty size" + ENTER)
        self.d.wait_for(lambda: re.search(rf"(?m)^{rows} \d+$", self.snapshot()), f"stty size {rows} rows")
        for _ in range(4):
            self.press("A+ Larger terminal text")
        self.d.wait_for(lambda: self.grid() < rows, "fewer rows")
        time.sleep(0.3)
        smaller = self.grid()
        self.keys("clear; stty size" + ENTER)
        self.d.wait_for(lambda: re.search(rf"(?m)^{smaller} \d+$", self.snapshot()), f"stty size {smaller} rows")
        for _ in range(4):
            self.press("A− Smaller terminal text")
        self.d.wait_for(lambda: self.grid() == rows, "the rows back")

    def test_04_paste_of_two_lines_is_reviewed(self):
        self.assertEqual(self.d.invoke("shell:clipboard_write_text", {"text": "echo pasted-one\necho pasted-two\n"})[0],
                         "ok")
        self.press("Paste")
        self.wait_text("Review terminal paste")
        self.wait_text("Pasting multiple lines may run commands immediately in the current terminal.")
        self.shot("02-paste-review")
        self.press("Paste into terminal")
        # bash asked for bracketed paste, so the pasted lines wait in its line editor until Enter.
        self.d.wait_for(lambda: "echo pasted-two" in self.snapshot(), "the pasted text at the prompt")
        self.assertNotRegex(self.snapshot(), r"(?m)^pasted-one$")
        self.keys(ENTER)
        self.wait_line("pasted-one")
        self.wait_line("pasted-two")
        # A single plain line goes straight in, and runs only when the user presses Enter.
        self.assertEqual(self.d.invoke("shell:clipboard_write_text", {"text": "echo pasted-direct"})[0], "ok")
        self.keys(CONTROL + SHIFT + "v" + SHIFT + CONTROL)
        time.sleep(0.5)
        self.assertNotIn("Review terminal paste", self.body_text())
        self.keys(ENTER)
        self.wait_line("pasted-direct")

    # The terminal's surface, in the page's coordinates: a point inside it, and the row showing `text`.
    def surface_point(self, across=0.5, down=0.75):
        return self.d.execute(
            "const b = document.querySelector('.tv-terminal:not([hidden]) .tv-terminal__surface').getBoundingClientRect();"
            "return [b.left + b.width * arguments[0], b.top + b.height * arguments[1]];", across, down)

    def word_point(self, text):
        return self.d.wait_for(lambda: self.d.execute(
            """
            const rows = [...document.querySelectorAll('.tv-terminal:not([hidden]) .xterm-rows > div')];
            const row = rows.reverse().find(r => r.textContent.replace(/\u00a0/g, ' ').trim() === arguments[0]);
            if (!row) return null;
            const box = row.getBoundingClientRect();
            return [box.left + 2, box.top + box.height / 2];
            """, text), f"the row {text!r}")

    def test_04b_middle_click_pastes_the_primary_selection_not_the_clipboard(self):
        if not (shutil.which("xdotool") and shutil.which("xclip")):
            self.skipTest("xdotool and xclip are needed for the desktop's pointer and selections")
        desk = XDesktop(self.d)
        self.addCleanup(desk.release)
        desk.calibrate()
        self.assertEqual(self.d.invoke("shell:clipboard_write_text", {"text": "echo from-clipboard"})[0], "ok")
        # Text selected in another program: a middle click pastes it, never the clipboard.
        desk.own_primary("echo from-primary")
        self.assertEqual(desk.primary(), "echo from-primary")
        desk.click(self.surface_point(), 2)
        self.d.wait_for(lambda: "echo from-primary" in self.snapshot(), "the selection pasted at the prompt")
        self.keys(ENTER)
        self.wait_line("from-primary")
        self.assertNotIn("from-clipboard", self.snapshot())
        # Text selected in the terminal becomes the selection, and the middle click pastes it back.
        self.keys("echo sel-$((40+2))" + ENTER)
        self.wait_line("sel-42")
        desk.click(self.word_point("sel-42"), 1, repeat=2)
        self.d.wait_for(lambda: desk.primary() == "sel-42", "the terminal's selection as the primary selection")
        self.keys("echo got-")
        desk.click(self.surface_point(), 2)
        self.d.wait_for(lambda: "echo got-sel-42" in self.snapshot(), "the terminal's selection pasted")
        self.keys(ENTER)
        self.wait_line("got-sel-42")
        self.assertNotIn("from-clipboard", self.snapshot())
        # A program that reads the mouse gets the click itself; nothing is pasted into it.
        desk.own_primary("echo from-primary")
        self.keys("clear; printf '\\033[?1000h'; IFS= read -rsn12 m; printf '\\033[?1000l';"
                  " printf '%s' \"$m\" | od -An -tx1 | tr -d ' \\n'; echo" + ENTER)
        time.sleep(1)
        # Near the top left: the report's coordinates stay single bytes below 128.
        desk.click(self.surface_point(0.1, 0.3), 2)
        self.d.wait_for(lambda: re.search(r"(?m)^1b5b4d21", self.snapshot()), "the middle press reported to the program")
        self.assertNotIn("6563686f", self.snapshot())  # "echo" of a paste
        self.shot("03c-middle-click")

    def test_04c_a_selection_above_the_paste_limit_is_refused_before_the_page_holds_it(self):
        if not (shutil.which("xdotool") and shutil.which("xclip")):
            self.skipTest("xdotool and xclip are needed for the desktop's pointer and selections")
        refusal = "Paste is limited to 60 KB. Upload a file for larger content."
        desk = XDesktop(self.d)
        self.addCleanup(desk.release)
        desk.calibrate()
        # Another program owns the selection: 60,000 bytes reach the page, one more is refused by the shell.
        at_limit = "\u00e9" * 30000
        desk.own_primary(at_limit)
        self.assertEqual(self.d.invoke("shell:clipboard_read_text", {"selection": "primary"}), ["ok", at_limit])
        desk.own_primary(at_limit + "x")
        self.assertEqual(self.d.invoke("shell:clipboard_read_text", {"selection": "primary"}), ["err", refusal])
        desk.own_primary("y" * (4 << 20))
        self.assertEqual(self.d.invoke("shell:clipboard_read_text", {"selection": "primary"}), ["err", refusal])
        # A middle click shows the refusal as the page words its own.
        desk.click(self.surface_point(), 2)
        self.wait_text(refusal)
        self.assertNotIn("Paste failed", self.body_text())
        self.shot("03d-selection-refused")
        # The next paste that fits ends it.
        desk.own_primary("echo sel-$((6*7))-fits")
        desk.click(self.surface_point(), 2)
        self.d.wait_for(lambda: refusal not in self.body_text(), "the refusal gone with a fitting paste")
        self.keys(ENTER)
        self.wait_output("sel-42-fits")

    def test_05_control_c_without_selection_interrupts(self):
        self.keys("sleep 30; echo not-interrupted" + ENTER)
        time.sleep(0.5)
        started = time.monotonic()
        self.keys(CONTROL + "c" + CONTROL)
        self.keys("echo after-interrupt" + ENTER)
        self.wait_line("after-interrupt", timeout=10)
        self.assertLess(time.monotonic() - started, 10)
        self.assertNotRegex(self.snapshot(), r"(?m)^not-interrupted$")

    def open_menu(self):
        self.d.execute("document.querySelector('.tv-terminal:not([hidden]) .tv-terminal__surface')"
                       ".dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 300, clientY: 300}))")
        self.button("Read as text")

    def test_06_copy_selection(self):
        # Escape in the terminal closes the menu and does not reach the shell.
        self.open_menu()
        self.keys("\ue00c")
        self.d.wait_for(lambda: not self.d.find_all(".tv-terminal__menu"), "the menu closed by Escape")
        self.open_menu()
        self.press("Select all")
        self.keys(CONTROL + SHIFT + "c" + SHIFT + CONTROL)
        self.wait_text("Copied to clipboard.")
        kind, copied = self.d.invoke("shell:clipboard_read_text")
        self.assertEqual(kind, "ok")
        self.assertRegex(copied, r"(?m)^after-interrupt\s*$")
        self.shot("03-copied")
        self.press("Copied to clipboard.")

    def test_06b_confirmations_go_by_themselves_and_errors_with_their_cause(self):
        surface = "return document.querySelector('.tv-terminal:not([hidden]) .tv-terminal__surface').getBoundingClientRect().top"
        top = self.d.execute(surface)
        self.open_menu()
        self.press("Select all")
        self.keys(CONTROL + SHIFT + "c" + SHIFT + CONTROL)
        self.wait_text("Copied to clipboard.")
        # Over the terminal, not above it: the rows stay where they were.
        self.assertEqual(self.d.execute(surface), top)
        started = time.monotonic()
        self.d.wait_for(lambda: "Copied to clipboard." not in self.body_text(), "the confirmation gone by itself",
                        timeout=15)
        self.assertGreater(time.monotonic() - started, 1.5, "gone before it could be read")
        self.d.execute("window.getSelection().removeAllRanges()")
        # A paste beyond the limit is refused; the next paste that fits ends the refusal.
        self.assertEqual(self.d.invoke("shell:clipboard_write_text", {"text": "x" * 61000})[0], "ok")
        self.keys(CONTROL + SHIFT + "v" + SHIFT + CONTROL)
        self.wait_text("Paste is limited to 60 KB. Upload a file for larger content.")
        self.shot("03b-paste-refused")
        self.assertEqual(self.d.invoke("shell:clipboard_write_text", {"text": "echo fi$((6*7))ts"})[0], "ok")
        self.keys(CONTROL + SHIFT + "v" + SHIFT + CONTROL)
        self.d.wait_for(lambda: "Paste is limited to 60 KB." not in self.body_text(), "the refusal gone with a fitting paste")
        self.keys(ENTER)
        self.wait_output("fi42ts")

    def test_07_scrollback_and_search(self):
        self.keys("seq 1 300 | sed s/^/row-/" + ENTER)
        self.wait_line("row-300")
        self.assertFalse(self.d.xpath_all("//button[normalize-space(.)='↓ Jump to latest']"))
        self.keys(SHIFT + "\ue00e" + SHIFT)  # Shift+PageUp
        self.press("↓ Jump to latest")
        self.d.wait_for(lambda: not self.d.xpath_all("//button[normalize-space(.)='↓ Jump to latest']"),
                        "back at the latest output")
        self.keys(CONTROL + SHIFT + "f" + SHIFT + CONTROL)
        search = self.d.wait_for(lambda: self.d.find_all("input[aria-label='Find in terminal']"), "the search field")[0]
        self.d.type(search, "row-150" + ENTER)
        self.wait_text("Match selected")
        self.shot("05-search")
        self.d.type(search, "x")
        self.d.wait_for(lambda: "Match selected" not in self.body_text(), "the status cleared by typing")
        self.d.type(search, ENTER)
        self.wait_text("No matches")
        self.press("Close terminal search")
        self.d.wait_for(lambda: not self.d.find_all("input[aria-label='Find in terminal']"), "the search closed")
        self.assertTrue(self.d.execute(
            "return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false"))

    def test_07b_a_servers_hyperlink_does_not_navigate(self):
        # An OSC 8 hyperlink names an address the server chose. Hovering finds the link; a click on it asks
        # nothing and opens nothing (a confirm would name the server's address and offer what never happens).
        self.d.execute("window.__asked = [];"
                       "window.confirm = (text) => (window.__asked.push('confirm ' + text), false);"
                       "window.open = (url) => (window.__asked.push('open ' + url), null);")
        self.keys("clear; printf '\\033]8;;https://evil.example/x\\033\\\\follow-me\\033]8;;\\033\\\\\\n'" + ENTER)
        self.wait_line("follow-me")
        row = self.d.wait_for(lambda: self.d.execute(
            """
            const row = [...document.querySelectorAll('.tv-terminal:not([hidden]) .xterm-rows > div')]
              .find(r => r.textContent.replace(/\\u00a0/g, ' ').trim() === 'follow-me');
            if (!row) return null;
            const box = row.getBoundingClientRect();
            return {x: Math.round(box.left + 20), y: Math.round(box.top + box.height / 2)};
            """), "the link's row")
        pointer = {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "x": row["x"], "y": row["y"], "origin": "viewport", "duration": 0}]}
        self.d.cmd("POST", "/actions", {"actions": [pointer]})
        self.d.wait_for(lambda: self.d.execute(
            "return !!document.querySelector('.tv-terminal:not([hidden]) .xterm-screen.xterm-cursor-pointer')"),
            "the pointer over the hyperlink")
        pointer["actions"] = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.d.cmd("POST", "/actions", {"actions": [pointer]})
        time.sleep(0.5)
        self.assertEqual(self.d.execute("return window.__asked"), [])
        self.shot("06-hyperlink")

    def test_08_exit_ends_the_session(self):
        self.keys("exit 0" + ENTER)
        self.wait_text("Session ended · exit 0.")
        self.shot("04-ended")
        self.assertFalse(self.d.enabled(self.button("Paste")))


if __name__ == "__main__":
    sys.exit(main(TerminalAcceptance))
