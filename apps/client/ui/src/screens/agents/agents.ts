// The pure rules of "Agent access": which jobs need attention, how a job is named and searched, and the
// client configuration an AI app is given.
import { utf8Length } from "../../shared/text";
import type { AccessConfig, AgentConnection, AgentStatus, Job, JobState } from "../../api/records";
export type { AccessConfig, AgentConnection, AgentStatus, ExecutionResult, Job, JobAction, JobState } from "../../api/records";

export const SEARCH_MAX = 256;
export const POLL_MS = 1200;

const live = (job: Job) => !job.historical && (job.state === "pending" || job.state === "running");

// Pending requests come first: they wait on the user, running ones do not.
export function attentionJobs(jobs: Job[]): Job[] {
  const open = jobs.filter(live);
  return [...open.filter((job) => job.state === "pending"), ...open.filter((job) => job.state !== "pending")];
}

export function recentJobs(jobs: Job[]): Job[] {
  return jobs.filter((job) => !live(job)).sort((a, b) => b.createdAt - a.createdAt);
}

export function pendingCount(jobs: Job[]): number {
  return jobs.filter((job) => !job.historical && job.state === "pending").length;
}

export function approvalLine(pending: number): string {
  if (pending === 0) return "No approval needed right now";
  return `${pending} ${pending === 1 ? "request needs" : "requests need"} your approval`;
}

export function accessLine(enabled: boolean): string {
  return `Agent access is ${enabled ? "on" : "off"}. Saved results remain available after access ends.`;
}

export function kindLabel(job: Job): string {
  if (job.origin === "user") return "your command";
  switch (job.action.kind) {
    case "execute":
      return "command";
    case "connect":
      return "connection";
    default:
      return "note";
  }
}

export function stateLabel(state: JobState): string {
  if (state === "pending") return "Waiting for your approval";
  if (state === "unknown") return "Completion unknown";
  return state.charAt(0).toUpperCase() + state.slice(1);
}

export function requestText(job: Job): string {
  switch (job.action.kind) {
    case "execute":
      return job.action.command;
    case "saveNote":
      return `${job.action.label}\n${job.action.notes}`;
    default:
      return `Connect to ${job.address}`;
  }
}

export function matchesSearch(job: Job, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === "") return true;
  return [job.hostLabel, job.address, requestText(job), job.state].join(" ").toLowerCase().includes(needle);
}

// The open tab a request acts in, by the name the tab strip shows ("Tab alpha (2)"), or null.
export function jobTab(job: Job, tabNames: Readonly<Record<string, string>>): string | null {
  const session = job.sessionId ?? (job.action.kind === "execute" ? job.action.sessionId : null);
  const name = session ? tabNames[session] : undefined;
  return name ? `Tab ${name}` : null;
}

export function createdLine(job: Job): string {
  return `${job.address} · ${new Date(job.createdAt * 1000).toLocaleString()}`;
}

// What the user pastes into their AI app; the token is only in the dialog's memory while it is open.
export function connectionSettings(connection: AgentConnection): string {
  return JSON.stringify({ mcpServers: { "tolvane-ssh": { url: connection.endpoint, headers: { Authorization: `Bearer ${connection.token}` } } } }, null, 2);
}

// The kept connection is shown only while it still describes the running endpoint.
export function shownConnection(status: AgentStatus | null, kept: AgentConnection | null): AgentConnection | null {
  if (!status || !kept || !status.enabled || status.endpoint !== kept.endpoint) return null;
  return kept;
}

export function toggleHost(config: AccessConfig, hostId: string, granted: boolean): AccessConfig {
  const others = config.hostIds.filter((id) => id !== hostId);
  return { ...config, hostIds: granted ? [...others, hostId] : others };
}

export function exitLine(job: Job): string {
  const exit = job.result?.exitStatus ?? null;
  return `Exit status: ${exit === null ? "unknown" : exit} · ${job.state}${job.result?.truncated ? " · output truncated" : ""}`;
}

const RESULT_NOTE_BYTES = 64000;
const HOST_ID = /^[0-9a-f]{32}$/;

// Cut at a UTF-8 byte budget without leaving half a character behind.
function cutToBytes(text: string, limit: number): { text: string; cut: boolean } {
  const encoder = new TextEncoder();
  if (encoder.encode(text).length <= limit) return { text, cut: false };
  let used = 0;
  let kept = "";
  for (const char of text) {
    const size = encoder.encode(char).length;
    if (used + size > limit) break;
    used += size;
    kept += char;
  }
  return { text: kept, cut: true };
}

export function resultNote(job: Job) {
  const exit = job.result?.exitStatus ?? null;
  const lines = [
    requestText(job),
    "",
    `Host: ${job.hostLabel} · ${job.address}`,
    `State: ${job.state}`,
    `Exit: ${exit === null ? "unknown" : exit}`,
    "",
    "stdout:",
    job.result?.stdout ?? "",
    "",
    "stderr:",
    job.result?.stderr ?? "",
  ];
  const { text, cut } = cutToBytes(lines.join("\n").replaceAll("\u0000", ""), RESULT_NOTE_BYTES);
  return {
    cut,
    snippet: {
      id: "",
      kind: "note" as const,
      label: Array.from(`Result · ${job.hostLabel}`).slice(0, 128).join(""),
      command: "",
      tags: ["agent-result"],
      project: "",
      environment: "",
      hostId: HOST_ID.test(job.hostId) ? job.hostId : null,
      favorite: false,
      notes: text,
      steps: [],
    },
  };
}

