// A stand-in for the workspace that mounts the editor stage the way the workspace does: one store per
// unlocked workspace (remounted after a lock), its flush registered for the lock, sessions from the core.
import "@fontsource/ibm-plex-mono/latin-400.css";
import "../../../../src/styles/tokens.css";
import "../../../../src/styles/app.css";
import { useEffect, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { callCommand } from "../../../../src/api/shell";
import { lockWorkspace } from "../../../../src/frame/lock";
import { EditorStage } from "../../../../src/screens/editor/EditorStage";
import type { EditorSession } from "../../../../src/screens/editor/model";
import { useEditorDocuments } from "../../../../src/screens/editor/useEditorDocuments";

const session: EditorSession = { id: "s1", hostId: "h1", label: "Build runner", address: "127.0.0.1", port: 2222, username: "ci", status: "connected" };

function Workspace({ onLock, flushSlot }: { onLock: () => void; flushSlot: (flush: (() => Promise<void>) | null) => void }) {
  const editor = useEditorDocuments({ adoptSnapshot: () => {}, registerFlush: flushSlot });
  const [path, setPath] = useState("/home/ci/notes.txt");
  useEffect(() => editor.syncSessions([session], "s1"), [editor]);
  return (
    <div style={{ display: "grid", gridTemplateRows: "auto 1fr", height: "100vh" }}>
      <form
        style={{ display: "flex", gap: 8, padding: 8 }}
        onSubmit={(event) => {
          event.preventDefault();
          void editor.openFile(session, path, false);
        }}
      >
        <input aria-label="Path to open" value={path} onChange={(event) => setPath(event.target.value)} />
        <button type="submit">Open</button>
        <button type="button" onClick={() => editor.renamePath("s1", path, path + ".moved").catch((e) => alert(e.message))}>
          Rename
        </button>
        <button type="button" onClick={() => editor.setShown(true)}>
          Show editor
        </button>
        <button type="button" onClick={onLock}>
          Lock
        </button>
      </form>
      <div style={{ minHeight: 0 }}>
        <EditorStage editor={editor} />
      </div>
    </div>
  );
}

function Harness() {
  const [generation, setGeneration] = useState(0);
  const [locked, setLocked] = useState(false);
  const [error, setError] = useState("");
  const flush = useRef<(() => Promise<void>) | null>(null);
  const lock = () =>
    void lockWorkspace(true, {
      editorFlush: flush.current,
      dropWorkspace: () => setGeneration((n) => n + 1),
      callLock: () => callCommand("vault_lock").then(() => undefined),
      markLocked: () => setLocked(true),
      setAppError: setError,
    });
  return (
    <>
      {error ? <p role="alert">{error}</p> : null}
      {locked ? (
        <button type="button" onClick={() => (setLocked(false), void callCommand("vault_unlock", { secret: "correct horse battery staple", recovery: false }))}>
          Unlock
        </button>
      ) : (
        <Workspace key={generation} onLock={lock} flushSlot={(f) => (flush.current = f)} />
      )}
    </>
  );
}

createRoot(document.getElementById("root")!).render(<Harness />);
