// Text that came from a server, an import, a sync or an agent, shown beside other text: isolated, so its
// own direction cannot reorder what stands next to it, with every hidden character as a marked code point
// (shared/text.ts). `lines` keeps line feeds and tabs; a `command` keeps them too and reads left to right,
// as a shell reads it.
import { reviewPieces } from "../shared/text";

export function Marked({ text, lines = false, command = false }: { text: string; lines?: boolean; command?: boolean }) {
  return (
    <bdi dir={command ? "ltr" : undefined}>
      {reviewPieces(text, lines || command).map((piece, index) =>
        piece.kind === "text" ? (
          piece.text
        ) : (
          <span key={index} className="tv-format-mark" title={piece.control ? "Control character" : "Invisible format character"}>
            {`<${piece.codePoint}>`}
          </span>
        ),
      )}
    </bdi>
  );
}
