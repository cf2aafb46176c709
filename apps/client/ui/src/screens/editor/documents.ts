// The editor's documents store: up to twelve remote text files with their unsaved text, the watcher of the
// active one, saving, comparing, following renames and deletions, and the recovery drafts in the core.
// Plain TypeScript with a subscribe/getState pair, so React reads it through useSyncExternalStore and the
// rules run under Vitest without a page.
import { errorText } from "../../api/shell";
import { openSentence, statusSaidOnce } from "../../shared/text";
import { markFocus, NO_FOCUS_REQUEST, type FocusMark, type FocusRequest } from "../../shared/focus";
import type { Snapshot } from "../../api/records";
import { pageCarry, type DraftCarry } from "../../shared/draftCarry";
import { DraftRoom } from "./draftRoom";
import { RecoveryDrafts, type Call } from "./drafts";
import {
  documentFor,
  documentFromDraft,
  documentKey,
  draftSet,
  isDirty,
  MAX_DOCUMENTS,
  metadataProblem,
  sessionKey,
  type EditorDocument,
  type EditorSession,
  type TextFile,
} from "./model";
import { MAX_TEXT_BYTES, utf8Size } from "./text";

// A failure's sentence as the editor's own sentences take it in.
const editorErrorText = (error: unknown) => statusSaidOnce(errorText(error));

export type { DraftCarry } from "../../shared/draftCarry";

export const TOO_MANY_FILES = "Close a file tab before opening another (12 files maximum).";
export const REVIEW_STALE = "The file or connection changed. Review Save as administrator again.";
export const DETACHED_SAVE = "Reconnect to this server, then open the same file to attach your recovered draft.";
export const SAVE_TOO_LARGE = "Editing is limited to 1 MiB of UTF-8 text.";
export const SAVE_PERMISSION =
  "Your SSH account cannot replace this file with its current permissions. If you normally use sudo, choose Save as administrator. Your edits are still here.";
export const RENAME_BUSY = "Wait for this file to finish saving or moving before renaming.";
export const FILE_DELETED = "This file was deleted from the server. Your unsaved text is kept here.";
// A file gone from under an attached document: its text can be saved there again, as a new file.
export const DELETED_ON_SERVER = `${FILE_DELETED} Save to create it again at this path.`;
// The core's revision of a file that does not exist: a save with it creates the file, and is refused when
// something is there by then.
export const ABSENT_REVISION = "0".repeat(64);
// The core's sentence for a path that names nothing (SFTP "No such file").
const isMissingFile = (sentence: string) => /^No such file(?::|$)/.test(sentence);
export const WATCH_INTERVAL_MS = 2000;
const OPEN_FAILED = "Could not open ";
export const DRAFT_PUSH_DELAY_MS = 600;

// The core's advice after a failed save, which the page gives in its own words ("reload" would even drop
// the edits): the statement before it is kept.
const CORE_SAVE_ADVICE = [
  /;\s*(?:reload before saving|reload the remote file before retrying|compare with server before (?:retrying|saving))/giu,
  /;\s*your local edits are kept/giu,
  /(?:^|\.\s+)Your edits are kept\.?$/iu,
];

export function saveFailed(sentence: string): string {
  const statement = CORE_SAVE_ADVICE.reduce((text, advice) => text.replace(advice, ""), sentence);
  return `${openSentence(statement || sentence)}. Your edits are still here. Use Compare with server to inspect the current file.`;
}
export const refreshFailed = (sentence: string) =>
  `Could not refresh from server: ${openSentence(sentence)}. Your text is kept here.`;
export const renameConflict = (path: string) =>
  `An open file or recovered draft already uses ${path}. Close that tab before renaming.`;
// A document whose file is gone from the server: based on nothing now, so its whole text is unsaved, and the
// next save creates the file again unless one has reappeared there.
function deletedOnServer(): Partial<EditorDocument> {
  return {
    baseText: "",
    revision: ABSENT_REVISION,
    externalChanged: false,
    comparison: null,
    remoteStatus: DELETED_ON_SERVER,
    pinned: true,
  };
}
export const movedUnrefreshed = (path: string, sentence: string) =>
  `Moved to ${path}, but could not refresh: ${openSentence(sentence)}. Reopen this file to attach your kept text.`;

