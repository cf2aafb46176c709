import "@xterm/xterm/css/xterm.css";
import "./terminal.css";
import { type ISearchOptions, type SearchAddon } from "@xterm/addon-search";
import { type IDisposable, type Terminal } from "@xterm/xterm";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { callCommand, desktopCursor, errorText } from "../../../api/shell";
import { Button } from "../../../ui/Button";
import { ErrorLine } from "../../../ui/ErrorLine";
import { spareCharacterReports } from "./announcements";
import { readClipboardText, writeClipboardText } from "../../../shared/clipboard";
import { focusIsNowhere, handFocus, markFocus, placeFocus, type FocusMark, type FocusRequest } from "../../../shared/focus";
import { closedBanner } from "./closedBanner";
import { restCursor } from "./cursorRest";
import type { InputQueue } from "./inputQueue";
import { terminalKeyAction } from "./keys";
import { pasteSelectionOnMiddleClick } from "./middleClick";
import { directoryFromReport } from "./osc7";
import { runOutputLoop, sessionPoll } from "./outputLoop";
import { DEFAULT_PALETTE, FONT_SIZE, frameColors, PALETTE_NAMES, PALETTES, type FrameColors, type PaletteName } from "./palettes";
import { classifyPaste, PASTE_TOO_LONG } from "./paste";
import { PasteReviewDialog } from "./PasteReviewDialog";
import { findPathLinks } from "./pathLinks";
import { openTerminal, prefersReducedMotion } from "./prepared";
import { ResizeScheduler } from "./resize";
import { batchRowAlignment } from "./rowAlignment";
import { createTaskHop } from "./taskHop";
import { TerminalTextDialog } from "./TerminalTextDialog";
import { terminalText } from "./textSnapshot";

export { dropPreparedTerminals, prepareTerminal } from "./prepared";

export interface TerminalViewProps {
  sessionId: string;
  // The session's host address: OSC 7 directory reports count only when they name this host.
  address: string;
  queue: InputQueue;
  visible: boolean;
  // Rises each time the workspace wants the terminal focused, with the mark of the act that asked.
  focusRequest: FocusRequest;
  onDirectory: (path: string) => void;
  onOpenPath: (path: string) => void;
  // Why the core ended the session, when it says (a refused server listener, say): shown with the banner.
  endedBecause?: string | null;
  // Told the palette's colours whenever the palette changes, for the pane's heading.
  onFrameColors?: (colors: FrameColors) => void;
}

const SEARCH_LIMIT = 256;
const COPY_FAILED = "Copy failed: ";
const PASTE_FAILED = "Paste failed: ";
const isPasteRefusal = (text: string) => text === PASTE_TOO_LONG || text.startsWith(PASTE_FAILED);
// How long a confirmation such as "Copied to clipboard." stays.
const NOTICE_MS = 4000;
const MENU_MARGIN = { right: 190, bottom: 185 };
const SEARCH_OPTIONS: ISearchOptions = {
  regex: false,
  decorations: {
    matchBackground: "#43371d",
    matchOverviewRuler: "#ecc884",
    activeMatchBackground: "#91b9ff",
    activeMatchColorOverviewRuler: "#91b9ff",
  },
};

function userAgent(): string {
  return typeof navigator === "undefined" ? "" : navigator.userAgent;
}

// What the view's effects and handlers reach without re-creating the terminal.
interface Live {
  terminal: Terminal;
  fit: () => void;
  search: SearchAddon;
}

