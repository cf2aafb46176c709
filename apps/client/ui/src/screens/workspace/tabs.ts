// Session rows and tab names.
import { utf8Length } from "../../shared/text";
import type { SessionStatus, SessionView } from "../../api/records";
import { addressPort } from "../../shared/endpoint";
export type { HostKeyPrompt, SessionStatus, SessionView } from "../../api/records";

// Rows already shown keep their place (with the reply's data), new rows follow in reply order, and rows the
// reply no longer has disappear: a tab never jumps because the core listed it elsewhere.
export function mergeViews(current: SessionView[], reply: SessionView[]): SessionView[] {
  const byId = new Map(reply.map((view) => [view.id, view]));
  const kept = current.filter((view) => byId.has(view.id)).map((view) => byId.get(view.id)!);
  const known = new Set(current.map((view) => view.id));
  return [...kept, ...reply.filter((view) => !known.has(view.id))];
}

// The core's refusal of a tab beyond its limit: true only while every tab is open, so closing one ends it.
export const TAB_LIMIT_REACHED = "This preview supports 16 concurrent tabs";

export const TAB_NAME_MAX_BYTES = 128;
export const TAB_NAME_MAX_TYPED = 128;
export const TAB_NAME_REFUSED = "Use a name of up to 128 bytes without control characters.";

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

// The trimmed name, or null when it is refused.
export function acceptedTabName(text: string): string | null {
  const name = text.trim();
  if (!name || utf8Length(name) > TAB_NAME_MAX_BYTES || CONTROL.test(name)) return null;
  return name;
}

export function tabName(view: SessionView, titles: Record<string, string>): string {
  return titles[view.id] || view.label;
}

// The names the tabs show, by session id: each tab's name, and where several tabs share one (two tabs of
// one host, say), a number after it from the second on, in tab order, so that they can be told apart.
// A unique name is shown as it is; saved layouts keep the names without the numbers.
export function tabNames(views: SessionView[], titles: Record<string, string>): Record<string, string> {
  const seen = new Map<string, number>();
  const taken = new Set(views.map((view) => tabName(view, titles)));
  const names: Record<string, string> = {};
  for (const view of views) {
    const name = tabName(view, titles);
    let count = (seen.get(name) ?? 0) + 1;
    let shown = count === 1 ? name : `${name} (${count})`;
    // A tab named like a numbered one ("alpha (2)") keeps its name; the number skips past it.
    while (count > 1 && taken.has(shown)) shown = `${name} (${++count})`;
    seen.set(name, count);
    names[view.id] = shown;
  }
  return names;
}

// Ctrl+PageUp/PageDown: the previous or next tab, wrapping around.
export function adjacentTab(views: SessionView[], active: string, step: -1 | 1): string | null {
  if (views.length === 0) return null;
  const index = views.findIndex((view) => view.id === active);
  if (index < 0) return views[step === 1 ? 0 : views.length - 1].id;
  return views[(index + step + views.length) % views.length].id;
}

export function tabSwitchStep(event: KeyboardEvent | { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }): -1 | 1 | null {
  if (!event.ctrlKey || event.metaKey || event.altKey) return null;
  if (event.key === "PageUp") return -1;
  if (event.key === "PageDown") return 1;
  return null;
}

export const HOST_KEY_TITLE = "Verify the server key";

// The footer's status: what the row's state means, as the overlay and the terminal say it, never the
// core's identifier for it.
const FOOTER_STATUS: Record<SessionStatus, string> = {
  connecting: "Opening a secure connection…",
  hostKey: HOST_KEY_TITLE,
  connected: "Connected · SSH",
  failed: "Connection failed.",
  closed: "Session ended.",
};

// A session that closed with a reason of the core's (a server that stopped answering, a refused listener)
// did not end the way an exit does: it was lost.
export const CONNECTION_LOST = "Connection lost.";

export function footerStatus(view: Pick<SessionView, "status" | "error">): string {
  if (view.status === "closed" && view.error) return CONNECTION_LOST;
  return FOOTER_STATUS[view.status] ?? "";
}

// "address:port" as the toolbar and the overlays write it.
export function endpoint(view: Pick<SessionView, "address" | "port">): string {
  return addressPort(view.address, view.port);
}
