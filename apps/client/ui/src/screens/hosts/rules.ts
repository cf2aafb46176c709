// The host, group, quick-connect and import rules, apart from the dialogs that show them.
import type { Credential, Group, Host, IdentityInfo, ImportPreview, PreviewEntry } from "../../api/records";
import { utf8Length } from "../../shared/text";
import { addressPort } from "../../shared/endpoint";
export type { Credential, ImportPreview, PreviewEntry } from "../../api/records";

// The vault's limits are UTF-8 bytes; the forms cut what is typed to them (see `cutUtf8`).
export const LIMITS = {
  label: 128,
  address: 253,
  username: 128,
  notes: 16384,
  privateKey: 65536,
  password: 65536,
  passphrase: 1024,
} as const;

export type IdentityMode = "saved" | "privateKey" | "password";

export function newHost(): Host {
  return { id: "", version: 0, label: "", address: "", port: 22, username: "", identityId: null, groupId: null, tags: [], notes: "" };
}

// The editor starts on the saved identity when the host has one, else on a new private key.
export function initialMode(host: Host): IdentityMode {
  return host.identityId !== null ? "saved" : "privateKey";
}

export function identitySyncSecret(identities: IdentityInfo[], id: string | null): boolean {
  return identities.find((identity) => identity.id === id)?.syncSecret ?? false;
}

// What the share check shows after a change of mode: the chosen identity's setting in saved mode, off
// for a new credential.
export function shareAfterModeChange(mode: IdentityMode, identities: IdentityInfo[], identityId: string | null): boolean {
  return mode === "saved" ? identitySyncSecret(identities, identityId) : false;
}

// The share check is offered for a new credential and for a chosen saved identity.
export function shareOffered(mode: IdentityMode, identityId: string | null): boolean {
  return mode !== "saved" || identityId !== null;
}

export function splitTags(text: string): string[] {
  return text
    .split(",")
    .map((tag) => tag.trim())
    .filter((tag) => tag !== "");
}

// The port field's text: empty means inherited (null).
export function parsePort(text: string): number | null {
  return text.trim() === "" ? null : Number(text);
}

export function validPort(port: number | null): boolean {
  return port === null || (Number.isInteger(port) && port >= 1 && port <= 65535);
}

export interface HostForm {
  host: Host;
  portText: string;
  tagsText: string;
  mode: IdentityMode;
  secret: string;
  passphrase: string;
  share: boolean;
}

export function formFor(host: Host, identities: IdentityInfo[]): HostForm {
  return {
    host,
    portText: host.port === null ? "" : String(host.port),
    tagsText: host.tags.join(", "),
    mode: initialMode(host),
    secret: "",
    passphrase: "",
    share: identitySyncSecret(identities, host.identityId),
  };
}

// The first rule the form breaks, or "" when it may be sent. Only what the form states is checked here;
// everything else is the core's to refuse.
export function hostFormProblem(form: HostForm): string {
  const { host } = form;
  if (host.label.trim() === "") return "Enter a label.";
  if (host.address.trim() === "") return "Enter an address.";
  if (!validPort(parsePort(form.portText))) return "Enter a port from 1 to 65535, or leave it empty to inherit.";
  if (host.groupId === null && host.username.trim() === "") return "Enter a username or choose a group.";
  if (utf8Length(host.label) > LIMITS.label || utf8Length(host.address) > LIMITS.address) return "Text exceeds its limit.";
  if (utf8Length(host.username) > LIMITS.username || utf8Length(host.notes) > LIMITS.notes) return "Text exceeds its limit.";
  const secretLimit = form.mode === "password" ? LIMITS.password : LIMITS.privateKey;
  if (form.secret.length > secretLimit || form.passphrase.length > LIMITS.passphrase) return "Text exceeds its limit.";
  return "";
}

export interface SaveHostArgs {
  [key: string]: unknown;
  host: Host;
  credential: Credential | null;
  shareCredential: { enabled: boolean; expectedRevision: number };
}

// The argument of "vault_save_host". In saved mode the host keeps the chosen identity; a new credential
// replaces it in the core, so the id sent is whatever the form holds.
export function saveHostArgs(form: HostForm, revision: number): SaveHostArgs {
  const host: Host = {
    ...form.host,
    label: form.host.label.trim(),
    address: form.host.address.trim(),
    username: form.host.username.trim(),
    port: parsePort(form.portText),
    tags: splitTags(form.tagsText),
  };
  const credential: Credential | null =
    form.mode === "saved" || form.secret === "" ? null : { kind: form.mode, secret: form.secret, passphrase: form.passphrase };
  return { host, credential, shareCredential: { enabled: form.share, expectedRevision: revision } };
}

export function newGroup(label: string, parentId: string | null, username: string, identityId: string | null): Group {
  return { id: "", label: label.trim(), parentId, username: username.trim() === "" ? null : username.trim(), port: null, identityId };
}

export type QuickMode = "saved" | "password" | "privateKey";

export function quickModes(identities: IdentityInfo[]): QuickMode[] {
  return identities.length > 0 ? ["saved", "password", "privateKey"] : ["password", "privateKey"];
}

export interface QuickConnectRequest {
  target: { address: string; username: string; port: number };
  identityId: string | null;
  credential: Credential | null;
}

export function quickConnectRequest(
  address: string,
  username: string,
  portText: string,
  mode: QuickMode,
  identityId: string,
  secret: string,
  passphrase: string,
): QuickConnectRequest {
  return {
    target: { address: address.trim(), username: username.trim(), port: Number(portText) },
    identityId: mode === "saved" ? identityId : null,
    credential: mode === "saved" ? null : { kind: mode, secret, passphrase },
  };
}

export function quickConnectProblem(address: string, username: string, portText: string, mode: QuickMode, identityId: string): string {
  if (address.trim() === "") return "Enter an address.";
  if (username.trim() === "") return "Enter a username.";
  if (portText.trim() === "" || !validPort(Number(portText))) return "Enter a port from 1 to 65535.";
  if (mode === "saved" && identityId === "") return "Choose a saved identity.";
  return "";
}

// Import.

export type ImportFormat = "openssh" | "json";

export const IMPORT_FILE_LIMITS: Record<ImportFormat, number> = { openssh: 262144, json: 8388608 };
export const IMPORT_FILE_TOO_LARGE = "File exceeds this format’s import limit.";
export const IMPORT_ACCEPT: Record<ImportFormat, string> = { openssh: "text/plain,.conf", json: ".json,application/json" };

// Checked on the file's size before anything is read.
export function importFileTooLarge(format: ImportFormat, size: number): boolean {
  return size > IMPORT_FILE_LIMITS[format];
}

export function isBlocked(entry: PreviewEntry): boolean {
  return typeof entry.blocked === "string" && entry.blocked !== "";
}

// Ticks or unticks one entry; a blocked entry or an index outside the preview is never ticked.
export function toggleSelection(selected: number[], preview: ImportPreview, index: number, checked: boolean): number[] {
  const entry = preview.entries[index];
  const without = selected.filter((i) => i !== index);
  if (!checked || !entry || isBlocked(entry)) return without;
  return [...without, index].sort((a, b) => a - b);
}

export function addButtonLabel(count: number): string {
  return `Add ${count} reviewed ${count === 1 ? "host" : "hosts"}`;
}

// "user@address:port" as a preview row shows it; 22 when the port is absent.
export function previewTarget(host: Host): string {
  return `${host.username ? `${host.username}@` : ""}${addressPort(host.address, host.port ?? 22)}`;
}

export const EXPORT_FILE_NAME = "tolvane-ssh-hosts.json";
