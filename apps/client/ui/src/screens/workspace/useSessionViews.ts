// The session rows the tabs show, kept in step with the core: the session list loop, one-off refreshes and
// the rows a layout opening polls all merge here, and the active session's directory is polled beside them.
import { useCallback, useEffect, useRef, useState } from "react";
import { callCommand, errorText } from "../../api/shell";
import { mergeViews, type SessionView } from "./tabs";

export const VIEWS_INTERVAL_MS = 700;
// While a row is still connecting the list is asked again this soon, so that a new tab's terminal comes
// up as the session does rather than up to a whole interval later.
export const OPENING_INTERVAL_MS = 40;

const opening = (views: readonly SessionView[]) => views.some((view) => view.status === "connecting");
export const DIRECTORY_INTERVAL_MS = 1500;

function sameViews(a: SessionView[], b: SessionView[]): boolean {
  return a.length === b.length && JSON.stringify(a) === JSON.stringify(b);
}

export interface SessionViews {
  views: SessionView[];
  viewsRef: React.MutableRefObject<SessionView[]>;
  setViews: (views: SessionView[]) => void;
  adoptViews: (reply: SessionView[]) => void;
  refreshViews: () => Promise<void>;
}

// `onFirstRow` is told of the first row when the layout has no active tab yet.
export function useSessionViews(live: React.RefObject<boolean>, onFirstRow: (merged: SessionView[]) => void, onError: (text: string) => void): SessionViews {
  const [views, setViewsState] = useState<SessionView[]>([]);
  const viewsRef = useRef(views);
  viewsRef.current = views;
  const firstRow = useRef(onFirstRow);
  firstRow.current = onFirstRow;

  const setViews = useCallback((next: SessionView[]) => {
    viewsRef.current = next;
    setViewsState(next);
  }, []);

  // Brings the list loop's next round forward once a row is connecting.
  const wakeLoop = useRef(() => {});

  // Rows from any of the three sources merge into the tabs in the order already shown.
  const adoptViews = useCallback(
    (reply: SessionView[]) => {
      if (!live.current) return;
      const merged = mergeViews(viewsRef.current, reply);
      if (!sameViews(merged, viewsRef.current)) setViews(merged);
      firstRow.current(merged);
      wakeLoop.current();
    },
    [live, setViews],
  );

  const refreshViews = useCallback(async () => {
    adoptViews(await callCommand("session_views"));
  }, [adoptViews]);

  // Session list loop: the next call 700 ms after the last one settled (sooner while a row connects).
  const reportError = useRef(onError);
  reportError.current = onError;
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let waitingLong = false;
    const schedule = () => {
      const soon = opening(viewsRef.current);
      waitingLong = !soon;
      timer = setTimeout(() => {
        waitingLong = false;
        void round();
      }, soon ? OPENING_INTERVAL_MS : VIEWS_INTERVAL_MS);
    };
    const round = async () => {
      try {
        await refreshViews();
      } catch (failure) {
        if (live.current) reportError.current(errorText(failure));
      }
      if (live.current) schedule();
    };
    wakeLoop.current = () => {
      if (!waitingLong || !opening(viewsRef.current)) return;
      clearTimeout(timer);
      schedule();
    };
    void round();
    return () => {
      wakeLoop.current = () => {};
      clearTimeout(timer);
    };
  }, [live, refreshViews]);

  return { views, viewsRef, setViews, adoptViews, refreshViews };
}

// The remote directory of each session, from the terminal's reports and from polling the active connected
// session (skipped while the page is hidden).
export function useDirectories(activeId: string, activeConnected: boolean) {
  const [directories, setDirectories] = useState<Record<string, string>>({});
  const onDirectory = useCallback((id: string, path: string) => {
    setDirectories((all) => (all[id] === path ? all : { ...all, [id]: path }));
  }, []);

  useEffect(() => {
    if (!activeConnected) return;
    const id = activeId;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const round = async () => {
      if (!document.hidden) {
        try {
          const path = await callCommand("session_directory", { id });
          if (!stopped && path !== null) onDirectory(id, path);
        } catch {
          // The terminal's own reports still arrive; a missed poll changes nothing.
        }
      }
      if (!stopped) timer = setTimeout(() => void round(), DIRECTORY_INTERVAL_MS);
    };
    void round();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [activeId, activeConnected, onDirectory]);

  return { directories, onDirectory };
}
