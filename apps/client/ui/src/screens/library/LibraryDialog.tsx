import { useState } from "react";
import type { Host, Snapshot, Snippet } from "../../api/records";
import { markedText } from "../../shared/text";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Marked } from "../../ui/Marked";
import { ItemEditor } from "./ItemEditor";
import {
  EMPTY_LIBRARY,
  itemSummary,
  kindOf,
  NO_MATCHES,
  searchLibrary,
  stepPreviewItem,
  type KindFilter,
  type LibraryFilter,
} from "./library";
import "./library.css";
import { useVaultChange } from "./vaultChange";

const INTRO = "Keep useful commands, findings and repeatable steps in your encrypted vault.";

type View = { name: "list" } | { name: "editor"; item: Snippet | null } | { name: "remove"; item: Snippet };

export interface LibraryDialogProps {
  snapshot: Snapshot;
  adoptSnapshot: (snapshot: Snapshot) => void;
  // Hands an item to the workspace's command preview.
  onPreview: (item: Snippet) => void;
  onClose: () => void;
}

export function LibraryDialog({ snapshot, adoptSnapshot, onPreview, onClose }: LibraryDialogProps) {
  const [view, setView] = useState<View>({ name: "list" });
  const [filter, setFilter] = useState<LibraryFilter>({ query: "", kind: "all", hostId: "", favouritesOnly: false });
  const change = useVaultChange(adoptSnapshot);

  if (view.name === "editor") {
    return (
      <ItemEditor
        item={view.item}
        hosts={snapshot.hosts}
        adoptSnapshot={adoptSnapshot}
        onBack={() => setView({ name: "list" })}
        onClose={onClose}
      />
    );
  }
  if (view.name === "remove") {
    return <RemoveItem item={view.item} adoptSnapshot={adoptSnapshot} onDone={() => setView({ name: "list" })} />;
  }

  const items = snapshot.snippets;
  const rows = searchLibrary(items, filter);
  const toggleFavourite = (item: Snippet) => void change.run("vault_save_snippet", { snippet: { ...item, kind: kindOf(item), favorite: !item.favorite } });

  return (
    <Dialog title="Commands & notes" busy={change.busy} onClose={onClose} className="library-dialog">
      <p className="library-dialog__intro">{INTRO}</p>
      <div className="library-tools">
        <input
          type="search"
          className="library-tools__search"
          aria-label="Search names, projects, tags or content…"
          placeholder="Search names, projects, tags or content…"
          value={filter.query}
          onChange={(e) => setFilter((f) => ({ ...f, query: e.target.value }))}
        />
        <select
          aria-label="Library item type"
          className="tv-select"
          value={filter.kind}
          onChange={(e) => setFilter((f) => ({ ...f, kind: e.target.value as KindFilter }))}
        >
          <option value="all">All types</option>
          <option value="command">Commands</option>
          <option value="note">Notes</option>
          <option value="runbook">Runbooks</option>
        </select>
        <select
          aria-label="Filter library by host"
          className="tv-select"
          value={filter.hostId}
          onChange={(e) => setFilter((f) => ({ ...f, hostId: e.target.value }))}
        >
          <option value="">All hosts</option>
          {snapshot.hosts.map((host) => (
            <option key={host.id} value={host.id}>
              {markedText(host.label)}
            </option>
          ))}
        </select>
        <button
          type="button"
          className={filter.favouritesOnly ? "tv-button tv-button--secondary library-tools__toggle is-on" : "tv-button tv-button--ghost library-tools__toggle"}
          aria-pressed={filter.favouritesOnly}
          onClick={() => setFilter((f) => ({ ...f, favouritesOnly: !f.favouritesOnly }))}
        >
          Favourites
        </button>
        <Button variant="primary" icon="plus" onClick={() => setView({ name: "editor", item: null })}>
          New item
        </Button>
      </div>
      <ErrorLine text={change.error} ref={change.lineRef} />
      {rows.length === 0 ? (
        <p className="library-list__empty">{items.length === 0 ? EMPTY_LIBRARY : NO_MATCHES}</p>
      ) : (
        <ul className="library-list">
          {rows.map((item) => (
            <LibraryRow
              key={item.id}
              item={item}
              hosts={snapshot.hosts}
              busy={change.busy}
              onEdit={() => setView({ name: "editor", item })}
              onRemove={() => setView({ name: "remove", item })}
              onFavourite={() => toggleFavourite(item)}
              onPreview={onPreview}
            />
          ))}
        </ul>
      )}
    </Dialog>
  );
}

