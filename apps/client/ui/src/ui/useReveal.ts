// Brings a result that appeared below the fold into view once it has rendered: `reveal` asks for it, and
// the element behind `ref` is scrolled to within its dialog or panel after the next commit.
import { useCallback, useEffect, useRef, useState } from "react";

export function useReveal<T extends HTMLElement>(block: ScrollLogicalPosition = "nearest") {
  const ref = useRef<T>(null);
  const [request, setRequest] = useState(0);
  useEffect(() => {
    if (request) ref.current?.scrollIntoView({ block, inline: "nearest" });
  }, [request, block]);
  const reveal = useCallback(() => setRequest((n) => n + 1), []);
  return { ref, reveal };
}
