// The editor's dark look, taken from the technical tokens so it matches the terminal beside it.
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { EditorView } from "@codemirror/view";
import { tags as t } from "@lezer/highlight";

const token = (name: string) => `var(--tv-${name})`;

const highlightStyle = HighlightStyle.define([
  { tag: [t.keyword, t.modifier, t.operatorKeyword, t.controlKeyword, t.definitionKeyword, t.moduleKeyword], color: token("ansi-magenta") },
  { tag: [t.string, t.special(t.string), t.regexp], color: token("ansi-green") },
  { tag: [t.number, t.bool, t.null, t.attributeName, t.propertyName], color: token("ansi-yellow") },
  { tag: [t.function(t.variableName), t.function(t.propertyName), t.labelName], color: token("ansi-blue") },
  { tag: [t.typeName, t.className, t.tagName], color: token("ansi-cyan") },
  { tag: [t.comment, t.meta], color: token("terminal-muted") },
  { tag: t.invalid, color: token("ansi-red"), textDecoration: "underline" },
]);

const theme = EditorView.theme(
  {
    "&": {
      backgroundColor: token("terminal-bg"),
      color: token("terminal-ink"),
      fontSize: "13px",
      height: "100%",
    },
    "&.cm-focused": { outline: "none" },
    ".cm-scroller": { fontFamily: '"IBM Plex Mono", SFMono-Regular, Consolas, monospace', lineHeight: "1.65" },
    ".cm-content": { padding: "12px 0", caretColor: token("terminal-cursor") },
    ".cm-line": { padding: "0 16px" },
    ".cm-cursor, .cm-dropCursor": { borderLeftColor: token("terminal-cursor") },
    "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection":
      { backgroundColor: token("terminal-selection") },
    ".cm-gutters": {
      backgroundColor: token("terminal-bg"),
      color: token("terminal-muted"),
      borderRight: `1px solid ${token("editor-line")}`,
    },
    ".cm-activeLine, .cm-activeLineGutter": { backgroundColor: token("editor-active") },
    ".cm-searchMatch": {
      backgroundColor: token("technical-warning-bg"),
      outline: `1px solid ${token("technical-warning-ink")}`,
    },
    ".cm-searchMatch.cm-searchMatch-selected": { backgroundColor: token("technical-warning-bg") },
    ".cm-panels, .cm-tooltip": {
      backgroundColor: token("editor-raised"),
      color: token("terminal-ink"),
      borderColor: token("editor-line"),
    },
    ".cm-panels input, .cm-panels button": { color: "inherit" },
    ".cm-content:focus-visible, .cm-panels :focus-visible": { outline: `2px solid ${token("terminal-cursor")}` },
  },
  { dark: true },
);

export const editorLook = [theme, syntaxHighlighting(highlightStyle)];