function LibraryRow({
  item,
  hosts,
  busy,
  onEdit,
  onRemove,
  onFavourite,
  onPreview,
}: {
  item: Snippet;
  hosts: readonly Host[];
  busy: boolean;
  onEdit: () => void;
  onRemove: () => void;
  onFavourite: () => void;
  onPreview: (item: Snippet) => void;
}) {
  const kind = kindOf(item);
  return (
    <li className="library-item" data-tv-item={item.id}>
      <div className="library-item__head">
        <button type="button" className="library-item__label" onClick={onEdit}>
          <Marked text={item.label} />
        </button>
        <button
          type="button"
          className="library-item__star"
          aria-label={`${item.favorite ? "Unfavourite" : "Favourite"} ${item.label}`}
          aria-pressed={item.favorite}
          disabled={busy}
          onClick={onFavourite}
        >
          {item.favorite ? "★" : "☆"}
        </button>
      </div>
      <p className="library-item__summary">{itemSummary(item, hosts)}</p>
      {kind === "command" ? (
        <>
          <pre className="library-item__command">
            <Marked text={item.command} command />
          </pre>
          <div>
            <Button size="small" icon="terminal" onClick={() => onPreview({ ...item, kind })}>
              Preview command
            </Button>
          </div>
        </>
      ) : null}
      {item.notes ? <p className="library-item__notes">
          <Marked text={item.notes} lines />
        </p> : null}
      {kind === "runbook" ? (
        <ol className="library-steps">
          {item.steps.map((step, index) => (
            <li key={index} className="library-steps__step">
              <p className="library-steps__name">
                <Marked text={step.label} />
              </p>
              <pre className="library-item__command">
                <Marked text={step.command} command />
              </pre>
              {step.expected ? <p className="library-steps__expected">
                  Expected: <Marked text={step.expected} lines />
                </p> : null}
              <div>
                <Button size="small" icon="terminal" onClick={() => onPreview(stepPreviewItem(item, index))}>
                  {`Preview step ${index + 1}`}
                </Button>
              </div>
            </li>
          ))}
        </ol>
      ) : null}
      <div className="library-item__actions">
        <Button size="small" onClick={onEdit}>
          Edit
        </Button>
        <Button size="small" onClick={onRemove}>
          Remove
        </Button>
      </div>
    </li>
  );
}

function RemoveItem({ item, adoptSnapshot, onDone }: { item: Snippet; adoptSnapshot: (snapshot: Snapshot) => void; onDone: () => void }) {
  const change = useVaultChange(adoptSnapshot);
  const remove = async () => {
    if (await change.run("vault_delete_snippet", { id: item.id })) onDone();
  };
  return (
    <Dialog title={<>Remove “<Marked text={item.label} />”?</>} busy={change.busy} onClose={onDone} className="library-remove">
      <p>This removes the item from your encrypted library. Existing vault backups are unchanged.</p>
      <ErrorLine text={change.error} ref={change.lineRef} />
      <div className="tv-dialog__actions">
        <Button variant="secondary" disabled={change.busy} onClick={onDone}>
          Keep item
        </Button>
        <Button variant="danger" busy={change.busy} onClick={() => void remove()}>
          Remove item
        </Button>
      </div>
    </Dialog>
  );
}

