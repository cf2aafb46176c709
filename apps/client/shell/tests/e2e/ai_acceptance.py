"""The AI assistant and agent access dialogs in the real application under Xvfb, driven through
WebKitWebDriver against the fake AI provider on loopback: configure a local OpenAI-compatible endpoint,
ask a question and read the answer, cancel a stalled request long before the provider would reply, and
open agent access with nothing granted. Then, with the loopback OpenSSH fixture's host saved and connected,
grant agent access to it and let an outside tool (the official MCP client, tests/mcp/client.mjs) queue
commands through the endpoint and token the dialog shows: one is approved in the dialog and its output read
back by the tool, one is denied, and once access is stopped the tool is refused.

Usage: ai_acceptance.py TOLVANE_SSH_BINARY SCREENSHOT_DIR

The agent steps need $TOLVANE_FIXTURES/sshd.env (scripts/test.sh starts the fixture), node and the MCP
client's packages (scripts/setup.sh installs them); without them those steps are skipped.
"""

import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..", "..", "..")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "harness", "ai-provider"))
from app_session import SSHD, TOPMOST_DIALOG, AppSession, main  # noqa: E402
from fake_provider import Provider  # noqa: E402

ANSWER = "The disk is full because /var/log/journal grew; vacuum old journals."
STALL = {"stall": 30, "json": {"choices": [{"message": {"content": "late"}}]}}
HOST_LABEL = "Fixture shell"
MCP_CLIENT = os.path.abspath(os.path.join(ROOT, "tests", "mcp", "client.mjs"))
NODE = shutil.which("node")
NEXT_ACTION = "Review this request in the SSH app, then poll request_result. The agent cannot approve it."


def answer(text):
    return {"status": 200, "json": {"choices": [{"finish_reason": "stop", "message": {"content": text}}]}}


def agent_steps_missing():
    """Why the agent steps cannot run here, or None."""
    if SSHD is None:
        return "no sshd fixture at $TOLVANE_FIXTURES/sshd.env"
    if NODE is None:
        return "no node on PATH for the MCP client"
    if not os.path.isdir(os.path.join(os.path.dirname(MCP_CLIENT), "node_modules")):
        return "the MCP client's packages are not installed (scripts/setup.sh)"
    return None