export interface EditorState {
  documents: EditorDocument[];
  activeKey: string | null;
  shown: boolean;
  // The path being opened, shown as "Opening …".
  opening: string | null;
  error: string;
  // The tab (session) the error belongs to, shown only while that tab is active; null for the workspace's.
  errorSessionId: string | null;
  recoveryMessages: Record<string, string>;
  // Raised when the active document's editor should take focus, with the mark of the act that asked: a
  // slow read must not take focus from where the user has gone meanwhile.
  focusRequest: FocusRequest;
  // The workspace's sessions and its active tab, as last handed over.
  sessions: readonly EditorSession[];
  activeSessionId: string | null;
}

// Whether the workspace has anything of the editor to show: documents, an open under way or a message.
export const editorHasContent = (state: EditorState) =>
  state.documents.length > 0 || state.opening !== null || shownError(state) !== "";

// The error the active tab shows.
export const shownError = (state: EditorState) =>
  state.errorSessionId === null || state.errorSessionId === state.activeSessionId ? state.error : "";

// The copy of a document that "Save as administrator" was reviewed with, and the password given there.
export interface AdminReview {
  copy: Pick<EditorDocument, "key" | "sessionId" | "path" | "text" | "revision">;
  password: string | null;
}

export interface EditorDeps {
  call: Call;
  adoptSnapshot: (snapshot: Snapshot) => void;
  pageVisible?: () => boolean;
  carry?: DraftCarry;
}

interface OpenRequest {
  generation: number;
  pin: boolean;
  mark: FocusMark;
  promise: Promise<void>;
}

const underPath = (path: string, root: string) =>
  path === root || path.startsWith(root.endsWith("/") ? root : root + "/");

export class EditorDocuments {
  private state: EditorState = {
    documents: [],
    activeKey: null,
    shown: false,
    opening: null,
    error: "",
    errorSessionId: null,
    recoveryMessages: {},
    focusRequest: NO_FOCUS_REQUEST,
    sessions: [],
    activeSessionId: null,
  };
  private listeners = new Set<() => void>();
  private readonly drafts: RecoveryDrafts;
  private readonly room = new DraftRoom();
  private opens = new Map<string, OpenRequest>();
  private openGeneration = 0;
  private compareGenerations = new Map<string, number>();
  // Saves and renames still running; a flush waits for them.
  private running = new Set<Promise<unknown>>();
  private pushTimer: ReturnType<typeof setTimeout> | undefined;
  private watchTimer: ReturnType<typeof setTimeout> | undefined;
  private started = false;

  constructor(private readonly deps: EditorDeps) {
    this.drafts = new RecoveryDrafts(deps.call, {
      documents: () => this.state.documents,
      setMessages: (update) => this.set({ recoveryMessages: update(this.state.recoveryMessages) }),
      setGlobalError: (error) => this.set({ error, errorSessionId: null }),
      adoptSnapshot: (snapshot) => deps.adoptSnapshot(snapshot),
    });
  }

