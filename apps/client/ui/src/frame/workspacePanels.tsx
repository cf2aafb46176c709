// The files panel, tunnels panel and file finder wired to the workspace and the editor's documents.
import { useSyncExternalStore, type ReactNode } from "react";
import type { EditorDocuments } from "../screens/editor/documents";
import type { EditorDocument } from "../screens/editor/model";
import type { FinderContext, SidePanel, SidePanelContext } from "../screens/workspace/Workspace";
import { FileFinder, type FinderDocument } from "../screens/files/FileFinder";
import { FilesPanel } from "../screens/files/FilesPanel";
import { TunnelsPanel } from "../screens/files/TunnelsPanel";
import "../screens/files/files.css";

// Changes whenever one of the session's open documents gets a new revision (a save, a reload).
function revisionToken(documents: readonly EditorDocument[], sessionId: string): string {
  return documents
    .filter((doc) => doc.sessionId === sessionId)
    .map((doc) => `${doc.key}\u0000${doc.revision}`)
    .join("\u0001");
}

function finderDocument(doc: EditorDocument): FinderDocument {
  return {
    key: doc.key,
    session: { id: doc.sessionId ?? "", label: doc.hostLabel, username: doc.username, address: doc.address, port: doc.port },
    path: doc.path,
    recovered: doc.sessionId === null && !doc.attachedBefore,
    changed: doc.text !== doc.baseText,
  };
}

// The active document first, then the others from the most recently opened.
function recentFirst(documents: readonly EditorDocument[], activeKey: string | null): EditorDocument[] {
  const active = documents.filter((doc) => doc.key === activeKey);
  return [...active, ...documents.filter((doc) => doc.key !== activeKey).reverse()];
}

export function useWorkspacePanels(editor: EditorDocuments) {
  const state = useSyncExternalStore(editor.subscribe, editor.getState);

  const sidePanel = (panel: Exclude<SidePanel, null>, context: SidePanelContext): ReactNode => {
    const { sessionId } = context;
    if (panel === "tunnels") return <TunnelsPanel sessionId={sessionId} connected={context.connected} />;
    const active = state.documents.find((doc) => doc.key === state.activeKey && doc.sessionId === sessionId);
    return (
      <FilesPanel
        sessionId={sessionId}
        terminalDirectory={context.terminalDirectory}
        selectedPath={active?.path ?? null}
        refreshToken={revisionToken(state.documents, sessionId)}
        onDirectory={context.onDirectory}
        onOpenFile={(path, pinned) => void editor.openPath(sessionId, path, pinned)}
        renamePath={(from, to) => editor.renamePath(sessionId, from, to)}
        onRemoved={(path) => editor.removedPath(sessionId, path)}
      />
    );
  };

  const fileFinder = (context: FinderContext): ReactNode => (
    <FileFinder
      session={context.session}
      startFolder={context.startFolder}
      documents={recentFirst(state.documents, state.activeKey).map(finderDocument)}
      onOpenDocument={(document) => {
        if (document.session.id) context.activateSession(document.session.id);
        editor.focusDocument(document.key);
        context.onChosen();
      }}
      onOpenFile={(sessionId, path) => {
        context.activateSession(sessionId);
        void editor.openPath(sessionId, path, true);
        context.onChosen();
      }}
      onClose={context.onClose}
    />
  );

  return { sidePanel, fileFinder };
}
