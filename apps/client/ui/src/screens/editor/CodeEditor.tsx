// The code editor of one document, on CodeMirror 6. Loaded on first use.
import { basicSetup } from "codemirror";
import { indentWithTab } from "@codemirror/commands";
import { openSearchPanel } from "@codemirror/search";
import { Annotation, Compartment, EditorState, Prec, Text, Transaction, type Extension } from "@codemirror/state";
import { EditorView, keymap, type ViewUpdate } from "@codemirror/view";
import { useEffect, useRef } from "react";
import { handFocus, type FocusRequest } from "../../shared/focus";
import { fileIndentUnit, keepIndentOnEnter } from "./indentation";
import { chooseLanguage, PLAIN_TEXT } from "./language";
import { detectLineEnding, refuseEdit, refuseText, type LineEnding } from "./text";
import { editorLook } from "./theme";

export interface CodeEditorProps {
  path: string;
  value: string;
  visible: boolean;
  focusRequest: FocusRequest;
  findRequest: number;
  onChange: (text: string) => void;
  onLimit: (sentence: string) => void;
  // Why a result of this many UTF-16 units (the text asked for only when it matters) cannot be kept, or
  // null when it can.
  roomRefusal?: (units: number, text: () => string) => string | null;
  onSave: () => void;
  onCursor: (line: number, column: number) => void;
  onLanguage: (name: string) => void;
}

export const EDITOR_DESCRIPTION =
  "Code editor. Tab indents. Press Escape, then Tab to move focus out. Use Control or Command F to find and replace, and Control or Command S to save.";

// Marks a change that came from outside: not an edit of the user's, not undoable.
const fromOutside = Annotation.define<boolean>();

// The text's own line ending: the document splits only there and joins with it again.
const separator = (ending: LineEnding) => EditorState.lineSeparator.of(ending);

// Every text change must keep to the limits; a refused one is dropped and reported.
function editLimit(report: (sentence: string) => void, roomRefusal: (units: number, text: () => string) => string | null): Extension {
  return EditorState.transactionFilter.of((tr) => {
    if (!tr.docChanged || tr.annotation(fromOutside)) return tr;
    let inserted = "";
    tr.changes.iterChanges((_fa, _ta, _fb, _tb, text) => {
      inserted += text.sliceString(0);
    });
    const lineBreak = tr.startState.lineBreak.length;
    const units = tr.newDoc.length + (lineBreak - 1) * (tr.newDoc.lines - 1);
    const result = () => tr.newDoc.sliceString(0, tr.newDoc.length, tr.startState.lineBreak);
    const refusal = refuseEdit(units, inserted, result) ?? roomRefusal(units, result);
    if (!refusal) return tr;
    queueMicrotask(() => report(refusal));
    return [];
  });
}

function cursorOf(state: EditorState): [number, number] {
  const head = state.selection.main.head;
  const line = state.doc.lineAt(head);
  return [line.number, head - line.from + 1];
}

export default function CodeEditor(props: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const endingSlot = useRef(new Compartment());
  const languageSlot = useRef(new Compartment());
  const indentSlot = useRef(new Compartment());

  // One view per mount; the stage rebuilds the component when an open replaces the text.
  useEffect(() => {
    const ending = detectLineEnding(props.value);
    const listener = EditorView.updateListener.of((update: ViewUpdate) => {
      const outside = update.transactions.some((tr) => tr.annotation(fromOutside));
      if (update.docChanged && !outside) latest.current.onChange(update.state.sliceDoc(0, update.state.doc.length));
      if (update.docChanged || update.selectionSet) latest.current.onCursor(...cursorOf(update.state));
    });
    const state = EditorState.create({
      doc: Text.of(props.value.split(ending)),
      extensions: [
        basicSetup,
        keymap.of([indentWithTab]),
        Prec.high(keepIndentOnEnter),
        indentSlot.current.of(fileIndentUnit(props.value)),
        Prec.highest(keymap.of([{ key: "Mod-s", preventDefault: true, run: () => (latest.current.onSave(), true) }])),
        endingSlot.current.of(separator(ending)),
        languageSlot.current.of([]),
        editorLook,
        editLimit(
          (sentence) => latest.current.onLimit(sentence),
          (units, text) => latest.current.roomRefusal?.(units, text) ?? null,
        ),
        EditorView.contentAttributes.of({
          "aria-label": `Edit ${props.path}`,
          "aria-description": EDITOR_DESCRIPTION,
          spellcheck: "false",
          autocorrect: "off",
          autocapitalize: "off",
        }),
        listener,
      ],
    });
    const created = new EditorView({ state, parent: host.current! });
    view.current = created;
    latest.current.onCursor(1, 1);
    return () => {
      created.destroy();
      view.current = null;
    };
    // The value at mount only; later values arrive through the effect below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The language of the path, loaded lazily; a failure leaves plain text.
  useEffect(() => {
    let live = true;
    const choice = chooseLanguage(props.path);
    if (!choice) {
      latest.current.onLanguage(PLAIN_TEXT);
      view.current?.dispatch({ effects: languageSlot.current.reconfigure([]) });
      return;
    }
    choice.load().then(
      (support) => {
        if (!live || !view.current) return;
        view.current.dispatch({ effects: languageSlot.current.reconfigure(support) });
        latest.current.onLanguage(choice.name);
      },
      () => live && latest.current.onLanguage(PLAIN_TEXT),
    );
    return () => {
      live = false;
    };
  }, [props.path]);

  // A value from outside replaces the whole document in place, off the undo history.
  useEffect(() => {
    const current = view.current;
    if (!current) return;
    const state = current.state;
    if (state.sliceDoc(0, state.doc.length) === props.value) return;
    const refusal = refuseText(props.value);
    if (refusal) {
      latest.current.onLimit(refusal);
      return;
    }
    const ending = detectLineEnding(props.value);
    const doc = Text.of(props.value.split(ending));
    const clamp = (pos: number) => Math.min(pos, doc.length);
    const { anchor, head } = state.selection.main;
    current.dispatch({
      changes: { from: 0, to: state.doc.length, insert: doc },
      selection: { anchor: clamp(anchor), head: clamp(head) },
      effects: [endingSlot.current.reconfigure(separator(ending)), indentSlot.current.reconfigure(fileIndentUnit(props.value))],
      annotations: [fromOutside.of(true), Transaction.addToHistory.of(false)],
    });
  }, [props.value]);

  useEffect(() => {
    if (props.visible) view.current?.requestMeasure();
  }, [props.visible]);

  // Only the editor on show takes a focus request, so moving between tabs leaves focus on the tabs.
  useEffect(() => {
    if (props.focusRequest.count > 0 && latest.current.visible) handFocus(props.focusRequest.mark, view.current);
  }, [props.focusRequest]);

  useEffect(() => {
    if (props.findRequest > 0 && view.current) openSearchPanel(view.current);
  }, [props.findRequest]);

  return <div ref={host} className="code-editor" hidden={!props.visible} />;
}
