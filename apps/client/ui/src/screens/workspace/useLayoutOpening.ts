// Opening a saved layout: each chosen tab's session in turn (asking for one-time credentials where needed),
// then the layout rebuilt from the sessions that connected. A stop or a newer opening voids every later
// reply, and the opener closes sessions that complete after the stop.
import { useEffect, useRef, useState } from "react";
import { callCommand, errorText } from "../../api/shell";
import type { Host, Snapshot, WorkspaceTemplate } from "../../api/types";
import type { OneTimeCredential } from "./CredentialPrompt";
import { hostById, layoutFromTemplate, templateDefaults } from "./layouts";
import type { Defaults, Layout } from "./paneTree";
import { SessionOpener } from "./sessionOpener";
import type { SessionView } from "./tabs";

export const OPENING_POLL_MS = 250;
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
  activateSingle: (id: string) => void;
  installLayout: (layout: Layout) => void;
  requestFocus: (id: string) => void;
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

  // "connected", or the sentence to report for a session that ended otherwise.
  const waitUntilSettled = async (id: string, current: () => boolean): Promise<string> => {
    while (current()) {
      await sleep(OPENING_POLL_MS);
      if (!current()) break;
      let reply: SessionView[];
      try {
        reply = await callCommand("session_views");
      } catch {
        continue;
      }
      if (!current()) break;
      host.adoptViews(reply);
      const row = reply.find((view) => view.id === id);
      if (!row) return "connection closed";
      if (row.status === "connected") return "connected";
      if (row.status === "failed" || row.status === "closed") return row.error ?? "connection closed";
    }
    return "connection closed";
  };

  const openTemplate = async (template: WorkspaceTemplate, selected: boolean[]) => {
    const mine = ++generation.current;
    const current = () => live.current && generation.current === mine;
    const sessions = new SessionOpener(async (id) => {
      await callCommand("session_close", { id });
    });
    opener.current = sessions;
    setOpening(true);
    host.setWorkspaceError("");
    const started: (string | null)[] = template.tabs.map(() => null);
    const messages: string[] = [];
    for (const [index, tab] of template.tabs.entries()) {
      if (!current()) break;
      const target = hostById(host.snapshotRef.current, tab.hostId);
      if (!selected[index] || !target) continue;
      const id = await startForTemplate(sessions, target, tab.title, messages, current);
      if (!id || !current()) continue;
      started[index] = id;
      host.setTabTitle(id, tab.title);
      host.activateSingle(id);
      const outcome = await waitUntilSettled(id, current);
      sessions.settled(id);
      if (outcome !== "connected" && current()) {
        started[index] = null;
        messages.push(`${tab.title}: ${outcome}`);
      }
    }
    if (!current()) return;
    if (started.some((id) => id !== null)) {
      host.setDefaults(templateDefaults(template));
      host.setFocusMode(false);
      const next = layoutFromTemplate(template, started);
      host.installLayout(next);
      if (next.active) host.requestFocus(next.active);
    }
    opener.current = null;
    setOpening(false);
    host.setWorkspaceError(messages.join(" · "));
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
