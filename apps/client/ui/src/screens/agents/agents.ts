// The pure rules of "Agent access": which jobs need attention, how a job is named and searched, and the
// client configuration an AI app is given.

export interface ExecutionResult {
  stdout: string;
  stderr: string;
  exitStatus: number | null;
  truncated: boolean;
}

export type JobAction = { kind: "execute"; command: string } | { kind: "connect" } | { kind: "saveNote"; label: string; notes: string };

export type JobState = "pending" | "running" | "completed" | "failed" | "cancelled" | "denied" | "unknown";

export interface Job {
  id: string;
  hostId: string;
  hostLabel: string;
  address: string;
  action: JobAction;
  state: JobState;
  createdAt: number;
  result: ExecutionResult | null;
  sessionId: string | null;
  error: string;
  historical: boolean;
  origin: "agent" | "user";
}

export interface AccessConfig {
  hostIds: string[];
  readFiles: boolean;
  readLibrary: boolean;
}

export interface AgentStatus {
  revision: number;
  enabled: boolean;
  endpoint: string;
  config: AccessConfig;
  jobs: Job[];
}

export interface AgentConnection {
  endpoint: string;
  token: string;
}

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
