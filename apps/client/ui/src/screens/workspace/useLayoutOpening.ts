// Opening a saved layout: every chosen tab's session is started in turn (asking for one-time credentials
// where needed) without waiting for the one before to connect, so that they connect together (a few at a
// time); the
// layout fills in from the template as each one connects, and is rebuilt from those that did once all have
// settled. A stop or a newer opening voids every later reply, and the opener closes sessions that
// complete after the stop.
import { useEffect, useRef, useState } from "react";
import { callCommand, errorText } from "../../api/shell";
import { markFocus, type FocusMark } from "../../shared/focus";
import type { Host, Snapshot, WorkspaceTemplate } from "../../api/records";
import type { OneTimeCredential } from "./CredentialPrompt";
import { hostById, layoutFromTemplate, templateDefaults } from "./layouts";
import { leaves, type Defaults, type Layout } from "./paneTree";
import { SessionOpener } from "./sessionOpener";
import type { SessionView } from "./tabs";

export const OPENING_POLL_MS = 250;
// At most this many tabs connect at once: OpenSSH's server drops new connections at random beyond ten
// unauthenticated ones (MaxStartups 10:30:100 by default), and a layout's tabs often share one server.
export const OPENING_AT_ONCE = 8;
export const CREDENTIAL_NEEDED = "password or private key is required";

export interface PromptState {
  label: string;
  busy: boolean;
  onConnect: (credential: OneTimeCredential) => void;
  onCancel: () => void;
  // Set while a layout opening waits on this prompt.
  duringOpening?: boolean;
}