class AiAcceptance(AppSession):
    """One application run with a fresh data directory and one provider; the steps build on each other."""

    SHOT_PREFIX = "ai-"
    FIELD_SCOPE = TOPMOST_DIALOG
    BUTTON_PREFIX_MATCH = False
    # A decision button takes clicks only once the requests under it have settled.
    PRESS_CENTRED = True

    @classmethod
    def setUpClass(cls):
        home = cls.make_home("tolvane-ai-e2e-")
        cls.provider = Provider(home)
        cls.launch()
        # What the agent steps learn on the way: the host, its session, the dialog's connection, the request.
        cls.host = cls.session_id = cls.endpoint = cls.token = cls.approved = None

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.provider.stop()

    # Helpers ------------------------------------------------------------------------------------
    def open_tool(self, title):
        # The collapsed rail's entry is clicked as the page's own code would.
        self.click_css(f"button.sidebar-item[title='{title}']")
        self.d.wait_for(lambda: self.dialog_open(title), f"the {title} dialog")

    def close_dialog(self):
        self.click_css("dialog[open] button[aria-label='Close dialog']")

    def show_setup(self, shown):
        """Unfolds (or folds) "Agent connection & permissions" as a user clicking its summary would."""
        self.d.wait_for(lambda: self.d.execute(
            """
            const [shown] = arguments;
            const d = [...document.querySelectorAll('dialog[open] details')]
              .find((e) => e.querySelector('summary').textContent === 'Agent connection & permissions');
            if (d && d.open !== shown) d.querySelector('summary').click();
            return !!d && d.open === shown;
            """, shown), f"agent connection & permissions {'unfolded' if shown else 'folded'}")

    def review_badge(self):
        """The count of the sidebar's "Review agent requests" entry, or None while it is not shown."""
        return self.d.execute(
            "const b = document.querySelector(\"button.sidebar-item[title='Review agent requests']\");"
            " return b ? b.querySelector('.sidebar-item__count')?.textContent ?? '' : null;")

    def needs_agent_fixtures(self):
        missing = agent_steps_missing()
        if missing:
            self.skipTest(missing)

    def mcp_exchange(self, tool, arguments=None):
        """One tool call of the outside tool through the endpoint the dialog showed: (exit status, tool
        result or error)."""
        command = [NODE, MCP_CLIENT, self.endpoint, "call", tool, json.dumps(arguments or {})]
        env = dict(os.environ, MCP_TOKEN=self.token)
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            return done.returncode, done.stderr.strip()
        return 0, json.loads(done.stdout)

    def mcp(self, tool, arguments=None):
        """A tool call that the tool itself does not refuse: (exit status, reply or error)."""
        status, result = self.mcp_exchange(tool, arguments)
        if status != 0:
            return status, result
        self.assertFalse(result.get("isError"), f"{tool}: {result}")
        return 0, result["structuredContent"]

    def mcp_refusal(self, tool, arguments):
        """The sentence with which the tool refuses the call."""
        status, result = self.mcp_exchange(tool, arguments)
        self.assertEqual(status, 0, f"{tool} failed: {result}")
        self.assertTrue(result.get("isError"), f"{tool} was accepted: {result}")
        return result["content"][0]["text"]

    def mcp_ok(self, tool, arguments=None):
        status, reply = self.mcp(tool, arguments)
        self.assertEqual(status, 0, f"{tool} was refused: {reply}")
        return reply

    def queue_command(self, command):
        """The outside tool's command request on the fixture's session; the queued job."""
        reply = self.mcp_ok("command_request", {"sessionId": self.session_id, "command": command})
        job = reply["request"]
        self.assertEqual(reply["nextAction"], NEXT_ACTION)
        self.assertEqual((job["state"], job["hostId"], job["action"]),
                         ("pending", self.host["id"],
                          {"kind": "execute", "sessionId": self.session_id, "command": command, "timeoutSeconds": 60}))
        self.assertEqual((job["result"], job["sessionId"], job["error"]), (None, None, None))
        return job

    def card(self, state):
        """The text of the dialog's first request card in `state`, once there is one, as one line."""
        text = self.d.wait_for(lambda: self.d.execute(
            "return document.querySelector(`dialog[open] li.agent-card[data-state='${arguments[0]}']`)?.innerText",
            state), f"a {state} request card")
        # The card lays out its title and state side by side, which innerText writes as separate lines.
        return " ".join(text.split())

    def pending_request(self):
        """The full request of the pending card, as shown: never folded, under "Full request for" and the
        host's label."""
        return self.d.wait_for(lambda: self.d.execute(
            """
            const card = document.querySelector("dialog[open] li.agent-card[data-state='pending']");
            const request = card?.querySelector('section.agent-card__request');
            if (!request || card.querySelector('details')) return null;
            const label = request.querySelector('.agent-card__request-label').textContent;
            const pre = request.querySelector('pre');
            return pre.getClientRects().length ? [label, pre.innerText] : null;
            """), "the full request of the pending card, open")

    def request_result(self, job_id, until):
        """Polls the tool's request_result until the request reaches the state `until`; the record."""
        records = []

        def reached():
            records.append(self.mcp_ok("request_result", {"requestId": job_id})["request"])
            return records[-1]["state"] == until
        self.d.wait_for(reached, f"request {job_id} {until}", timeout=60)
        return records[-1]

    # Steps --------------------------------------------------------------------------------------
    def test_01_create_vault(self):
        self.create_vault()

    def test_02_configure_local_endpoint(self):
        self.open_tool("Your AI")
        self.wait_text("Use your own API key or a local model.")
        self.choose("Provider", "compatible")
        self.d.wait_for(lambda: self.value("Base URL") == "http://127.0.0.1:11434/v1", "the loopback default")
        self.fill("Base URL", f"http://127.0.0.1:{self.provider.port}/v1")
        self.fill("Model identifier", "local-model")
        self.press("Save AI connection")
        self.wait_text("AI connection saved. No request has been sent.")
        self.wait_text("OpenAI-compatible · local-model")
        kind, settings = self.d.invoke("ai_settings")
        self.assertEqual(kind, "ok", settings)
        self.assertEqual(settings, {"configured": True, "provider": "compatible", "model": "local-model",
                                    "baseUrl": f"http://127.0.0.1:{self.provider.port}/v1", "hasKey": False})
        self.assertEqual(self.provider.requests(), [], "saving sent a request")
        self.shot("01-configured")

    def test_03_ask(self):
        self.provider.enqueue(answer(ANSWER))
        self.fill("Your question", "Why is the disk full?")
        self.fill("Context to send (optional)", "/dev/vda1 100% /")
        self.press("Send to configured endpoint")
        self.wait_text(ANSWER)
        self.wait_text("AI output can be wrong. Review commands before sending them to a server.")
        sent = json.loads(self.provider.requests()[-1]["body"])
        user = [m["content"] for m in sent["messages"] if m["role"] == "user"][0]
        self.assertIn("Why is the disk full?", user)
        self.assertIn("/dev/vda1 100% /", user)
        self.assertEqual(sent["model"], "local-model")
        # The answer, under the ask form, is brought into view.
        self.d.wait_for(lambda: self.in_view("dialog[open] section[aria-label='Response']", "dialog"), "the answer in view")
        self.shot("02-answer")

    def test_03b_a_long_paste_is_shortened_and_says_so(self):
        # 5,000 log lines, about 400 KB: the field keeps the whole lines that fit and says so before sending.
        pasted = "".join(f"{i:05d} kernel: EXT4-fs warning (device vda1): ext4_dx_add_entry:2461: "
                         f"Directory index full!\n" for i in range(1, 5001))
        self.assertEqual(self.d.invoke("shell:clipboard_write_text", {"text": pasted})[0], "ok")
        field = self.field("Context to send (optional)")
        self.d.clear(field)
        self.d.click(field)
        self.chord_to_focus("\ue009", "v")
        notice = self.d.wait_for(lambda: self.d.execute(
            "const n = document.querySelector('dialog[open] .ai-shortened'); return n && n.textContent"),
            "the shortened-context notice")
        kept = self.value("Context to send (optional)")
        self.assertLessEqual(len(kept), 16384)
        self.assertTrue(pasted.startswith(kept) and kept.endswith("\n"), f"the kept part is whole lines from the start: {kept[:60]!r}…{kept[-60:]!r}")
        lines = kept.count("\n")
        self.assertEqual(notice, f"Context shortened to the 16,384-character limit: kept the first {lines} of 5,000 "
                                 f"pasted lines ({len(kept):,} of {len(pasted):,} characters). Only the kept part "
                                 "is sent; paste a shorter part to ask about the rest.")
        self.shot("02b-context-shortened")
        self.provider.enqueue(answer(ANSWER))
        self.fill("Your question", "Why is the directory index full?")
        self.press("Send to configured endpoint")
        self.wait_text(ANSWER)
        sent = json.loads(self.provider.requests()[-1]["body"])
        user = [m["content"] for m in sent["messages"] if m["role"] == "user"][0]
        self.assertIn(kept, user)
        self.assertNotIn(f"{lines + 1:05d} kernel", user)
        # Emptying the field takes the notice away.
        self.d.click(self.field("Context to send (optional)"))
        self.chord_to_focus("\ue009", "a")
        self.chord_to_focus("\ue003")
        self.d.wait_for(lambda: not self.d.execute("return !!document.querySelector('dialog[open] .ai-shortened')"),
                        "the notice gone with the shortened context")

    def test_04_cancel(self):
        self.provider.enqueue(STALL)
        self.fill("Your question", "Is the web server up?")
        self.press("Send to configured endpoint")
        self.wait_text("Waiting for your AI provider…")
        self.assertNotIn(ANSWER, self.body_text(), "the previous answer stayed while asking")
        started = time.monotonic()
        self.press("Cancel request")
        self.d.wait_for(lambda: "Waiting for your AI provider…" not in self.body_text(), "the request to end", 10)
        # Far below the provider's stall: the request ended when it was told to, not when the reply came.
        self.assertLess(time.monotonic() - started, 8)
        self.d.wait_for(lambda: self.d.execute("return !!document.querySelector('dialog[open] .error')"), "the cancel sentence")
        self.shot("03-cancelled")

    def test_05_agent_access(self):
        self.press("Connect an external AI app")
        self.d.wait_for(lambda: self.dialog_open("Agent access") and not self.dialog_open("Your AI"), "agent access")
        self.wait_text("No approval needed right now")
        self.wait_text("Agent access is off. Saved results remain available after access ends.")
        self.wait_text("Add a saved host first.")
        self.wait_text("No requests are waiting or running.")
        self.wait_text("No saved requests yet.")
        self.assertFalse(self.d.enabled(self.button("Enable local MCP access")))
        self.shot("04-agent-access")

    def test_06_save_and_connect_the_fixture_host(self):
        self.needs_agent_fixtures()
        self.close_dialog()
        self.d.wait_for(lambda: not self.dialog_open("Agent access"), "agent access closed")
        type(self).host = self.save_fixture_host(HOST_LABEL)
        self.open_host(HOST_LABEL)
        self.trust_and_connect()
        type(self).session_id = self.connected_sessions()[0]["id"]

    def test_07_enable_agent_access(self):
        self.needs_agent_fixtures()
        self.open_tool("Agent access")
        self.wait_text("Agent access is off. Saved results remain available after access ends.")
        enable = self.button("Enable local MCP access")
        self.assertFalse(self.d.enabled(enable), "enabling offered with no host chosen")
        self.d.click(self.field(f"{HOST_LABEL} · {SSHD['SSHD_HOST']}"))
        self.d.wait_for(lambda: self.d.enabled(enable), "Enable local MCP access enabled")
        self.press("Enable local MCP access")
        self.wait_text("Agent access is on. Saved results remain available after access ends.")
        self.wait_text("This access token is shown until this panel closes. It is never saved with history. "
                       "Add it only to your chosen AI app.")
        text = self.d.wait_for(lambda: self.value("MCP connection settings"), "the connection settings")
        server = json.loads(text)["mcpServers"]["tolvane-ssh"]
        type(self).endpoint, authorization = server["url"], server["headers"]["Authorization"]
        self.assertRegex(self.endpoint, r"^http://127\.0\.0\.1:[0-9]+/mcp$")
        self.assertRegex(authorization, r"^Bearer [0-9a-f]{64}$")
        type(self).token = authorization[len("Bearer "):]
        self.assertEqual(text, json.dumps({"mcpServers": {"tolvane-ssh": {
            "url": self.endpoint, "headers": {"Authorization": authorization}}}}, indent=2))
        status = self.ok("agent_status")
        self.assertEqual((status["enabled"], status["endpoint"], status["config"]["hostIds"]),
                         (True, self.endpoint, [self.host["id"]]))
        self.assertNotIn(self.token, json.dumps(status), "the status carries the token")
        # Folded once the tool is set up, so that the pictures of the requests do not show the token.
        self.show_setup(False)

    def test_08_an_outside_tool_queues_a_command(self):
        self.needs_agent_fixtures()
        sessions = self.mcp_ok("sessions_list")["sessions"]
        self.assertIn((self.session_id, self.host["id"], "connected"),
                      [(s["id"], s["hostId"], s["status"]) for s in sessions])
        # In a low window with the setup section open, a new request arrives below the fold and is brought
        # into view.
        before = self.d.window_rect()
        self.d.set_window_rect(width=before["width"], height=560)
        try:
            self.show_setup(True)
            self.d.execute("document.querySelector('dialog[open]').scrollTop = 0;")
            attention = "dialog[open] section[aria-label='Requests needing attention']"
            self.d.wait_for(lambda: not self.in_view(attention, "dialog"), "the requests below the fold")
            type(self).approved = self.queue_command("id -un")
            self.wait_text("1 request needs your approval")
            self.wait_text("Needs your attention (1)")
            self.d.wait_for(lambda: self.in_view(attention, "dialog"), "the pending request in view")
        finally:
            self.d.set_window_rect(width=before["width"], height=before["height"])
        self.show_setup(False)
        card = self.card("pending")
        for text in (f"{HOST_LABEL} · command", "Waiting for your approval",
                     "Review the target and full request below. Approval happens here in the SSH app."):
            self.assertIn(text, card)
        self.assertEqual(self.pending_request(), [f"Full request for {HOST_LABEL}", "id -un"])
        self.button("Deny")
        # The frame's badge leads to the review from anywhere in the workspace.
        self.d.wait_for(lambda: self.review_badge() == "1", "the review badge")
        self.shot("05-pending-request", reveal="dialog[open] li.agent-card[data-state='pending']")

    def test_09_approve_and_read_the_output(self):
        self.needs_agent_fixtures()
        self.press("Approve command")
        record = self.request_result(self.approved["id"], "completed")
        self.assertEqual(record["result"]["stdout"], SSHD["SSHD_USER"] + "\n")
        self.assertEqual((record["result"]["exitStatus"], record["error"], record["origin"], record["historical"]),
                         (0, None, "agent", False))
        self.wait_text("No approval needed right now")
        self.wait_text("No requests are waiting or running.")
        self.assertIn("Completed", self.card("completed"))
        # The saved card says what ran and how it ended, without unfolding it.
        summary = self.d.execute(
            "const c = document.querySelector(`dialog[open] li.agent-card[data-state='completed']`);"
            "return [c.querySelector('.agent-card__command').textContent, c.querySelector('.agent-hint').textContent]")
        self.assertEqual(summary[0], "id -un")
        self.assertTrue(summary[1].endswith(" · Exit status: 0"), summary[1])
        self.shot("05b-saved-card", reveal="dialog[open] li.agent-card[data-state='completed']")
        self.d.wait_for(lambda: self.review_badge() is None, "the review badge gone")
        self.press("View result")
        self.d.wait_for(lambda: self.dialog_open(f"Result · {HOST_LABEL}"), "the result view")
        self.wait_text("Exit status: 0 · completed")
        self.assertEqual(self.value("Command"), "id -un")
        self.assertEqual(self.value("Standard output"), SSHD["SSHD_USER"] + "\n")
        self.assertEqual(self.value("Standard error"), "")
        self.shot("06-result")
        self.close_dialog()
        self.d.wait_for(lambda: self.dialog_open("Agent access"), "back to agent access")

    def test_10_deny_a_second_request(self):
        self.needs_agent_fixtures()
        job = self.queue_command("uname -n")
        self.wait_text("1 request needs your approval")
        self.assertEqual(self.pending_request(), [f"Full request for {HOST_LABEL}", "uname -n"])
        self.press("Deny")
        self.wait_text("No approval needed right now")
        self.assertIn("Denied", self.card("denied"))
        record = self.request_result(job["id"], "denied")
        self.assertIsNone(record["result"])
        self.shot("07-denied", reveal="dialog[open] li.agent-card[data-state='denied']")

    def test_10b_invisible_characters(self):
        self.needs_agent_fixtures()
        # A command that would read differently from what runs is refused before it is queued.
        for command in ("echo \u202egnp.exe", "rm -rf /tmp/x\u200b /", "ls \u2066-la\u2069"):
            self.assertEqual(self.mcp_refusal("command_request", {"sessionId": self.session_id, "command": command}),
                             "Invalid command or timeout")
        # A note is kept as it is; its review shows each invisible character as its code point.
        label, notes = "Team \U0001F468\u200d\U0001F469", "Rotate keys\u200b on Friday \u202eyadnom\u202c"
        job = self.mcp_ok("note_request", {"hostId": self.host["id"], "label": label, "notes": notes})["request"]
        self.assertEqual(job["action"]["notes"], notes)
        self.wait_text("1 request needs your approval")
        self.assertEqual(self.pending_request(), [
            f"Full request for {HOST_LABEL}",
            "Team \U0001F468<U+200D>\U0001F469\nRotate keys<U+200B> on Friday <U+202E>yadnom<U+202C>"])
        self.shot("08-pending-note", reveal="dialog[open] li.agent-card[data-state='pending']")
        self.press("Approve note")
        self.request_result(job["id"], "completed")
        saved = [s for s in self.ok("vault_snapshot")["snippets"] if s["kind"] == "note"]
        self.assertEqual([(s["label"], s["notes"]) for s in saved], [(label, notes)])

    def test_11_the_token_is_shown_once(self):
        self.needs_agent_fixtures()
        self.close_dialog()
        self.d.wait_for(lambda: not self.dialog_open("Agent access"), "agent access closed")
        self.open_tool("Agent access")
        self.wait_text("Agent access is on. Saved results remain available after access ends.")
        self.card("completed")
        # With requests listed the setup opens folded; unfolded, it still holds no token.
        self.show_setup(True)
        self.button("Stop & revoke access")
        self.assertFalse(self.d.find_all("#agent-mcp-settings"), "the token was shown again")
        # Access itself stays: the tool still reaches the endpoint with the token it was given.
        self.mcp_ok("sessions_list")

    def test_12_stop_access_and_the_tool_is_refused(self):
        self.needs_agent_fixtures()
        self.press("Stop & revoke access")
        self.wait_text("Agent access revoked. Saved results are still available.")
        self.wait_text("Agent access is off. Saved results remain available after access ends.")
        self.assertFalse(self.d.find_all("#agent-mcp-settings"), "the token outlived the access")
        # The saved results stay.
        self.card("completed")
        self.card("denied")
        status, refusal = self.mcp("sessions_list")
        self.assertNotEqual(status, 0, f"the endpoint still answered after access ended: {refusal}")
        # The endpoint is gone with its access ("fetch failed" is Node's word for a refused connection); one
        # still shutting down answers 423. Anything else would be the client failing for its own reasons.
        self.assertTrue(refusal == "fetch failed" or refusal.startswith("HTTP 423"), refusal)
        self.assertFalse(self.ok("agent_status")["enabled"])


if __name__ == "__main__":
    sys.exit(main(AiAcceptance))
