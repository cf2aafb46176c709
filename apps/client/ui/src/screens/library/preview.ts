// What the command preview computes from the item, the connected sessions and what has been typed.
import { isolatedText, utf8Length } from "../../shared/text";
import { OVER_SEND_LIMIT, prepareCommand, prepareTerminalCommand, SEND_LIMIT_BYTES, TERMINAL_LIMIT_BYTES } from "./prepare";
import { fillVariables } from "./variables";
import { addressPort } from "../../shared/endpoint";

// A connected terminal session as the workspace offers it to the preview.
export interface ConnectedSession {
  id: string;
  // The saved host the session belongs to; null for a quick connection.
  hostId: string | null;
  // The session's tab name as the tab strip shows it ("alpha (2)").
  label: string;
  address: string;
  port: number;
}

// What the workspace lends the preview: its connected sessions, the active one, and typing into a session
// through that session's input queue (which resolves once every byte has been handed to the session).
export interface TerminalAccess {
  sessions: readonly ConnectedSession[];
  activeSessionId: string | null;
  send(sessionId: string, bytes: Uint8Array): Promise<void>;
}

// The connected sessions' tab names by session id.
export function sessionTabNames(access: TerminalAccess): Record<string, string> {
  return Object.fromEntries(access.sessions.map((session) => [session.id, session.label]));
}

export const NO_TARGET_OPTION = "No matching connected host";

// An item linked to a host goes only to that host's sessions; an unlinked one to any connected session.
export function previewTargets(sessions: readonly ConnectedSession[], hostId: string | null): ConnectedSession[] {
  return hostId === null ? [...sessions] : sessions.filter((session) => session.hostId === hostId);
}

export function initialTarget(targets: readonly ConnectedSession[], activeSessionId: string | null): string {
  return targets.find((t) => t.id === activeSessionId)?.id ?? targets[0]?.id ?? "";
}

export function targetOption(session: ConnectedSession): string {
  return `${isolatedText(session.label)} · ${addressPort(session.address, session.port)}`;
}

export function noTargetNotice(hostId: string | null): string {
  return `Connect ${hostId === null ? "a host" : "the linked host"} before sending this command.`;
}

export interface PreviewState {
  // The text as it would be sent, without a final carriage return, or the text before the failing step.
  shown: string;
  refusal: string;
  // The exact text to type, present only when nothing refuses it.
  prepared: string | null;
}

export function terminalPreview(command: string, values: Readonly<Record<string, string>>, pressEnter: boolean): PreviewState {
  const filled = fillVariables(command, values);
  if (!filled.ok) return { shown: command, refusal: filled.error, prepared: null };
  const prepared = prepareTerminalCommand(filled.text, pressEnter);
  if (!prepared.ok) {
    const refusal = prepared.error;
    // The length note stands beside whatever else refuses the text.
    const over = refusal !== OVER_SEND_LIMIT && utf8Length(filled.text) > SEND_LIMIT_BYTES;
    return { shown: filled.text, refusal: over ? `${refusal} ${OVER_SEND_LIMIT}` : refusal, prepared: null };
  }
  return { shown: prepared.text.replace(/\r$/, ""), refusal: "", prepared: prepared.text };
}

export type ExecutionMode = "separate" | "terminal";

export const TIME_LIMITS = [
  { value: "30", label: "30 seconds" },
  { value: "60", label: "1 minute" },
  { value: "120", label: "2 minutes" },
];

// A text the terminal would refuse starts out in a separate shell, as does a command written on the spot.
export function initialMode(command: string, compose: boolean): ExecutionMode {
  return compose || /[\r\n]/.test(command) || utf8Length(command) > TERMINAL_LIMIT_BYTES ? "separate" : "terminal";
}

// A separate shell takes the whole text at once, so only the general rules apply.
export function separatePreview(command: string, values: Readonly<Record<string, string>>): PreviewState {
  const filled = fillVariables(command, values);
  if (!filled.ok) return { shown: command, refusal: filled.error, prepared: null };
  const prepared = prepareCommand(filled.text);
  if (!prepared.ok) return { shown: filled.text, refusal: prepared.error, prepared: null };
  return { shown: prepared.text, refusal: "", prepared: prepared.text };
}
