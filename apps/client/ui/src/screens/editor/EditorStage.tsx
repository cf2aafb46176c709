// The remote file editor above the terminals: document tabs, location, toolbar, notices, one code editor
// per document and the status bar, with its dialogs.
import { lazy, Suspense, useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { isApplePlatform } from "../../shared/shortcuts";
import { markedText } from "../../shared/text";
import { Button } from "../../ui/Button";
import { ErrorLine } from "../../ui/ErrorLine";
import { Icon } from "../../ui/Icon";
import { Marked } from "../../ui/Marked";
import type { EditorDocuments } from "./documents";
import { shownError } from "./documents";
import { AdminSaveDialog, CompareDialog, DiscardDialog, endpoint } from "./EditorDialogs";
import { isDirty, sessionHostId, type EditorDocument, type EditorSession } from "./model";
import { documentTabNames } from "./text";
import "./editor.css";

const CodeEditor = lazy(() => import("./CodeEditor"));

export const CONNECTION_LOST =
  "Connection lost. Your edits remain open; reconnect and open this path to continue saving.";
export const RECOVERED_DRAFT = "Recovered draft. Connect to this server and open the same file to resume.";
export const SERVER_CHANGED =
  "This file changed on the server. Your unsaved edits are kept. Use Compare with server before saving.";

export interface EditorStageProps {
  // The store, which also holds the workspace's sessions (`syncSessions`).
  editor: EditorDocuments;
  // A tab click also brings its session to the front.
  onActivateSession?: (sessionId: string) => void;
}

type Dialog = { kind: "admin" | "compare" | "discard"; key: string } | null;

const saveShortcut = () => (isApplePlatform(typeof navigator === "undefined" ? "" : navigator.userAgent) ? "⌘ S" : "Ctrl S");

function sameEndpoint(doc: EditorDocument, session: EditorSession): boolean {
  return (
    (doc.hostId ?? null) === sessionHostId(session) &&
    doc.address === session.address &&
    doc.port === session.port &&
    doc.username === session.username
  );
}

const connected = (session: EditorSession | undefined) => !!session && (session.status ?? "connected") === "connected";

export function EditorStage({ editor, onActivateSession }: EditorStageProps) {
  const state = useSyncExternalStore(editor.subscribe, editor.getState);
  const { sessions, activeSessionId } = state;
  const [dialog, setDialog] = useState<Dialog>(null);
  const [findRequest, setFindRequest] = useState(0);
  const [cursor, setCursor] = useState<Record<string, [number, number]>>({});
  const [language, setLanguage] = useState<Record<string, string>>({});
  const tabRefs = useRef(new Map<string, HTMLButtonElement>());

  const { documents, activeKey } = state;
  const active = documents.find((doc) => doc.key === activeKey) ?? null;
  const sessionOf = (doc: EditorDocument) => sessions.find((s) => s.id === doc.sessionId);
  const activeSession = sessions.find((s) => s.id === activeSessionId);
  const dialogDoc = dialog ? documents.find((doc) => doc.key === dialog.key) : undefined;

  // A dialog whose document went away closes with it.
  useEffect(() => {
    if (dialog && !dialogDoc) setDialog(null);
  }, [dialog, dialogDoc]);

  const error = shownError(state);
  const messages = (
    <>
      {error ? (
        <div className="editor-stage__message" role="alert">
          <p className="error">{error}</p>
          <Button size="small" variant="ghost" icon="x" aria-label="Dismiss editor message" onClick={() => editor.clearError()} />
        </div>
      ) : null}
      {state.opening ? <p className="editor-stage__opening">Opening {state.opening}…</p> : null}
    </>
  );

  if (!state.shown || documents.length === 0) {
    const count = documents.length;
    return (
      <div className="editor-stage__shelf" data-tv-theme="dark">
        {messages}
        {count > 0 ? (
          <Button size="small" icon="file-code" onClick={() => editor.setShown(true)}>
            Show editor · {count} {count === 1 ? "file" : "files"}
          </Button>
        ) : null}
      </div>
    );
  }

  const activate = (doc: EditorDocument) => {
    editor.activate(doc.key);
    if (doc.sessionId && doc.sessionId !== activeSessionId) onActivateSession?.(doc.sessionId);
  };

  const onTabKey = (event: KeyboardEvent, index: number) => {
    const moves: Record<string, number> = { ArrowLeft: index - 1, ArrowRight: index + 1, Home: 0, End: documents.length - 1 };
    if (!(event.key in moves)) return;
    event.preventDefault();
    const next = documents[Math.max(0, Math.min(documents.length - 1, moves[event.key]))];
    activate(next);
    tabRefs.current.get(next.key)?.focus();
  };

  const requestClose = (doc: EditorDocument) => {
    if (doc.saving || doc.moving) return;
    if (isDirty(doc)) setDialog({ kind: "discard", key: doc.key });
    else void editor.discardDocument(doc.key);
  };

  const canSave = (doc: EditorDocument) => connected(sessionOf(doc)) && isDirty(doc) && !doc.saving && !doc.moving;
  const canCompare = (doc: EditorDocument) => !!doc.sessionId && !doc.saving && !doc.moving;

  const tabNames = documentTabNames(documents);
  return (
    <section className="editor-stage" aria-label="Remote file editor" data-tv-theme="dark">
      <div className="editor-stage__tabs">
        {/* The close buttons stay outside the tab list and follow their tabs by their order in the strip. */}
        <div className="editor-tabs">
          <div role="tablist" aria-label="Open remote files" className="tab-strip__group">
            {documents.map((doc, index) => {
              const selected = doc.key === activeKey;
              return (
                <button
                  key={doc.key}
                  ref={(node) => void (node ? tabRefs.current.set(doc.key, node) : tabRefs.current.delete(doc.key))}
                  type="button"
                  role="tab"
                  aria-selected={selected}
                  tabIndex={selected ? 0 : -1}
                  className={`editor-tab__main${doc.pinned ? "" : " is-preview"}${selected ? " is-active" : ""}`}
                  style={{ order: 2 * index }}
                  title={markedText(`${endpoint(doc)}${doc.path}`)}
                  onClick={() => activate(doc)}
                  onDoubleClick={() => editor.pin(doc.key)}
                  onKeyDown={(event) => onTabKey(event, index)}
                >
                  <Icon id="file-code" size={14} />
                  <span className="editor-tab__name">
                    <Marked text={tabNames.get(doc.key) ?? ""} />
                  </span>
                  {isDirty(doc) ? (
                    <span className="editor-tab__dirty" aria-label="Unsaved changes" title="Unsaved changes">
                      ●
                    </span>
                  ) : null}
                </button>
              );
            })}
          </div>
          <div className="tab-strip__group">
            {documents.map((doc, index) => (
              <button
                key={doc.key}
                type="button"
                className={doc.key === activeKey ? "editor-tab__close is-active" : "editor-tab__close"}
                style={{ order: 2 * index + 1 }}
                aria-label={`Close ${tabNames.get(doc.key) ?? ""}`}
                disabled={doc.saving || doc.moving}
                onClick={() => requestClose(doc)}
              >
                <Icon id="x" size={12} />
              </button>
            ))}
          </div>
        </div>
        <button
          type="button"
          className="editor-stage__hide"
          aria-label="Hide editor; keep file tabs open"
          title="Hide editor"
          onClick={() => editor.setShown(false)}
        >
          <Icon id="chevron-down" size={16} />
        </button>
      </div>
      {messages}
      {active ? (
        <>
          <div className="editor-stage__location">
            <span className="editor-stage__host">
              <Marked text={active.hostLabel} />
            </span>
            <span>
              <Marked text={endpoint(active)} />
            </span>
            <code>
              <Marked text={active.path} />
            </code>
          </div>
          <div className="editor-stage__toolbar">
            <span className="editor-stage__state" aria-live="polite">
              {active.moving
                ? "Moving file…"
                : active.saving
                  ? "Saving to server…"
                  : isDirty(active)
                    ? "Unsaved changes"
                    : "Saved to server"}
            </span>
            <Button size="small" variant="ghost" icon="search" onClick={() => setFindRequest((n) => n + 1)}>
              Find / replace
            </Button>
            <Button
              size="small"
              variant="ghost"
              icon="columns-2"
              disabled={!canCompare(active)}
              onClick={() => {
                setDialog({ kind: "compare", key: active.key });
                void editor.compareDocument(active.key);
              }}
            >
              Compare with server
            </Button>
            <Button size="small" variant="primary" disabled={!canSave(active)} onClick={() => void editor.saveDocument(active.key)}>
              Save <kbd>{saveShortcut()}</kbd>
            </Button>
            <Button
              size="small"
              icon="shield-check"
              disabled={!canSave(active)}
              onClick={() => setDialog({ kind: "admin", key: active.key })}
            >
              Save as administrator…
            </Button>
          </div>
          <Notices doc={active} session={sessionOf(active)} activeSession={activeSession} editor={editor} message={state.recoveryMessages[active.key]} />
        </>
      ) : null}
      <div className="editor-stage__pages">
        {documents.map((doc) => (
          <div key={`${doc.key}:${doc.textVersion}`} className="editor-page" hidden={doc.key !== activeKey}>
            <Suspense fallback={<p className="editor-page__loading">Opening editor…</p>}>
              <CodeEditor
                path={doc.path}
                value={doc.text}
                visible={doc.key === activeKey}
                focusRequest={state.focusRequest}
                findRequest={doc.key === activeKey ? findRequest : 0}
                onChange={(text) => editor.changeText(doc.key, text)}
                onLimit={(sentence) => editor.patchDocument(doc.key, { error: sentence })}
                roomRefusal={(units, text) => editor.editRefusal(doc.key, units, text)}
                onSave={() => {
                  const now = editor.getState().documents.find((d) => d.key === doc.key);
                  if (now && canSave(now)) void editor.saveDocument(doc.key);
                }}
                onCursor={(line, column) => setCursor((all) => ({ ...all, [doc.key]: [line, column] }))}
                onLanguage={(name) => setLanguage((all) => ({ ...all, [doc.key]: name }))}
              />
            </Suspense>
          </div>
        ))}
      </div>
      {active ? (
        <footer className="editor-stage__status">
          <span>
            {!isDirty(active)
              ? "UTF-8"
              : state.recoveryMessages[active.key]
                ? "Recovery needs attention"
                : editor.draftSaved(active)
                  ? "Recovery saved on this device"
                  : "Saving recovery draft…"}
          </span>
          <span>
            Ln {cursor[active.key]?.[0] ?? 1}, Col {cursor[active.key]?.[1] ?? 1}
          </span>
          <span>{language[active.key] ?? "Plain text"}</span>
          <span>{active.text.includes("\r\n") ? "CRLF" : "LF"}</span>
        </footer>
      ) : null}
      {dialog && dialogDoc && dialog.kind === "admin" ? (
        <AdminSaveDialog doc={dialogDoc} onClose={() => setDialog(null)} onSave={(review) => void editor.saveDocument(dialogDoc.key, review)} />
      ) : null}
      {dialog && dialogDoc && dialog.kind === "compare" ? (
        <CompareDialog
          doc={dialogDoc}
          onKeep={() => setDialog(null)}
          // A choice that changes the document hands focus back to its editor, so that Ctrl+S saves it.
          onUseServer={() => {
            editor.useServerVersion(dialogDoc.key);
            editor.focusDocument(dialogDoc.key);
            setDialog(null);
          }}
          onAcceptMine={() => {
            editor.acceptMyVersion(dialogDoc.key);
            editor.focusDocument(dialogDoc.key);
            setDialog(null);
          }}
        />
      ) : null}
      {dialog && dialogDoc && dialog.kind === "discard" ? (
        <DiscardDialog
          doc={dialogDoc}
          onKeep={() => setDialog(null)}
          onDiscard={() => {
            setDialog(null);
            void editor.discardDocument(dialogDoc.key);
          }}
        />
      ) : null}
    </section>
  );
}

function Notices({
  doc,
  session,
  activeSession,
  editor,
  message,
}: {
  doc: EditorDocument;
  session: EditorSession | undefined;
  activeSession: EditorSession | undefined;
  editor: EditorDocuments;
  message: string | undefined;
}) {
  const detached = !connected(session);
  const canAttach = detached && connected(activeSession) && sameEndpoint(doc, activeSession!);
  const room = editor.roomNotice(doc);
  return (
    <div className="editor-stage__notices">
      {detached ? (
        <p className="editor-notice">
          {doc.attachedBefore ? CONNECTION_LOST : RECOVERED_DRAFT}
          {canAttach ? (
            <Button size="small" onClick={() => void editor.openFile(activeSession!, doc.path, true)}>
              Attach to this connection
            </Button>
          ) : null}
        </p>
      ) : null}
      {doc.externalChanged ? <p className="editor-notice editor-notice--warning">{SERVER_CHANGED}</p> : null}
      {doc.remoteStatus ? <p className="editor-notice">{doc.remoteStatus}</p> : null}
      {room ? <p className="editor-notice editor-notice--warning">{room}</p> : null}
      <ErrorLine text={doc.error} />
      {message ? <p className="editor-notice editor-notice--warning">{message}</p> : null}
    </div>
  );
}
