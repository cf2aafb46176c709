// The remote files panel beside a connected session's terminal: browses the session's SFTP file system,
// follows the terminal's directory, refreshes itself, and runs one item action at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import { callCommand, errorText } from "../../api/shell";
import { isolatedText, markedText, statusSaidOnce } from "../../shared/text";
import { focusStayed, handFocus, markFocus, NO_FOCUS_REQUEST, type FocusMark, type FocusRequest } from "../../shared/focus";
import { Button } from "../../ui/Button";
import { ErrorLine } from "../../ui/ErrorLine";
import { Marked } from "../../ui/Marked";
import { useReveal } from "../../ui/useReveal";
import { useRowWindow } from "../../ui/useRowWindow";
import { writeClipboardText } from "../../shared/clipboard";
import { ItemDialog, type ItemDialogState } from "./ItemDialog";
import { isInside, joinPath, listingsDiffer, parentOf, type FileEntry, type Listing } from "./paths";
import { formatSize } from "../../shared/sizes";
import { keepUntilShown } from "../../shared/keptForUnlock";

const NO_ENTRIES: FileEntry[] = [];
const NO_ROWS: number[] = [];

const REFRESH_MS = 2000;

export interface FilesPanelProps {
  sessionId: string;
  terminalDirectory: string | null;
  // The path of the editor's active document of this session, shown as selected.
  selectedPath: string | null;
  // Changes whenever one of this session's open documents gets a new revision.
  refreshToken: unknown;
  onDirectory: (path: string) => void;
  onOpenFile: (path: string, pinned: boolean) => void;
  renamePath: (from: string, to: string) => Promise<void>;
  onRemoved: (path: string, directory: boolean) => void;
}