export default function TerminalView(props: TerminalViewProps) {
  const { sessionId, queue, visible, focusRequest } = props;
  const containerRef = useRef<HTMLDivElement>(null);
  const liveRef = useRef<Live | null>(null);
  // Callbacks and inputs change between renders; the terminal's handlers read the current ones.
  const propsRef = useRef(props);
  propsRef.current = props;

  const [palette, setPalette] = useState<PaletteName>(DEFAULT_PALETTE);
  const [fontSize, setFontSize] = useState<number>(FONT_SIZE.initial);
  const [hasSelection, setHasSelection] = useState(false);
  const [scrolledUp, setScrolledUp] = useState(false);
  const scrolledUpRef = useRef(false);
  const [canSend, setCanSend] = useState(queue.canSend);
  const [stopMessage, setStopMessage] = useState("");
  const [failure, setFailure] = useState("");
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [searchOpen, setSearchOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [searchStatus, setSearchStatus] = useState("");
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [snapshot, setSnapshot] = useState<string | null>(null);
  const [review, setReview] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!notice) return;
    const timer = setTimeout(() => setNotice(""), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  const actionsRef = useRef({
    copy: async () => {},
    paste: async () => {},
    pasteText: (_text: string, _mark?: FocusMark) => {},
    pasteFailed: (_reason: unknown) => {},
    openSearch: () => {},
  });

  // The terminal, its output loop and every listener live from mount to unmount; in place before the pane's
  // first paint, so the session's first poll is not a frame behind.
  useLayoutEffect(() => {
    const container = containerRef.current;
    if (!container) return;
    let alive = true;
    // Made while the session connected, as a rule; opened here when it was not.
    const { terminal, fitAddon, search } = openTerminal(sessionId, container);
    // Marked on the surface so the end-to-end tests notice an emulator whose core no longer fits.
    const unspare = spareCharacterReports(terminal);
    container.dataset.announcing = unspare ? "bounded" : "every-character";
    const unbatch = batchRowAlignment(terminal);
    container.dataset.rowAlignment = unbatch ? "batched" : "per-row";
    const unrest = restCursor(terminal, desktopCursor(), prefersReducedMotion());

    const resizes = new ResizeScheduler(
      () => ({ columns: terminal.cols, rows: terminal.rows }),
      ({ columns, rows }) => callCommand("session_resize", { id: sessionId, columns, rows }).then(() => undefined),
      (reason) => alive && setError(errorText(reason)),
    );
    const fit = () => {
      if (!alive || container.clientWidth === 0 || container.clientHeight === 0) return;
      fitAddon.fit();
      resizes.schedule();
    };
    liveRef.current = { terminal, fit, search };

    const send = (bytes: Uint8Array) => {
      terminal.scrollToBottom();
      // Once stopped, the stop message is already on screen; only a refusal of a running queue is news.
      queue.send(bytes).catch((reason) => alive && queue.canSend && setError(errorText(reason)));
    };
    const encoder = new TextEncoder();
    const disposables: IDisposable[] = [
      terminal.onData((text) => send(encoder.encode(text))),
      terminal.onBinary((text) => send(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff))),
      terminal.onSelectionChange(() => setHasSelection(terminal.hasSelection())),
      // Whether the view is away from the bottom can only change with what is drawn, so it is looked at once
      // a drawn frame (a scroll listener would run for every line of a flood); React hears only when the
      // view leaves or reaches the bottom.
      terminal.onRender(() => {
        const buffer = terminal.buffer.active;
        const up = buffer.viewportY < buffer.baseY;
        if (up !== scrolledUpRef.current) {
          scrolledUpRef.current = up;
          setScrolledUp(up);
        }
      }),
      terminal.parser.registerOscHandler(7, (report) => {
        const path = directoryFromReport(report, propsRef.current.address);
        if (path !== null) propsRef.current.onDirectory(path);
        return true;
      }),
      terminal.registerLinkProvider({
        provideLinks(y, callback) {
          const line = terminal.buffer.active.getLine(y - 1)?.translateToString(true) ?? "";
          const links = findPathLinks(line).map((link) => ({
            range: { start: { x: link.start + 1, y }, end: { x: link.end, y } },
            text: line.slice(link.start, link.end),
            activate: () => propsRef.current.onOpenPath(link.path),
          }));
          callback(links.length > 0 ? links : undefined);
        },
      }),
    ];

    terminal.attachCustomKeyEventHandler((event) => {
      const action = terminalKeyAction(event, terminal.hasSelection(), userAgent());
      if (action === null) return true;
      if (event.type === "keydown") {
        event.preventDefault();
        if (action === "copy") void actionsRef.current.copy();
        else if (action === "paste") void actionsRef.current.paste();
        else if (action === "selectAll") terminal.selectAll();
        else if (action === "pageUp") terminal.scrollPages(-1);
        else if (action === "pageDown") terminal.scrollPages(1);
        else actionsRef.current.openSearch();
      }
      return false;
    });

    // A paste on the terminal goes through the same review as the paste button, never straight in.
    const onPaste = (event: ClipboardEvent) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      actionsRef.current.pasteText(event.clipboardData?.getData("text/plain") ?? "");
    };
    container.addEventListener("paste", onPaste, true);
    const unmiddle = pasteSelectionOnMiddleClick(
      container,
      terminal,
      (text) => actionsRef.current.pasteText(text),
      (reason) => actionsRef.current.pasteFailed(reason),
    );

    const observer = new ResizeObserver(() => fit());
    observer.observe(container);
    void document.fonts?.ready.then(() => fit());

    const stopInput = (message: string) => {
      if (!alive) return;
      terminal.options.disableStdin = true;
      setCanSend(false);
      setStopMessage(message);
    };
    const unsubscribe = queue.subscribe(stopInput);

    const hop = createTaskHop();
    void runOutputLoop({
      poll: sessionPoll(sessionId),
      write: (bytes) => new Promise<void>((resolve) => terminal.write(bytes, () => hop.hop(resolve))),
      queue,
      alive: () => alive,
      onFailure: (message) => setFailure(message),
      onEnd: (message) => {
        // The session is over for this view: the grid still fits its pane, but the core hears no more sizes.
        resizes.dispose();
        stopInput(message);
      },
    });

    return () => {
      alive = false;
      liveRef.current = null;
      hop.close();
      unspare?.();
      unbatch?.();
      unrest();
      resizes.dispose();
      observer.disconnect();
      container.removeEventListener("paste", onPaste, true);
      unmiddle();
      unsubscribe();
      for (const disposable of disposables) disposable.dispose();
      terminal.dispose();
    };
  }, [sessionId, queue]);

  const focusTerminal = () => liveRef.current?.terminal.focus();
  const scrollToLatest = () => {
    liveRef.current?.terminal.scrollToBottom();
    focusTerminal();
  };

  // `mark`: where the act that asked for the paste left focus, when the text came after a wait (the
  // clipboard's read); the terminal takes focus only from there.
  const pasteIntoTerminal = (text: string, mark: FocusMark = markFocus()) => {
    const terminal = liveRef.current?.terminal;
    if (!terminal) return;
    terminal.scrollToBottom();
    // The emulator wraps the text in bracketed-paste markers when the remote program asked for them.
    terminal.paste(text);
    handFocus(mark, terminal);
  };

  const pasteText = (text: string, mark?: FocusMark) => {
    const decision = classifyPaste(text, queue.canSend);
    // A paste that gets through ends the refusal of an earlier one.
    if (decision === "review" || decision === "direct") setError((shown) => (isPasteRefusal(shown) ? "" : shown));
    if (decision === "tooLong") setError(PASTE_TOO_LONG);
    else if (decision === "review") setReview(text);
    else if (decision === "direct") pasteIntoTerminal(text, mark);
  };

  const copySelection = async () => {
    const text = liveRef.current?.terminal.getSelection() ?? "";
    if (text === "") return;
    try {
      await writeClipboardText(text);
      setError((shown) => (shown.startsWith(COPY_FAILED) ? "" : shown));
      setNotice("Copied to clipboard.");
    } catch (reason) {
      setError(`${COPY_FAILED}${errorText(reason)}`);
    }
  };

  // The shell refuses a text above the paste limit itself, with the page's own sentence.
  const pasteFailed = (reason: unknown) => {
    const sentence = errorText(reason);
    if (sentence === PASTE_TOO_LONG) setError(PASTE_TOO_LONG);
    else setError(`${PASTE_FAILED}${sentence.replace(/\.+$/, "")}. Use the system Paste menu or keyboard shortcut.`);
  };

  const pasteFromClipboard = async () => {
    const mark = markFocus();
    let text: string;
    try {
      text = await readClipboardText();
    } catch (reason) {
      pasteFailed(reason);
      return;
    }
    pasteText(text, mark);
  };

  const openSearch = () => {
    setSearchOpen(true);
    const mark = markFocus();
    requestAnimationFrame(() => handFocus(mark, searchRef.current));
  };

  actionsRef.current = { copy: copySelection, paste: pasteFromClipboard, pasteText, pasteFailed, openSearch };

  // Palette and text size belong to this view; a new text size changes the grid, so it is fitted again.
  useEffect(() => propsRef.current.onFrameColors?.(frameColors(palette)), [palette]);

  useEffect(() => {
    const live = liveRef.current;
    if (!live) return;
    live.terminal.options.theme = PALETTES[palette];
    live.terminal.options.fontSize = fontSize;
    live.fit();
  }, [palette, fontSize]);

  useEffect(() => {
    if (!visible) return;
    liveRef.current?.fit();
  }, [visible]);

  // Focus on mount when visible, then only when the workspace's request counter rises while visible. The
  // view may mount late (its module loads on first use): a request goes ahead only while focus is still
  // where the act that made it left it, and a mount nobody asked for (its session was open already)
  // takes focus only from nowhere.
  const servedRequest = useRef<number | null>(null);
  useEffect(() => {
    const first = servedRequest.current === null;
    const served = servedRequest.current ?? 0;
    servedRequest.current = Math.max(focusRequest.count, served);
    const terminal = liveRef.current?.terminal;
    if (!visible || !terminal) return;
    if (focusRequest.count > served) handFocus(focusRequest.mark, terminal);
    else if (first && focusIsNowhere()) placeFocus(terminal);
  }, [focusRequest, visible]);

  const closeSearch = () => {
    liveRef.current?.search.clearDecorations();
    setSearchOpen(false);
    setSearchStatus("");
    focusTerminal();
  };

  const find = (backwards: boolean) => {
    const live = liveRef.current;
    if (!live || query === "") return;
    const found = backwards ? live.search.findPrevious(query, SEARCH_OPTIONS) : live.search.findNext(query, SEARCH_OPTIONS);
    setSearchStatus(found ? "Match selected" : "No matches");
  };

  const readAsText = () => {
    const terminal = liveRef.current?.terminal;
    if (terminal) setSnapshot(terminalText(terminal.buffer.active));
  };

  const openMenu = (event: React.MouseEvent) => {
    event.preventDefault();
    setMenu({
      x: Math.max(0, Math.min(event.clientX, window.innerWidth - MENU_MARGIN.right)),
      y: Math.max(0, Math.min(event.clientY, window.innerHeight - MENU_MARGIN.bottom)),
    });
  };
  // The emulator keeps Escape for the shell and stops it there, so the open menu listens ahead of it.
  useEffect(() => {
    if (!menu) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      setMenu(null);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [menu]);

  const fromMenu = (action: () => void) => () => {
    setMenu(null);
    action();
  };

  const background = PALETTES[palette].background;
  const banner = closedBanner(stopMessage, failure, props.endedBecause);

  return (
    <section
      className={`tv-terminal tv-terminal--${palette.toLowerCase()}`}
      data-tv-theme={palette === "Paper" ? "light" : "dark"}
      style={{ background }}
      hidden={!visible}
    >
      <div className="tv-terminal__toolbar" role="toolbar" aria-label="Terminal display controls">
        <Button size="small" variant="ghost" icon="copy" title="Copy selected terminal text" disabled={!hasSelection} onClick={() => void copySelection()}>
          Copy
        </Button>
        <Button size="small" variant="ghost" disabled={!canSend} onClick={() => void pasteFromClipboard()}>
          Paste
        </Button>
        <Button size="small" variant="ghost" icon="file-code" title="Scrollable text snapshot with full-text copy" onClick={readAsText}>
          Text view
        </Button>
        <Button size="small" variant="ghost" icon="search" onClick={openSearch}>
          Find
        </Button>
        <label className="tv-terminal__palette">
          <select aria-label="Terminal colors" value={palette} onChange={(event) => setPalette(event.target.value as PaletteName)}>
            {PALETTE_NAMES.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <span className="tv-terminal__size">
          <Button
            size="small"
            variant="ghost"
            aria-label="A− Smaller terminal text"
            title="Smaller terminal text"
            disabled={fontSize <= FONT_SIZE.min}
            onClick={() => setFontSize((size) => Math.max(FONT_SIZE.min, size - 1))}
          >
            A−
          </Button>
          <output aria-label="Terminal text size">{fontSize}</output>
          <Button
            size="small"
            variant="ghost"
            aria-label="A+ Larger terminal text"
            title="Larger terminal text"
            disabled={fontSize >= FONT_SIZE.max}
            onClick={() => setFontSize((size) => Math.min(FONT_SIZE.max, size + 1))}
          >
            A+
          </Button>
        </span>
      </div>

      {searchOpen && (
        <div className="tv-terminal__search" role="search">
          <input
            ref={searchRef}
            type="search"
            aria-label="Find in terminal"
            placeholder="Find in terminal"
            maxLength={SEARCH_LIMIT}
            value={query}
            onChange={(event) => {
              setQuery(event.target.value);
              liveRef.current?.search.clearDecorations();
              setSearchStatus("");
            }}
            onKeyDown={(event) => {
              if (event.key === "Enter") {
                event.preventDefault();
                find(event.shiftKey);
              } else if (event.key === "Escape") {
                event.preventDefault();
                event.stopPropagation();
                closeSearch();
              }
            }}
          />
          <Button size="small" variant="ghost" aria-label="Previous match" title="Previous match" onClick={() => find(true)}>
            ↑
          </Button>
          <Button size="small" variant="ghost" aria-label="Next match" title="Next match" onClick={() => find(false)}>
            ↓
          </Button>
          <span className="tv-terminal__search-status" role="status">
            {searchStatus}
          </span>
          <Button size="small" variant="ghost" icon="x" aria-label="Close terminal search" onClick={closeSearch} />
        </div>
      )}

      {banner && (
        <p className={`tv-terminal__line tv-terminal__stopped${banner.failure ? " error" : ""}`} role={banner.failure ? "alert" : "status"}>
          {banner.text}
        </p>
      )}
      <ErrorLine text={error} className="tv-terminal__line" />
      <div className="tv-terminal__stage">
        {/* Over the terminal, so that it neither moves the rows nor stays: it goes by itself. */}
        {notice && (
          <button type="button" className="tv-terminal__notice" role="status" onClick={() => setNotice("")}>
            {notice}
          </button>
        )}
        <div ref={containerRef} className="tv-terminal__surface" role="region" aria-label="Remote terminal" onContextMenu={openMenu} />
        {scrolledUp && (
          <button type="button" className="tv-terminal__latest" onClick={scrollToLatest}>
            ↓ Jump to latest
          </button>
        )}
      </div>

      {menu && (
        <>
          <button type="button" className="tv-terminal__menu-dismiss" aria-label="Dismiss terminal menu" onClick={() => setMenu(null)} />
          <div className="tv-terminal__menu" role="menu" style={{ left: menu.x, top: menu.y }}>
            <button type="button" role="menuitem" disabled={!hasSelection} onClick={fromMenu(() => void copySelection())}>
              Copy selection
            </button>
            <button type="button" role="menuitem" disabled={!canSend} onClick={fromMenu(() => void pasteFromClipboard())}>
              Paste
            </button>
            <button type="button" role="menuitem" onClick={fromMenu(() => liveRef.current?.terminal.selectAll())}>
              Select all
            </button>
            <button type="button" role="menuitem" onClick={fromMenu(readAsText)}>
              Read as text
            </button>
          </div>
        </>
      )}

      {snapshot !== null && (
        <TerminalTextDialog
          text={snapshot}
          onCopy={async () => {
            try {
              await writeClipboardText(snapshot);
              setNotice("Copied to clipboard.");
            } catch (reason) {
              setError(`${COPY_FAILED}${errorText(reason)}`);
            }
          }}
          onClose={() => setSnapshot(null)}
        />
      )}
      {review !== null && (
        <PasteReviewDialog
          initialText={review}
          canSend={canSend}
          onPaste={(text) => {
            setReview(null);
            pasteIntoTerminal(text);
          }}
          onCancel={() => setReview(null)}
        />
      )}
    </section>
  );
}
