// The file's own indentation: the unit that Tab, Enter and re-indenting use is taken from the text (a tab
// where the lines are indented with tabs, the common step where they are indented with spaces), and Enter
// keeps the leading whitespace of the line it splits exactly as it stands. A Makefile, Go source or
// tab-indented configuration breaks when its tabs silently become spaces.
import { getIndentation, IndentContext, indentString, indentUnit } from "@codemirror/language";
import { countColumn, EditorSelection, Text, type Extension } from "@codemirror/state";
import { keymap, type EditorView } from "@codemirror/view";

// A new or unindented file keeps the editor's own unit.
export const DEFAULT_UNIT = "  ";

const LEAD = /^[ \t]*/;

// The indent unit of `text`: "\t" when more indented lines start with a tab than with a space, else the
// increase in leading spaces seen most often from one line to the next (the smaller on a tie), or null
// when no line is indented.
export function detectIndentUnit(text: string): string | null {
  let tabs = 0;
  let spaced = 0;
  let previous = 0;
  const steps = new Map<number, number>();
  for (const line of text.split(/\r\n|\r|\n/)) {
    const lead = LEAD.exec(line)![0];
    if (lead.length === line.length) continue; // blank lines say nothing
    if (lead.startsWith("\t")) tabs++;
    else if (lead.length > 0) {
      spaced++;
      if (!lead.includes("\t") && lead.length > previous) {
        const step = lead.length - previous;
        steps.set(step, (steps.get(step) ?? 0) + 1);
      }
    }
    if (!lead.includes("\t")) previous = lead.length;
  }
  if (tabs === 0 && spaced === 0) return null;
  if (tabs > spaced) return "\t";
  let best = 0;
  let seen = 0;
  for (const [step, count] of steps) {
    if (step > 8) continue;
    if (count > seen || (count === seen && step < best)) [best, seen] = [step, count];
  }
  return best > 0 ? " ".repeat(best) : DEFAULT_UNIT;
}

// Enter: a line break followed by the split line's leading whitespace as it stands (up to the cursor). Where
// the language asks for a deeper indent, the file's unit is added after it; for a shallower one, the
// language's indent is written in the file's unit.
export function newlineKeepingIndent(view: EditorView): boolean {
  const { state } = view;
  if (state.readOnly) return false;
  const transaction = state.changeByRange((range) => {
    const line = state.doc.lineAt(range.from);
    const kept = LEAD.exec(line.text)![0].slice(0, range.from - line.from);
    const have = countColumn(kept, state.tabSize);
    const wanted = getIndentation(new IndentContext(state, { simulateBreak: range.from }), range.from);
    let indent = kept;
    if (wanted !== null && wanted > have) indent = kept + indentString(state, wanted - have);
    else if (wanted !== null && wanted < have) indent = indentString(state, wanted);
    // A line break as the document holds one (its own ending is joined in when it is written out).
    const insert = Text.of(["", indent]);
    return { changes: { from: range.from, to: range.to, insert }, range: EditorSelection.cursor(range.from + insert.length) };
  });
  view.dispatch(state.update(transaction, { scrollIntoView: true, userEvent: "input" }));
  return true;
}

// The unit of `text` for the indent facet.
export function fileIndentUnit(text: string): Extension {
  return indentUnit.of(detectIndentUnit(text) ?? DEFAULT_UNIT);
}

export const keepIndentOnEnter: Extension = keymap.of([{ key: "Enter", run: newlineKeepingIndent }]);