export function FilesPanel(props: FilesPanelProps) {
  const { sessionId, terminalDirectory } = props;
  const [directory, setDirectory] = useState(".");
  const [pathText, setPathText] = useState("");
  const [listing, setListing] = useState<Listing | null>(null);
  const [follow, setFollow] = useState(true);
  const [loading, setLoading] = useState(false);
  const [acting, setActing] = useState(false);
  const [error, setError] = useState("");
  const [refreshError, setRefreshError] = useState("");
  const [notice, setNotice] = useState("");
  const [dialog, setDialog] = useState<ItemDialogState | null>(null);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  // The error line comes after the entries: a refusal of what the user asked for (a path, a transfer) is
  // brought into view, which a background refresh's failure never is.
  const refused = useReveal<HTMLParagraphElement>();

  // What the background refresh must see at the moment its reply arrives, not when it started.
  const live = useRef({ inFlight: false, generation: 0, mounted: true, pathFocused: false, directory: ".",
                        listing: null as Listing | null, acting: false, dialog: false, menu: false,
                        rowFocusMark: null as FocusMark | null });
  live.current.acting = acting;
  live.current.dialog = dialog !== null;
  live.current.menu = menuFor !== null;
  live.current.directory = directory;
  live.current.listing = listing;

  const backgroundRefused = () => {
    const l = live.current;
    return l.inFlight || l.acting || l.dialog || l.pathFocused || l.menu || document.hidden;
  };

  const load = useCallback(async (path: string, background: boolean) => {
    const l = live.current;
    if (background && backgroundRefused()) return;
    const generation = ++l.generation;
    l.inFlight = true;
    const rowFocusMark = background ? null : l.rowFocusMark;
    if (!background) l.rowFocusMark = null;
    if (!background) {
      setLoading(true);
      setError("");
      setRefreshError("");
    }
    try {
      const real = background ? l.directory : await callCommand("file_realpath", { id: sessionId, path });
      const reply = await callCommand("file_list", { id: sessionId, path: real });
      if (!l.mounted || generation !== l.generation) return;
      l.inFlight = false;
      if (background && backgroundRefused()) return;
      if (listingsDiffer(l.listing, reply)) setListing(reply);
      // A refresh that starts before the next render must list this directory, not the one before it.
      l.directory = real;
      l.listing = reply;
      setDirectory(real);
      props.onDirectory(real);
      if (!l.pathFocused) setPathText(real);
      if (rowFocusMark) setRowFocus((old) => ({ count: old.count + 1, mark: rowFocusMark }));
      setRefreshError("");
      if (!background) setError("");
    } catch (e) {
      if (!l.mounted || generation !== l.generation) return;
      const text = statusSaidOnce(e instanceof Error ? e.message : String(e));
      if (background) setRefreshError(`Refresh: ${text}`);
      else {
        setError(text);
        refused.reveal();
      }
    } finally {
      if (generation === l.generation) {
        l.inFlight = false;
        if (l.mounted) setLoading(false);
      }
    }
    // props.onDirectory is read at call time on purpose.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  // First load, the fixed-rate refresh, and a refresh when the window gains focus.
  useEffect(() => {
    const l = live.current;
    l.mounted = true;
    void load(terminalDirectory ?? ".", false);
    const timer = window.setInterval(() => void load("", true), REFRESH_MS);
    const onFocus = () => void load("", true);
    window.addEventListener("focus", onFocus);
    return () => {
      l.mounted = false;
      window.clearInterval(timer);
      window.removeEventListener("focus", onFocus);
    };
    // Rebuilt per session; the terminal directory is followed below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [load]);

  const firstToken = useRef(true);
  useEffect(() => {
    if (firstToken.current) {
      firstToken.current = false;
      return;
    }
    void load("", true);
  }, [props.refreshToken, load]);

  useEffect(() => {
    if (!follow || !terminalDirectory || terminalDirectory === live.current.directory) return;
    if (live.current.acting || live.current.dialog) return;
    void load(terminalDirectory, false);
  }, [follow, terminalDirectory, load]);

  const navigate = (path: string) => {
    setFollow(false);
    void load(path, false);
  };

  // A folder opened from its row takes the row (and the focus on it) away: focus goes on to the folder's
  // first row once it is listed, or to the way back up when it is empty; a listing that answers after the
  // user went elsewhere (the path field, say) leaves focus there.
  const sectionRef = useRef<HTMLElement>(null);
  const [rowFocus, setRowFocus] = useState<FocusRequest>(NO_FOCUS_REQUEST);
  const openFolder = (path: string, mark: FocusMark = markFocus()) => {
    live.current.rowFocusMark = mark;
    navigate(path);
  };
  useEffect(() => {
    if (rowFocus.count) focusFirstRow(sectionRef.current, rowFocus.mark);
  }, [rowFocus]);

  // A link's row tells only that it is a link: resolved, a folder opens as the folder it names, and anything
  // else (a file, a link that leads nowhere) goes to the editor, which says what it can do with it.
  const openLink = async (path: string, pinned: boolean) => {
    const mark = markFocus();
    let real: string;
    try {
      real = await callCommand("file_realpath", { id: sessionId, path });
    } catch {
      if (live.current.mounted) props.onOpenFile(path, pinned);
      return;
    }
    if (live.current.mounted) openFolder(real, mark);
  };

  const runAction = async (action: () => Promise<void>) => {
    if (live.current.acting) return;
    setActing(true);
    live.current.acting = true;
    setError("");
    // The last action's notice says nothing of this one (its refusal would read under it).
    setNotice("");
    try {
      await action();
    } catch (e) {
      setError(statusSaidOnce(e instanceof Error ? e.message : String(e)));
      refused.reveal();
    } finally {
      live.current.acting = false;
      setActing(false);
    }
  };

  // A dialog's transfer can end after the panel has gone (the vault locked while its dialog was open): its
  // failure is then kept for the workspace to show once it is back.
  const outliving = async <T,>(call: Promise<T>, failed: string): Promise<T> => {
    try {
      return await call;
    } catch (e) {
      if (!live.current.mounted) keepUntilShown(`${failed}${errorText(e)}`);
      throw e;
    }
  };

  const download = (entry: FileEntry) =>
    runAction(async () => {
      const reply = await outliving(
        callCommand("file_download_save", { id: sessionId, path: joinPath(directory, entry.name) }),
        `Download of ${isolatedText(entry.name)} failed: `,
      );
      if (reply) setNotice(`Saved ${isolatedText(reply.name)} · ${formatSize(reply.bytes)}.`);
    });

  const upload = () =>
    runAction(async () => {
      const reply = await outliving(callCommand("file_upload_pick", { id: sessionId, path: directory }), "Upload failed: ");
      if (reply) {
        setNotice(`Uploaded ${isolatedText(reply.name)} · ${formatSize(reply.bytes)}.`);
        void load(directory, false);
      }
    });

  const copyPath = async (entry: FileEntry) => {
    setMenuFor(null);
    try {
      await writeClipboardText(joinPath(directory, entry.name));
      setNotice("Path copied.");
    } catch (e) {
      setNotice(`Copy failed: ${e instanceof Error ? e.message : String(e)}`);
    }
  };

  const realDirectory = directory !== ".";
  const status = loading ? "Refreshing…" : follow && terminalDirectory ? "Live" : "Auto refresh";
  const selected = props.selectedPath;
  const revealable = selected && realDirectory && !isInside(selected, directory) ? selected : null;

  const entries = listing?.entries ?? NO_ENTRIES;
  // A folder of up to 2,000 entries draws only the rows in view; the one whose menu is open stays drawn.
  const menuRow = menuFor === null ? -1 : Number(menuFor.slice(0, menuFor.indexOf(":")));
  const drawn = useRowWindow(entries.length, menuRow >= 0 ? [menuRow] : NO_ROWS);

  return (
    <section ref={sectionRef} className="files-panel" aria-label="Remote files">
      {/* Stays in view over a long listing, so the path and the actions are always at hand. */}
      <div className="files-panel__top">
        <header className="files-panel__heading">
          <h2>Remote files</h2>
          <Button variant="ghost" size="small" icon="refresh-cw" aria-label="Refresh directory" title="Refresh directory"
                  onClick={() => void load(directory, false)} />
        </header>
        <form className="files-panel__path" onSubmit={(event) => {
          event.preventDefault();
          navigate(pathText.trim() || ".");
        }}>
          <input className="mono" value={pathText} maxLength={4096}
                 aria-label="Remote directory"
                 onFocus={() => (live.current.pathFocused = true)}
                 onBlur={() => (live.current.pathFocused = false)}
                 onChange={(event) => setPathText(event.target.value)} />
          <Button type="submit" size="small">Open directory</Button>
        </form>
        <div className="files-panel__follow">
          <label className="tv-check">
            <input type="checkbox" checked={follow} onChange={(event) => setFollow(event.target.checked)} />
            <span>Follow terminal</span>
          </label>
          <span className="files-panel__status" aria-live="polite">{status}</span>
        </div>
        {follow && !terminalDirectory ? (
          <p className="files-panel__hint">
            Folder tracking is unavailable for this shell. You can browse below; file changes still refresh automatically.
          </p>
        ) : null}
        <div className="files-panel__actions">
          <Button size="small" icon="upload" disabled={!realDirectory || acting} onClick={() => void upload()}>Upload</Button>
          <Button size="small" disabled={!realDirectory || acting}
                  onClick={() => setDialog({ kind: "file", parent: directory, entry: null })}>File</Button>
          <Button size="small" disabled={!realDirectory || acting}
                  onClick={() => setDialog({ kind: "folder", parent: directory, entry: null })}>Folder</Button>
          <Button size="small" aria-label="Parent directory" title="Parent directory" disabled={!realDirectory}
                  onClick={() => navigate(joinPath(directory, ".."))}>↑</Button>
          {revealable ? (
            <Button size="small" onClick={() => navigate(parentOf(revealable))}>Reveal open file</Button>
          ) : null}
        </div>
      </div>
      <ul className="files-panel__entries" ref={drawn.listRef} style={drawn.listStyle} onFocus={drawn.onFocus} onBlur={drawn.onBlur}>
        {entries.slice(drawn.first, drawn.last).map((entry, offset) => {
          const index = drawn.first + offset;
          const path = joinPath(directory, entry.name);
          // Names the server sent undecodable can read alike: each row stays a row of its own.
          const rowKey = `${index}:${entry.name}`;
          return (
            <li key={rowKey} className={path === selected ? "file-row is-selected" : "file-row"}
                data-row={index} aria-setsize={entries.length} aria-posinset={index + 1}>
              <button type="button" className="file-row__open"
                      onClick={() => (entry.directory ? openFolder(path) : entry.symlink ? void openLink(path, false) : props.onOpenFile(path, false))}
                      onDoubleClick={() => (entry.directory ? undefined : entry.symlink ? void openLink(path, true) : props.onOpenFile(path, true))}>
                <span className="file-row__name" title={markedText(entry.name)}>
                  <Marked text={entry.name} />
                  {entry.symlink ? " (link)" : ""}
                </span>
                <span className="file-row__size">{entry.directory ? "Folder" : formatSize(entry.size)}</span>
              </button>
              {!entry.directory && !entry.symlink ? (
                <Button size="small" variant="ghost" disabled={acting} onClick={() => void download(entry)}>Download</Button>
              ) : null}
              <Button size="small" variant="ghost" aria-label="File actions" aria-expanded={menuFor === rowKey}
                      onClick={() => setMenuFor(menuFor === rowKey ? null : rowKey)}>•••</Button>
              {menuFor === rowKey ? (
                <div className="file-row__menu" role="menu">
                  {!entry.directory && !entry.symlink ? (
                    <button type="button" role="menuitem" onClick={() => {
                      setMenuFor(null);
                      setDialog({ kind: "duplicate", parent: directory, entry });
                    }}>Duplicate <Marked text={entry.name} /></button>
                  ) : null}
                  <button type="button" role="menuitem" onClick={() => {
                    setMenuFor(null);
                    setDialog({ kind: "rename", parent: directory, entry });
                  }}>Rename <Marked text={entry.name} /></button>
                  <button type="button" role="menuitem" onClick={() => void copyPath(entry)}>Copy path</button>
                  <button type="button" role="menuitem" onClick={() => {
                    setMenuFor(null);
                    setDialog({ kind: "delete", parent: directory, entry });
                  }}>Delete <Marked text={entry.name} /></button>
                </div>
              ) : null}
            </li>
          );
        })}
      </ul>
      {listing && listing.entries.length === 0 ? <p className="files-panel__empty">This directory is empty.</p> : null}
      {!listing ? <p className="files-panel__empty">Reading directory…</p> : null}
      {listing?.truncated ? (
        <p className="files-panel__hint">Showing the first 2,000 entries. Open a subdirectory to narrow the list.</p>
      ) : null}
      <ErrorLine text={error || refreshError} ref={refused.ref} />
      {notice ? <p className="files-panel__notice" role="status" onClick={() => setNotice("")}>{notice}</p> : null}
      <footer className="files-panel__footer">
        <strong>SFTP · same secure connection</strong>
        <span>Upload / download / duplicate up to 16 MiB. Existing files are kept when names conflict.</span>
      </footer>
      {dialog ? (
        <ItemDialog
          state={dialog}
          sessionId={sessionId}
          renamePath={props.renamePath}
          onCancel={() => setDialog(null)}
          onDone={(message, reload, openPath) => {
            setDialog(null);
            setNotice(message);
            void load(reload, false);
            if (openPath) props.onOpenFile(openPath, true);
          }}
          onRemoved={props.onRemoved}
          run={runAction}
        />
      ) : null}
    </section>
  );
}

// The listing draws only the rows in view: when its first row is scrolled away, the list is scrolled back to
// the top and the row focused once it is drawn.
function focusFirstRow(panel: HTMLElement | null, mark: FocusMark, framesLeft = 3): void {
  if (!panel || !focusStayed(mark)) return;
  const first = panel.querySelector<HTMLElement>('.file-row[data-row="0"] .file-row__open');
  if (first) return void handFocus(mark, first);
  const entries = panel.querySelector<HTMLElement>(".files-panel__entries");
  if (!entries?.querySelector("[data-row]")) {
    handFocus(mark, panel.querySelector<HTMLElement>('[aria-label="Parent directory"]'));
    return;
  }
  entries.scrollIntoView({ block: "start" });
  if (framesLeft > 0) requestAnimationFrame(() => focusFirstRow(panel, mark, framesLeft - 1));
}
