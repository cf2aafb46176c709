// Text the user reviews before it is acted on: every invisible format character shows as a marked code
// point, so nothing reads differently from what was sent.
import { reviewPieces } from "../frame/text";

export function ReviewText({ text }: { text: string }) {
  return (
    <>
      {reviewPieces(text).map((piece, index) =>
        piece.kind === "text" ? (
          piece.text
        ) : (
          <span key={index} className="tv-format-mark" title="Invisible format character">
            {`<${piece.codePoint}>`}
          </span>
        ),
      )}
    </>
  );
}
