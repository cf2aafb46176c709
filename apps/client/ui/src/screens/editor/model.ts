// The editor's records: the core's text file and recovery draft, the open document, and the document key
// with the metadata limits the core's draft store enforces.
import { utf8Length } from "../../shared/text";
import type { Draft, TextFile } from "../../api/records";
export type { Draft, DraftSnapshot, TextFile } from "../../api/records";

// What the editor needs of a workspace session (the core's session view carries these fields).
export interface EditorSession {
  id: string;
  hostId: string | null;
  label: string;
  address: string;
  port: number;
  username: string;
  status?: string;
}

// An open document: its draft's fields and what the editor knows of it here.
export interface EditorDocument extends Draft {
  sessionId: string | null;
  pinned: boolean;
  saving: boolean;
  moving: boolean;
  error: string;
  remoteStatus: string;
  externalChanged: boolean;
  comparison: TextFile | null;
  textVersion: number;
  // Whether it was ever attached to a session here (a recovered draft was not): tells a lost connection
  // from a draft waiting for its first one.
  attachedBefore: boolean;
}

export const MAX_DOCUMENTS = 12;
export const UNSUPPORTED_METADATA = "This file path or connection metadata is not supported by the editor.";
const MAX_KEY_BYTES = 4096;
const MAX_PATH_BYTES = 4096;
const MAX_ADDRESS_BYTES = 253;
const MAX_NAME_BYTES = 128;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const CONTROLS = /[\u0000-\u001f\u007f-\u009f]/g;

export const isDirty = (doc: Pick<EditorDocument, "text" | "baseText">) => doc.text !== doc.baseText;

export function documentKey(hostId: string | null, address: string, port: number, username: string, path: string): string {
  return JSON.stringify([hostId, address, port, username, path]);
}

// Null when the core could keep a draft of this file; otherwise the editor refuses to open it.
export function metadataProblem(key: string, address: string, username: string, path: string): string | null {
  const fits =
    utf8Length(key) <= MAX_KEY_BYTES &&
    utf8Length(path) <= MAX_PATH_BYTES &&
    path.startsWith("/") &&
    !CONTROL.test(path) &&
    utf8Length(address) <= MAX_ADDRESS_BYTES &&
    utf8Length(username) <= MAX_NAME_BYTES &&
    !CONTROL.test(username);
  return fits ? null : UNSUPPORTED_METADATA;
}

// The label stored with a draft: one line, never empty, at most 128 bytes, cut between characters.
export function draftLabel(label: string): string {
  let clean = label.replace(CONTROLS, " ").trim() || "Remote server";
  while (utf8Length(clean) > MAX_NAME_BYTES) clean = Array.from(clean).slice(0, -1).join("");
  return clean;
}

// A session without a saved host (quick connect) has no host id: the core's row carries an empty text,
// and a draft carries null, which is what its stored form allows.
export const sessionHostId = (session: Pick<EditorSession, "hostId">): string | null => session.hostId || null;

export function sessionKey(session: EditorSession, path: string): string {
  return documentKey(sessionHostId(session), session.address, session.port, session.username, path);
}

export function documentFor(session: EditorSession, file: TextFile): EditorDocument {
  return {
    key: sessionKey(session, file.path),
    hostId: sessionHostId(session),
    hostLabel: draftLabel(session.label),
    address: session.address,
    port: session.port,
    username: session.username,
    path: file.path,
    text: file.text,
    baseText: file.text,
    revision: file.revision,
    sessionId: session.id,
    pinned: false,
    saving: false,
    moving: false,
    error: "",
    remoteStatus: "",
    externalChanged: false,
    comparison: null,
    textVersion: 0,
    attachedBefore: true,
  };
}

export function documentFromDraft(draft: Draft): EditorDocument {
  return {
    ...toDraft(draft),
    sessionId: null,
    pinned: true,
    saving: false,
    moving: false,
    error: "",
    remoteStatus: "",
    externalChanged: false,
    comparison: null,
    textVersion: 0,
    attachedBefore: false,
  };
}

// The draft of a document in a fixed key order, so that two equal drafts have equal JSON.
export function toDraft(doc: Draft): Draft {
  return {
    key: doc.key,
    hostId: doc.hostId ?? null,
    hostLabel: doc.hostLabel,
    address: doc.address,
    port: doc.port,
    username: doc.username,
    path: doc.path,
    text: doc.text,
    baseText: doc.baseText,
    revision: doc.revision,
  };
}

// Every document that is dirty or saving. A clean document being saved keeps a base that differs from
// its text, so a draft written during the save still reads as unsaved when it comes back.
export function draftSet(documents: readonly EditorDocument[]): Draft[] {
  return documents
    .filter((doc) => isDirty(doc) || doc.saving)
    .map((doc) => toDraft(isDirty(doc) ? doc : { ...doc, baseText: doc.text === "" ? "\n" : "" }));
}

export const draftJson = (draft: Draft) => JSON.stringify(toDraft(draft));
