// One action at a time for a dialog: busy while it runs, its failure kept as the error sentence, and no
// state set once the dialog has closed.
import { useEffect, useRef, useState, type MutableRefObject } from "react";
import { errorText } from "../api/shell";

// True while the component is mounted: replies that arrive after it closed are dropped.
export function useLive(): MutableRefObject<boolean> {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}

// `act(work)` runs `work` unless an action is already running; `onStart` clears what the last action
// showed besides its error (a notice, say).
export function useAction(onStart?: () => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const live = useLive();
  const act = async (work: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError("");
    onStart?.();
    try {
      await work();
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setBusy(false);
    }
  };
  return { busy, error, setError, live, act };
}
