// The server text and the draft side by side, read-only, with a change gutter and long unchanged runs
// folded away. Loaded on first use.
import { basicSetup } from "codemirror";
import { MergeView } from "@codemirror/merge";
import { EditorState, StateEffect, Text } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { useEffect, useRef } from "react";
import { chooseLanguage } from "./language";
import { detectLineEnding } from "./text";
import { editorLook } from "./theme";

export interface FileComparisonProps {
  path: string;
  serverText: string;
  draftText: string;
}

function side(text: string, label: string) {
  const ending = detectLineEnding(text);
  return {
    doc: Text.of(text.split(ending)),
    extensions: [
      basicSetup,
      editorLook,
      EditorState.lineSeparator.of(ending),
      EditorState.readOnly.of(true),
      EditorView.editable.of(false),
      EditorView.contentAttributes.of({ "aria-label": label }),
    ],
  };
}

export default function FileComparison({ path, serverText, draftText }: FileComparisonProps) {
  const host = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const merge = new MergeView({
      a: side(serverText, "Current server version"),
      b: side(draftText, "Your unsaved version"),
      parent: host.current!,
      gutter: true,
      highlightChanges: true,
      collapseUnchanged: { margin: 3, minSize: 8 },
    });
    let live = true;
    chooseLanguage(path)
      ?.load()
      .then(
        (support) => {
          if (!live) return;
          for (const view of [merge.a, merge.b]) view.dispatch({ effects: StateEffect.appendConfig.of(support) });
        },
        () => {},
      );
    return () => {
      live = false;
      merge.destroy();
    };
  }, [path, serverText, draftText]);

  return <div ref={host} className="file-comparison" />;
}