export interface OpeningHost {
  live: React.RefObject<boolean>;
  snapshotRef: React.RefObject<Snapshot>;
  adoptViews: (reply: SessionView[]) => void;
  activateSingle: (id: string, mark?: FocusMark) => void;
  installLayout: (layout: Layout) => void;
  // The workspace's active tab now.
  activeTab: () => string;
  requestFocus: (id: string, mark?: FocusMark) => void;
  setDefaults: (defaults: Defaults) => void;
  setFocusMode: (on: boolean) => void;
  setTabTitle: (id: string, title: string) => void;
  setPrompt: (prompt: PromptState | null) => void;
  setWorkspaceError: (text: string) => void;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function useLayoutOpening(host: OpeningHost) {
  const [opening, setOpening] = useState(false);
  const generation = useRef(0);
  const opener = useRef<SessionOpener | null>(null);
  const credentialWaiter = useRef<((credential: OneTimeCredential | null) => void) | null>(null);
  // Where the user left focus: at "Open selected hosts", then at each answer to a credential prompt. The
  // terminals the opening shows take focus only while it is still there.
  const focusMark = useRef<FocusMark | null>(null);
  const { live, setPrompt } = host;

  // The workspace going away ends an opening and answers a prompt it waits on.
  useEffect(
    () => () => {
      generation.current += 1;
      credentialWaiter.current?.(null);
    },
    [],
  );

  // A credential for one tab; null when cancelled or the opening stopped.
  const askCredential = (label: string) =>
    new Promise<OneTimeCredential | null>((resolve) => {
      const answer = (credential: OneTimeCredential | null) => {
        credentialWaiter.current = null;
        focusMark.current = markFocus();
        setPrompt(null);
        resolve(credential);
      };
      credentialWaiter.current = answer;
      setPrompt({ label, busy: false, onConnect: answer, onCancel: () => answer(null), duringOpening: true });
    });

  const startForTemplate = async (
    sessions: SessionOpener,
    target: Host,
    title: string,
    messages: string[],
    current: () => boolean,
  ): Promise<string | null> => {
    let credential: OneTimeCredential | null = null;
    for (;;) {
      try {
        return await sessions.start(() => callCommand("session_start", { hostId: target.id, credential }));
      } catch (failure) {
        if (!current()) return null;
        const text = errorText(failure);
        if (!text.includes(CREDENTIAL_NEEDED)) {
          messages.push(`${title}: ${text}`);
          return null;
        }
        credential = await askCredential(target.label);
        if (!current()) return null;
        if (!credential) {
          messages.push(`${title}: credentials skipped`);
          return null;
        }
      }
    }
  };

  // Follows the started sessions until every one has settled and no more will start: each outcome is
  // "connected" or the sentence to report, and `onConnected` hears of each newly connected tab.
  const watchSessions = async (
    started: (string | null)[],
    outcomes: (string | null)[],
    startsDone: () => boolean,
    sessions: SessionOpener,
    onConnected: () => void,
    current: () => boolean,
  ) => {
    const unsettled = () => started.flatMap((id, index) => (id !== null && outcomes[index] === null ? [index] : []));
    while (current()) {
      await sleep(OPENING_POLL_MS);
      if (!current()) return;
      const waiting = unsettled();
      if (waiting.length === 0) {
        if (startsDone()) return;
        continue;
      }
      let reply: SessionView[];
      try {
        reply = await callCommand("session_views");
      } catch {
        continue;
      }
      if (!current()) return;
      host.adoptViews(reply);
      let connected = false;
      for (const index of waiting) {
        const id = started[index]!;
        const row = reply.find((view) => view.id === id);
        const outcome = !row
          ? "connection closed"
          : row.status === "connected"
            ? "connected"
            : row.status === "failed" || row.status === "closed"
              ? (row.error ?? "connection closed")
              : null;
        if (outcome === null) continue;
        outcomes[index] = outcome;
        sessions.settled(id);
        connected ||= outcome === "connected";
      }
      if (connected) onConnected();
    }
  };

  const openTemplate = async (template: WorkspaceTemplate, selected: boolean[]) => {
    const mine = ++generation.current;
    focusMark.current = markFocus();
    const current = () => live.current && generation.current === mine;
    const sessions = new SessionOpener(
      async (id) => {
        await callCommand("session_close", { id });
      },
      (failure) => live.current && host.setWorkspaceError(errorText(failure)),
    );
    opener.current = sessions;
    setOpening(true);
    host.setWorkspaceError("");
    const started: (string | null)[] = template.tabs.map(() => null);
    const outcomes: (string | null)[] = template.tabs.map(() => null);
    const messages: string[][] = template.tabs.map(() => []);
    let startsDone = false;
    // The tabs connected so far, placed as the template places them.
    const connectedSoFar = () => started.map((id, index) => (outcomes[index] === "connected" ? id : null));
    // While tabs still connect, a pane the user (or a terminal taking focus as it shows) made active stays
    // active; the template's active tab is set once all have settled.
    let arranged = false;
    const arrange = (final: boolean) => {
      if (!arranged) {
        host.setDefaults(templateDefaults(template));
        host.setFocusMode(false);
        arranged = true;
      }
      const next = layoutFromTemplate(template, connectedSoFar());
      const now = host.activeTab();
      const shown = next.tree ? leaves(next.tree) : (next.panes ?? [next.active]);
      host.installLayout(!final && shown.includes(now) ? { ...next, active: now } : next);
      return next;
    };
    const watching = watchSessions(started, outcomes, () => startsDone, sessions, () => void arrange(false), current);
    const connecting = () => started.filter((id, index) => id !== null && outcomes[index] === null).length;
    for (const [index, tab] of template.tabs.entries()) {
      if (!current()) break;
      const target = hostById(host.snapshotRef.current, tab.hostId);
      if (!selected[index] || !target) continue;
      while (current() && connecting() >= OPENING_AT_ONCE) await sleep(OPENING_POLL_MS);
      if (!current()) break;
      const id = await startForTemplate(sessions, target, tab.title, messages[index], current);
      if (!id || !current()) continue;
      started[index] = id;
      host.setTabTitle(id, tab.title);
      // Until a tab has connected, the first one started shows its progress.
      if (!arranged && started.filter((one) => one !== null).length === 1) host.activateSingle(id, focusMark.current ?? undefined);
    }
    startsDone = true;
    await watching;
    if (!current()) return;
    for (const [index, outcome] of outcomes.entries()) {
      if (started[index] !== null && outcome !== "connected") messages[index].push(`${template.tabs[index].title}: ${outcome}`);
    }
    const connected = connectedSoFar();
    if (connected.some((id) => id !== null)) {
      const next = arrange(true);
      if (next.active) host.requestFocus(next.active, focusMark.current ?? undefined);
    }
    opener.current = null;
    setOpening(false);
    // What else failed meanwhile (a tab closed, a server key decided) stays when every tab opened.
    const summary = messages.flat().join(" · ");
    if (summary) host.setWorkspaceError(summary);
  };

  const stopOpening = async () => {
    generation.current += 1;
    credentialWaiter.current?.(null);
    setOpening(false);
    const sessions = opener.current;
    opener.current = null;
    try {
      await sessions?.cancel();
    } catch (failure) {
      if (live.current) host.setWorkspaceError(errorText(failure));
    }
  };

  return { opening, openTemplate, stopOpening };
}
