// The workspace's handle on the editor: one documents store for the life of the unlocked workspace, its
// drafts flush registered with the frame, and the window's close held back while drafts are unsaved.
import { useEffect, useRef, useState } from "react";
import { callCommand } from "../../api/shell";
import type { Snapshot } from "../../api/records";
import { closeShell, installCloseProtection } from "./closeProtection";
import { EditorDocuments } from "./documents";

export interface EditorWiring {
  adoptSnapshot: (snapshot: Snapshot) => void;
  // The frame's `editorFlush` slot: set while the workspace is shown, cleared when it goes away.
  registerFlush?: (flush: (() => Promise<void>) | null) => void;
}

export function useEditorDocuments({ adoptSnapshot, registerFlush }: EditorWiring): EditorDocuments {
  // The frame creates its adoption rule afresh on each render; the store always uses the latest.
  const adopt = useRef(adoptSnapshot);
  adopt.current = adoptSnapshot;
  const [editor] = useState(
    () =>
      new EditorDocuments({
        call: callCommand,
        adoptSnapshot: (snapshot) => adopt.current(snapshot),
        pageVisible: () => document.visibilityState === "visible",
      }),
  );

  useEffect(() => {
    editor.start();
    registerFlush?.(editor.flushDrafts);
    const shell = closeShell();
    let removeProtection: (() => void) | null = null;
    let live = true;
    if (shell)
      void installCloseProtection({
        shell,
        target: window,
        hasUnsaved: () => editor.hasUnsaved(),
        flush: editor.flushDrafts,
        setError: (text) => editor.showError(text),
      }).then((remove) => (live ? (removeProtection = remove) : remove()));
    return () => {
      live = false;
      removeProtection?.();
      registerFlush?.(null);
      editor.stop();
    };
  }, [editor, registerFlush]);

  return editor;
}