  // --- store plumbing ---

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): EditorState => this.state;

  private set(patch: Partial<EditorState>): void {
    const documentsChanged = patch.documents !== undefined && patch.documents !== this.state.documents;
    this.state = { ...this.state, ...patch };
    if (documentsChanged) this.scheduleDraftPush();
    for (const listener of [...this.listeners]) listener();
  }

  private find(key: string): EditorDocument | undefined {
    return this.state.documents.find((doc) => doc.key === key);
  }

  private update(key: string, change: (doc: EditorDocument) => Partial<EditorDocument> | null): void {
    const documents = this.state.documents.map((doc) => {
      if (doc.key !== key) return doc;
      const patch = change(doc);
      return patch ? { ...doc, ...patch } : doc;
    });
    if (documents.some((doc, i) => doc !== this.state.documents[i])) this.set({ documents });
  }

  private track<T>(work: Promise<T>): Promise<T> {
    this.running.add(work);
    const forget = () => this.running.delete(work);
    work.then(forget, forget);
    return work;
  }

  // --- life of the store ---

  // Called when the workspace is shown: loads the drafts once and starts the watcher.
  start(): void {
    if (this.started) return;
    this.started = true;
    const carry = this.deps.carry ?? pageCarry;
    const carried = carry.drafts.splice(0);
    void this.drafts.load().then((drafts) => {
      // A carried draft is newer than the core's of the same key.
      const keys = new Set(carried.map((draft) => draft.key));
      const recovered = [...carried, ...drafts.filter((draft) => !keys.has(draft.key))];
      this.addRecovered(recovered.map(documentFromDraft));
    });
    this.scheduleWatch();
  }

  // Called when the workspace goes away (a lock unmounts it); the drafts stay in the core, and those it
  // does not hold stay in the page.
  stop(): void {
    this.started = false;
    clearTimeout(this.watchTimer);
    clearTimeout(this.pushTimer);
    const unkept = draftSet(this.state.documents).filter((draft) => !this.drafts.holds(draft));
    if (unkept.length > 0) (this.deps.carry ?? pageCarry).drafts = unkept;
  }

  private addRecovered(recovered: EditorDocument[]): void {
    const fresh = recovered.filter((doc) => !this.find(doc.key));
    if (recovered.length === 0) return;
    const documents = [...this.state.documents, ...fresh].slice(0, MAX_DOCUMENTS);
    this.set({
      documents,
      activeKey: this.state.activeKey ?? recovered[0].key,
      shown: true,
    });
  }

  // --- drafts ---

  private scheduleDraftPush(): void {
    clearTimeout(this.pushTimer);
    this.pushTimer = setTimeout(() => void this.drafts.push().catch(() => {}), DRAFT_PUSH_DELAY_MS);
  }

  // Waits for running saves and renames, then stores the draft set; the lock, quit and update sequences
  // call it before the workspace goes away.
  flushDrafts = async (): Promise<void> => {
    while (this.running.size > 0) await Promise.allSettled([...this.running]);
    clearTimeout(this.pushTimer);
    await this.drafts.push();
  };

  draftSaved(doc: EditorDocument): boolean {
    return this.drafts.saved(doc);
  }

  // Whether the drafts could keep the document of `key` with `text` (see DraftRoom.fits).
  editFits(key: string, units: number, text: () => string): boolean {
    return this.room.fits(this.state.documents, key, units, text);
  }

  // Why the drafts could not keep that edit, or null when they could (see DraftRoom.refusal).
  editRefusal(key: string, units: number, text: () => string): string | null {
    return this.room.refusal(this.state.documents, key, units, text);
  }

  // The sentence that tells, before any typing, that no edit of this document could be kept.
  roomNotice(doc: EditorDocument): string {
    return this.room.notice(this.state.documents, doc);
  }

  // Whether closing the window must wait for the drafts: unsaved text here, or drafts held by the core.
  hasUnsaved(): boolean {
    return this.drafts.holdsAny() || this.state.documents.some((doc) => isDirty(doc) || doc.saving);
  }

  // --- opening ---

  // Any switch of tab or session: the reply of an earlier open no longer takes the focus.
  supersedeOpens(): void {
    this.openGeneration += 1;
    if (this.state.opening !== null) this.set({ opening: null });
  }

  openFile(session: EditorSession, path: string, pin: boolean): Promise<void> {
    const requestKey = JSON.stringify([session.id, path]);
    const generation = ++this.openGeneration;
    const pending = this.opens.get(requestKey);
    if (pending) {
      pending.generation = generation;
      pending.pin ||= pin;
      pending.mark = markFocus();
      this.set({ opening: path });
      return pending.promise;
    }
    const request: OpenRequest = { generation, pin, mark: markFocus(), promise: Promise.resolve() };
    request.promise = this.runOpen(session, path, request).finally(() => this.opens.delete(requestKey));
    this.opens.set(requestKey, request);
    this.set({ opening: path });
    return request.promise;
  }

  private async runOpen(session: EditorSession, path: string, request: OpenRequest): Promise<void> {
    const current = () => request.generation === this.openGeneration;
    try {
      await this.drafts.gate();
      const file = await this.deps.call("file_read_text", { id: session.id, path });
      if (!current() && !request.pin) return;
      this.place(session, file, request.pin);
      // An earlier open's failure goes once a file opens.
      if (this.state.error.startsWith(OPEN_FAILED)) this.set({ error: "", errorSessionId: null });
      if (current())
        this.set({ activeKey: sessionKey(session, file.path), shown: true, focusRequest: this.nextFocus(request.mark) });
    } catch (error) {
      // A pinned open is kept when superseded, so its failure is told as well.
      if (current() || request.pin)
        this.set({ error: `${OPEN_FAILED}${path}: ${editorErrorText(error)}`, errorSessionId: session.id });
    } finally {
      if (current()) this.set({ opening: null });
    }
  }

  // Adds or refreshes the document of a file read for a session; throws when it cannot be held.
  private place(session: EditorSession, file: TextFile, pin: boolean): void {
    const fresh = documentFor(session, file);
    const problem = metadataProblem(fresh.key, session.address, session.username, file.path);
    if (problem) throw new Error(problem);
    const existing = this.find(fresh.key);
    if (existing) {
      this.update(fresh.key, (doc) => ({
        sessionId: session.id,
        attachedBefore: true,
        pinned: doc.pinned || pin,
        ...this.takeServer(doc, file),
      }));
      return;
    }
    const replaced = (doc: EditorDocument) => doc.sessionId === session.id && !doc.pinned && !isDirty(doc) && !doc.saving;
    const at = this.state.documents.findIndex(replaced);
    const kept = this.state.documents.filter((doc) => !replaced(doc));
    if (kept.length + 1 > MAX_DOCUMENTS) throw new Error(TOO_MANY_FILES);
    const added = { ...fresh, pinned: pin };
    const documents = at < 0 ? [...kept, added] : [...kept.slice(0, at), added, ...kept.slice(at)];
    this.set({ documents });
  }

  // A reopened file: unsaved text stays and the server file becomes its comparison; clean text follows.
  private takeServer(doc: EditorDocument, file: TextFile): Partial<EditorDocument> {
    if (isDirty(doc) || doc.saving) return file.revision !== doc.revision ? { comparison: file } : {};
    return {
      text: file.text,
      baseText: file.text,
      revision: file.revision,
      comparison: null,
      error: "",
      textVersion: file.text !== doc.text ? doc.textVersion + 1 : doc.textVersion,
    };
  }

  // --- watching the active document ---

  private scheduleWatch(): void {
    clearTimeout(this.watchTimer);
    if (!this.started) return;
    this.watchTimer = setTimeout(() => void this.watchOnce().finally(() => this.scheduleWatch()), WATCH_INTERVAL_MS);
  }

  private async watchOnce(): Promise<void> {
    const { shown, activeKey } = this.state;
    const doc = activeKey ? this.find(activeKey) : undefined;
    const visible = this.deps.pageVisible?.() ?? true;
    if (!shown || !doc || !doc.sessionId || doc.saving || doc.moving || !visible) return;
    const seen = { key: doc.key, sessionId: doc.sessionId, revision: doc.revision };
    try {
      const file = await this.deps.call("file_read_text", { id: doc.sessionId, path: doc.path });
      this.applyRefresh(seen, file, false);
    } catch (error) {
      const sentence = editorErrorText(error);
      this.update(seen.key, (now) => {
        if (now.sessionId !== seen.sessionId) return null;
        if (!isMissingFile(sentence)) return { remoteStatus: refreshFailed(sentence) };
        // Known gone already (a save said so): nothing new to say.
        if (now.revision === ABSENT_REVISION) return null;
        return now.revision === seen.revision && !now.saving && !now.moving ? deletedOnServer() : null;
      });
    }
  }

  // A server read applies only to the document it was made for, unchanged meanwhile.
  private applyRefresh(seen: { key: string; sessionId: string; revision: string }, file: TextFile, moving: boolean): void {
    this.update(seen.key, (doc) => {
      if (doc.sessionId !== seen.sessionId || doc.revision !== seen.revision || doc.saving || doc.moving !== moving) return null;
      const patch: Partial<EditorDocument> = {};
      // A read that works again ends the notice of the one that failed, and of a file that had gone.
      if (doc.remoteStatus.startsWith("Could not refresh from server: ") || doc.remoteStatus === DELETED_ON_SERVER)
        patch.remoteStatus = "";
      if (!isDirty(doc)) {
        if (doc.text !== file.text) Object.assign(patch, { text: file.text, baseText: file.text });
        if (doc.revision !== file.revision) patch.revision = file.revision;
      } else if (doc.baseText === file.text) {
        if (doc.revision !== file.revision) patch.revision = file.revision;
      } else if (!doc.externalChanged) patch.externalChanged = true;
      return Object.keys(patch).length > 0 ? patch : null;
    });
  }

  // --- saving ---

  saveDocument(key: string, review?: AdminReview): Promise<void> {
    return this.track(this.runSave(key, review));
  }

  private async runSave(key: string, review?: AdminReview): Promise<void> {
    const doc = this.find(key);
    if (!doc || !isDirty(doc) || doc.saving || doc.moving) return;
    if (review) {
      const copy = review.copy;
      if (copy.sessionId !== doc.sessionId || copy.path !== doc.path || copy.text !== doc.text || copy.revision !== doc.revision) {
        this.update(key, () => ({ error: REVIEW_STALE }));
        return;
      }
    }
    if (!doc.sessionId) return this.update(key, () => ({ error: DETACHED_SAVE }));
    if (utf8Size(doc.text) > MAX_TEXT_BYTES) return this.update(key, () => ({ error: SAVE_TOO_LARGE }));
    this.update(key, () => ({ saving: true, error: "" }));
    const args = { id: doc.sessionId, path: doc.path, text: doc.text, revision: doc.revision };
    try {
      const saved = review
        ? await this.deps.call("file_save_text_admin", { ...args, password: review.password })
        : await this.deps.call("file_save_text", args);
      this.update(key, () => ({
        baseText: saved.text,
        revision: saved.revision,
        saving: false,
        comparison: null,
        externalChanged: false,
        remoteStatus: "",
        error: "",
      }));
    } catch (failure) {
      const sentence = editorErrorText(failure);
      const denied = !review && /permission denied|access denied/i.test(sentence);
      this.update(key, (now) => {
        if (isMissingFile(sentence) && now.revision === args.revision && args.revision !== ABSENT_REVISION)
          return { saving: false, ...deletedOnServer(), remoteStatus: "", error: DELETED_ON_SERVER };
        return { saving: false, error: denied ? SAVE_PERMISSION : saveFailed(sentence) };
      });
    }
    await this.drafts.push().catch(() => {});
  }

  // --- comparing ---

  compareDocument(key: string): Promise<void> {
    const doc = this.find(key);
    if (!doc || !doc.sessionId || doc.saving || doc.moving) return Promise.resolve();
    const generation = (this.compareGenerations.get(key) ?? 0) + 1;
    this.compareGenerations.set(key, generation);
    this.update(key, () => ({ error: "", comparison: null }));
    const current = () => this.compareGenerations.get(key) === generation;
    return this.deps.call("file_read_text", { id: doc.sessionId, path: doc.path }).then(
      (file) => void (current() && this.update(key, () => ({ comparison: file }))),
      (error) => void (current() && this.update(key, () => ({ error: editorErrorText(error) }))),
    );
  }

  // "Use server version": the compared server text replaces the draft.
  useServerVersion(key: string): void {
    this.update(key, (doc) =>
      doc.comparison && !doc.saving
        ? {
            text: doc.comparison.text,
            baseText: doc.comparison.text,
            revision: doc.comparison.revision,
            comparison: null,
            error: "",
            externalChanged: false,
            textVersion: doc.textVersion + 1,
          }
        : null,
    );
  }

  // "Accept my version": the next save replaces exactly the server text that was compared.
  acceptMyVersion(key: string): void {
    this.update(key, (doc) =>
      doc.comparison && !doc.saving
        ? { baseText: doc.comparison.text, revision: doc.comparison.revision, comparison: null, error: "", externalChanged: false }
        : null,
    );
  }

  // --- changes from the files panel ---

  async renamePath(sessionId: string, from: string, to: string): Promise<void> {
    const affected = this.state.documents.filter((doc) => doc.sessionId === sessionId && underPath(doc.path, from));
    if (affected.some((doc) => doc.saving || doc.moving)) throw new Error(RENAME_BUSY);
    const moves = affected.map((doc) => {
      const path = to + doc.path.slice(from.length);
      const key = documentKey(doc.hostId, doc.address, doc.port, doc.username, path);
      // A draft under the new path must still be one the core can keep, else its text could not be.
      const problem = metadataProblem(key, doc.address, doc.username, path);
      if (problem) throw new Error(problem);
      return { oldKey: doc.key, path, key };
    });
    const untouched = new Set(this.state.documents.filter((doc) => !affected.includes(doc)).map((doc) => doc.key));
    const clash = moves.find((move) => untouched.has(move.key));
    if (clash) throw new Error(renameConflict(clash.path));
    if (moves.length === 0) {
      await this.deps.call("file_rename", { id: sessionId, from, to });
      return;
    }
    const work = this.runRename(sessionId, from, to, moves);
    await this.track(work);
  }

  private async runRename(sessionId: string, from: string, to: string, moves: { oldKey: string; path: string; key: string }[]) {
    for (const move of moves) this.update(move.oldKey, () => ({ moving: true }));
    try {
      await this.deps.call("file_rename", { id: sessionId, from, to });
    } catch (error) {
      for (const move of moves) this.update(move.oldKey, () => ({ moving: false }));
      throw error;
    }
    for (const move of moves) this.rekey(move.oldKey, move.key, move.path);
    await Promise.all(moves.map((move) => this.refreshMoved(move.key, sessionId)));
  }

  private rekey(oldKey: string, key: string, path: string): void {
    const { activeKey, recoveryMessages } = this.state;
    const messages = { ...recoveryMessages };
    if (oldKey in messages) {
      messages[key] = messages[oldKey];
      delete messages[oldKey];
    }
    this.compareGenerations.set(oldKey, (this.compareGenerations.get(oldKey) ?? 0) + 1);
    this.set({
      documents: this.state.documents.map((doc) => (doc.key === oldKey ? { ...doc, key, path, pinned: true, comparison: null } : doc)),
      activeKey: activeKey === oldKey ? key : activeKey,
      recoveryMessages: messages,
    });
  }

  private async refreshMoved(key: string, sessionId: string): Promise<void> {
    const doc = this.find(key);
    if (!doc) return;
    try {
      const file = await this.deps.call("file_read_text", { id: sessionId, path: doc.path });
      this.applyRefresh({ key, sessionId, revision: doc.revision }, file, true);
    } catch (error) {
      this.update(key, (now) => ({ sessionId: null, remoteStatus: movedUnrefreshed(now.path, editorErrorText(error)) }));
    } finally {
      this.update(key, () => ({ moving: false }));
    }
  }

  // A file (or a folder with files under it) removed in the files panel.
  removedPath(sessionId: string, path: string): void {
    const hit = (doc: EditorDocument) => doc.sessionId === sessionId && underPath(doc.path, path);
    const documents = this.state.documents
      .filter((doc) => !hit(doc) || isDirty(doc) || doc.saving)
      .map((doc) => (hit(doc) ? { ...doc, sessionId: null, remoteStatus: FILE_DELETED } : doc));
    this.replaceDocuments(documents);
  }

  // A closed session: its clean documents go, the others stay detached with their text.
  forgetSession(sessionId: string): void {
    const mine = (doc: EditorDocument) => doc.sessionId === sessionId;
    const documents = this.state.documents
      .filter((doc) => !mine(doc) || isDirty(doc) || doc.saving)
      .map((doc) => (mine(doc) ? { ...doc, sessionId: null } : doc));
    this.replaceDocuments(documents);
  }

  private replaceDocuments(documents: EditorDocument[]): void {
    if (documents.length === this.state.documents.length && documents.every((doc, i) => doc === this.state.documents[i])) return;
    const { activeKey } = this.state;
    const stillActive = activeKey !== null && documents.some((doc) => doc.key === activeKey);
    this.set({ documents, activeKey: stillActive ? activeKey : (documents.at(-1)?.key ?? null) });
  }

  // --- the workspace's sessions ---

  // The workspace's rows and its active tab, after every change. A session that went away (or closed)
  // is forgotten; a switch of tab abandons pending opens and brings that session's first document forward.
  syncSessions(sessions: readonly EditorSession[], activeSessionId: string | null): void {
    const live = new Set(sessions.filter((s) => s.status !== "closed").map((s) => s.id));
    const gone = this.state.sessions.filter((s) => !live.has(s.id)).map((s) => s.id);
    const switched = activeSessionId !== this.state.activeSessionId;
    this.set({ sessions, activeSessionId });
    for (const id of gone) this.forgetSession(id);
    if (!switched) return;
    this.supersedeOpens();
    const active = this.state.documents.find((doc) => doc.key === this.state.activeKey);
    if (!active || !active.sessionId || active.sessionId === activeSessionId) return;
    const first = this.state.documents.find((doc) => doc.sessionId === activeSessionId);
    this.set(first ? { activeKey: first.key } : { shown: false });
  }

  // Opens a path of one of the workspace's sessions (files panel, finder, terminal path links).
  openPath(sessionId: string, path: string, pin = false): Promise<void> {
    const session = this.state.sessions.find((s) => s.id === sessionId);
    if (!session) {
      this.set({ error: `${OPEN_FAILED}${path}: Session not found`, errorSessionId: sessionId });
      return Promise.resolve();
    }
    return this.openFile(session, path, pin);
  }

  // --- tabs and typing ---

  // Closes a tab (the page asks first when it has unsaved text) and drops its draft.
  async discardDocument(key: string): Promise<void> {
    const doc = this.find(key);
    if (!doc || doc.saving || doc.moving) return;
    this.compareGenerations.set(key, (this.compareGenerations.get(key) ?? 0) + 1);
    const messages = { ...this.state.recoveryMessages };
    delete messages[key];
    this.set({ recoveryMessages: messages });
    this.replaceDocuments(this.state.documents.filter((other) => other.key !== key));
    try {
      await this.drafts.push();
    } catch (error) {
      this.set({ error: `Could not remove the recovery draft: ${editorErrorText(error)}`, errorSessionId: null });
    }
  }

  changeText(key: string, text: string): void {
    this.update(key, (doc) => (doc.text === text && doc.pinned ? null : { text, pinned: true }));
  }

  patchDocument(key: string, fields: Partial<EditorDocument>): void {
    this.update(key, () => fields);
  }

  pin(key: string): void {
    this.update(key, (doc) => (doc.pinned ? null : { pinned: true }));
  }

  activate(key: string): void {
    this.supersedeOpens();
    if (this.state.activeKey !== key) this.set({ activeKey: key });
  }

  // Brings a document forward, shows the editor and gives the document focus (the file finder's choice).
  focusDocument(key: string): void {
    if (!this.find(key)) return;
    this.supersedeOpens();
    this.set({ activeKey: key, shown: true, focusRequest: this.nextFocus(markFocus()) });
  }

  private nextFocus(mark: FocusMark): FocusRequest {
    return { count: this.state.focusRequest.count + 1, mark };
  }

  setShown(shown: boolean): void {
    if (this.state.shown !== shown) this.set({ shown });
  }

  showError(error: string): void {
    this.set({ error, errorSessionId: null });
  }

  clearError(): void {
    if (this.state.error) this.set({ error: "", errorSessionId: null });
  }
}
