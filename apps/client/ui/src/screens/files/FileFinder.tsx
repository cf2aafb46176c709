// "Find a file": switches between open editor documents and searches file names under a folder of the
// active session.
import { useEffect, useMemo, useRef, useState } from "react";
import { callCommand } from "../../api/shell";
import { isolatedText, statusSaidOnce } from "../../shared/text";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Marked } from "../../ui/Marked";
import { rankMatches, SHOWN_MATCHES, walkFolders, type Candidate, type WalkResult } from "./finder";
import { userAddressPort } from "../../shared/endpoint";

const DEBOUNCE_MS = 200;

export interface FinderSession {
  id: string;
  label: string;
  username: string;
  address: string;
  port: number;
}

export interface FinderDocument {
  key: string;
  session: FinderSession;
  path: string;
  recovered: boolean;
  changed: boolean;
}

type Item = { kind: "document"; document: FinderDocument } | { kind: "file"; path: string };

function endpoint(s: FinderSession): string {
  return isolatedText(userAddressPort(s.username, s.address, s.port));
}

function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export function FileFinder({
  session,
  startFolder,
  documents,
  onOpenDocument,
  onOpenFile,
  onClose,
}: {
  // The active session when connected, else null.
  session: FinderSession | null;
  startFolder: string;
  // Open editor documents, most recently active first.
  documents: FinderDocument[];
  onOpenDocument: (document: FinderDocument) => void;
  onOpenFile: (sessionId: string, path: string) => void;
  onClose: () => void;
}) {
  const [query, setQuery] = useState("");
  const [walk, setWalk] = useState<WalkResult | null>(null);
  const [walking, setWalking] = useState(false);
  const [failure, setFailure] = useState("");
  const [selected, setSelected] = useState(0);
  const [again, setAgain] = useState(0);
  const walkId = useRef(0);
  const field = useRef<HTMLInputElement>(null);

  // The dialog gives focus to its first control (the close button) when it opens; typing starts here.
  useEffect(() => field.current?.focus(), []);

  useEffect(() => {
    const mine = ++walkId.current;
    setWalk(null);
    setFailure("");
    setWalking(false);
    if (!session || query.trim() === "") return;
    const timer = window.setTimeout(() => {
      setWalking(true);
      const aborted = () => mine !== walkId.current;
      walkFolders(startFolder, {
        now: () => performance.now(),
        realpath: (path) => callCommand("file_realpath", { id: session.id, path }),
        list: (path) => callCommand("file_list", { id: session.id, path }),
        progress: (result) => {
          if (!aborted()) setWalk(result);
        },
        aborted,
      })
        .then((result) => {
          if (!aborted()) setWalk(result);
        })
        .catch((e) => {
          if (!aborted()) setFailure(`Could not search this folder: ${statusSaidOnce(e instanceof Error ? e.message : String(e))}`);
        })
        .finally(() => {
          if (!aborted()) setWalking(false);
        });
    }, DEBOUNCE_MS);
    return () => {
      window.clearTimeout(timer);
      walkId.current += 1;
    };
  }, [query, session, startFolder, again]);

  const matches = useMemo(() => {
    const candidates: Candidate<Item>[] = documents.map((document) => ({
      path: document.path, open: true, item: { kind: "document", document },
    }));
    if (query.trim() === "") return candidates;
    const openHere = new Set(documents.filter((d) => d.session.id === session?.id).map((d) => d.path));
    for (const path of walk?.files ?? []) {
      if (!openHere.has(path)) candidates.push({ path, open: false, item: { kind: "file", path } });
    }
    return rankMatches(candidates, query);
  }, [documents, walk, query, session]);

  const shown = matches.slice(0, SHOWN_MATCHES);
  useEffect(() => setSelected(0), [query]);

  const choose = (index: number) => {
    const match = shown[index];
    if (!match) return;
    if (match.item.kind === "document") onOpenDocument(match.item.document);
    else if (session) onOpenFile(session.id, match.item.path);
    onClose();
  };

  const status = (() => {
    let text: string;
    if (query.trim() === "") text = "Open files · type to search this folder";
    else if (walking) text = `Searching folders… ${matches.length} matches so far`;
    else {
      text = plural(matches.length, "match", "matches");
      if (walk?.partial) text += " · Partial search; choose a narrower folder in Files";
    }
    if (walk && walk.skipped > 0) text += ` · ${walk.skipped} unreadable or changed items skipped`;
    if (matches.length > SHOWN_MATCHES) text += " · Showing the first 50; keep typing to narrow the results";
    return text;
  })();

  const empty = walking
    ? "Looking for matching filenames…"
    : query.trim() !== ""
      ? session ? "No matching files in the folders searched." : "No matching open files."
      : session ? "No files open yet. Type a filename to search." : "Connect to a server to search its files.";

  return (
    <Dialog title="Find a file" onClose={onClose} className="file-finder">
      <input
        ref={field}
        aria-label="Find file by name or path"
        placeholder="File name or path…"
        maxLength={256}
        value={query}
        onChange={(event) => setQuery(event.target.value)}
        onKeyDown={(event) => {
          const count = shown.length;
          if (event.key === "ArrowDown" && count) setSelected((i) => (i + 1) % count);
          else if (event.key === "ArrowUp" && count) setSelected((i) => (i - 1 + count) % count);
          else if (event.key === "Home" && event.altKey) setSelected(0);
          else if (event.key === "End" && event.altKey) setSelected(Math.max(count - 1, 0));
          else if (event.key === "Enter") choose(selected);
          else return;
          event.preventDefault();
        }}
      />
      <p className="file-finder__scope">
        {session
          ? `${isolatedText(session.label)} · ${isolatedText(startFolder)} and subfolders`
          : "Switch between open files. Connect to a server to search its folders."}
      </p>
      <p className="file-finder__status" aria-live="polite">{status}</p>
      {session && query.trim() !== "" && !walking ? (
        <button type="button" className="tv-button tv-button--ghost tv-button--small" onClick={() => setAgain((n) => n + 1)}>
          Search folder again
        </button>
      ) : null}
      <ErrorLine text={failure} />
      {shown.length === 0 ? <p className="file-finder__empty">{empty}</p> : null}
      <ul className="file-finder__results" role="listbox" aria-label="Matching files">
        {shown.map((match, index) => {
          const detail = match.item.kind === "document"
            ? `${isolatedText(match.item.document.session.label)} · ${endpoint(match.item.document.session)} · ${
                match.item.document.recovered ? "Recovered draft" : "Open"}${match.item.document.changed ? " · Unsaved" : ""}`
            : `${isolatedText(session?.label ?? "")} · ${session ? endpoint(session) : ""}`;
          return (
            <li key={match.item.kind === "document" ? match.item.document.key : match.path} role="option"
                aria-selected={index === selected} className={index === selected ? "is-selected" : undefined}
                onClick={() => choose(index)}>
              <span className="mono">
                <Marked text={match.path} />
              </span>
              <span className="file-finder__detail">{detail}</span>
            </li>
          );
        })}
      </ul>
      <p className="file-finder__help">↑ ↓ to choose · Enter to open · Esc to cancel. Searches names only; file contents stay untouched.</p>
    </Dialog>
  );
}