// A card of "Needs your attention" as shown: a request that left the list while the dialog is open stays
// in its place for a moment, ended and without its buttons, so the card below does not slide up under a
// pointer aimed at it.
export interface ShownCard {
  // As last shown live: an ended card keeps its layout.
  job: Job;
  ended: boolean;
  // When it left the list (milliseconds), and the state it left in (none when it vanished).
  endedAt: number;
  outcome?: JobState;
}

export const ENDED_CARD_MS = 4000;
// After the cards under the pointer changed, a decision takes no click for this long.
export const DECISION_SETTLE_MS = 1200;

export function steadyCards(previous: ShownCard[], attention: Job[], jobs: Job[], now: number): ShownCard[] {
  const cards: ShownCard[] = attention.map((job) => ({ job, ended: false, endedAt: 0 }));
  const stillLive = new Set(attention.map((job) => job.id));
  previous.forEach((card, index) => {
    if (stillLive.has(card.job.id)) return;
    if (card.ended && now - card.endedAt >= ENDED_CARD_MS) return;
    const outcome = jobs.find((job) => job.id === card.job.id)?.state;
    const ended = { job: card.job, ended: true, endedAt: card.ended ? card.endedAt : now, outcome };
    cards.splice(Math.min(index, cards.length), 0, ended);
  });
  return cards;
}

// What the pointer could land on: which request's buttons are where.
export function cardLayout(cards: ShownCard[]): string {
  return cards.map((card) => `${card.job.id}:${card.ended ? "ended" : card.job.state}`).join(" ");
}

export function endedStateLabel(outcome: JobState | undefined): string {
  return !outcome || outcome === "pending" || outcome === "running" ? "Ended" : stateLabel(outcome);
}

// Characters that draw nothing: white space of every kind (the ideographic and no-break spaces
// included), the default-ignorable ones (zero-width characters, the Hangul fillers, variation selectors,
// tags), controls and format characters, and the blank glyphs of the braille and musical blocks.
const BLANK_CHARACTER = "[\\p{White_Space}\\p{Default_Ignorable_Code_Point}\\p{Cc}\\p{Cf}\\u2800\\u{1D159}]";
// A line that shows nothing, however it was padded.
const BLANK_LINE = new RegExp(`^${BLANK_CHARACTER}*$`, "u");
const TRAILING_BLANKS = new RegExp(`${BLANK_CHARACTER}+$`, "u");

function requestLines(text: string): string[] {
  const lines = text.split("\n");
  // After a final line feed the empty rest is not a line of its own.
  return text.endsWith("\n") ? lines.slice(0, -1) : lines;
}

// The size of a request, stated beside its decision buttons so that its end can be judged from there: its
// lines, its bytes and, since one line can wrap far down, the length of its longest line.
export function requestSize(text: string): string {
  const bytes = utf8Length(text);
  const lines = text === "" ? [] : requestLines(text);
  const size = `${lines.length} ${lines.length === 1 ? "line" : "lines"} · ${bytes} ${bytes === 1 ? "byte" : "bytes"}`;
  if (lines.length === 0) return size;
  const longest = Math.max(...lines.map((line) => Array.from(line).length));
  return `${size} · longest line ${longest} ${longest === 1 ? "character" : "characters"}`;
}

// The end of what a request asks, shown beside its size: its last line that shows anything, without the
// blanks after it, and of a long line its last LAST_LINE_SHOWN characters.
const LAST_LINE_SHOWN = 64;

export function requestEnd(text: string): string | null {
  const line = requestLines(text).findLast((candidate) => !BLANK_LINE.test(candidate));
  if (line === undefined) return null;
  const characters = Array.from(line.replace(TRAILING_BLANKS, ""));
  return characters.length > LAST_LINE_SHOWN ? `…${characters.slice(-LAST_LINE_SHOWN).join("")}` : characters.join("");
}

// A request's text as shown: a run of blank lines (empty, or of characters that draw nothing) longer than
// BLANK_RUN_SHOWN becomes one visible mark, so nothing can be pushed out of sight below the buttons.
export type RequestPiece = { kind: "text"; text: string } | { kind: "blank"; lines: number };
const BLANK_RUN_SHOWN = 2;

export function requestPieces(text: string): RequestPiece[] {
  const lines = text.split("\n");
  const counted = requestLines(text).length;
  const pieces: RequestPiece[] = [];
  let shown = "";
  for (let index = 0; index < lines.length; ) {
    let end = index;
    while (end < counted && BLANK_LINE.test(lines[end])) end += 1;
    if (end - index > BLANK_RUN_SHOWN) {
      if (shown) pieces.push({ kind: "text", text: shown });
      pieces.push({ kind: "blank", lines: end - index });
      // The run's last line feed still ends the mark's line.
      shown = end < lines.length ? "\n" : "";
      index = end;
      continue;
    }
    shown += lines[index] + (index < lines.length - 1 ? "\n" : "");
    index += 1;
  }
  if (shown) pieces.push({ kind: "text", text: shown });
  return pieces;
}

export function blankLinesMark(lines: number): string {
  return `<${lines} blank lines>`;
}

// A card's one-line summary of what was asked: the request's first line, marked as cut when more follows
// (the card's width cuts a long line; the full request stays folded below it).
export function requestSummary(job: Job): string {
  const text = requestText(job);
  const lineBreak = text.search(/\r?\n/);
  return lineBreak < 0 ? text : `${text.slice(0, lineBreak)} …`;
}

// How a finished request ended, for its card: only once there is a result to tell.
export function cardExitLine(job: Job): string | null {
  if (!job.result) return null;
  return `Exit status: ${job.result.exitStatus === null ? "unknown" : job.result.exitStatus}`;
}
