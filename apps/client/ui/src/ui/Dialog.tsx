import { useEffect, useRef, type ReactNode } from "react";
import { placeFocus } from "../shared/focus";
import { Button } from "./Button";

// Where each open dialog hands focus back, in order of preference: the element focused when it opened,
// then, when that lay in another dialog (which may close first), the places that dialog hands back to.
const returnTargets = new WeakMap<Element, HTMLElement[]>();

function returnTargetsOf(previous: HTMLElement | null): HTMLElement[] {
  const outer = previous?.closest("dialog");
  return [...(previous ? [previous] : []), ...((outer && returnTargets.get(outer)) ?? [])];
}

const focusable = (element: HTMLElement) =>
  element.isConnected && !element.matches(":disabled") && !element.closest("[inert], dialog:not([open])") && element.getClientRects().length > 0;

// First focus: what a field of the dialog took for itself, else its first field, else its primary choice,
// else its first control; the close button only when there is nothing else.
function focusFirst(dialog: HTMLDialogElement): void {
  const body = dialog.querySelector<HTMLElement>(".tv-dialog__body");
  if (!body || body.contains(document.activeElement)) return;
  const first = (selector: string) => [...body.querySelectorAll<HTMLElement>(selector)].find(focusable);
  placeFocus(
    first("input:not([type=hidden]), textarea, select") ??
      first(".tv-button--primary") ??
      first("button, a[href], [tabindex]:not([tabindex='-1'])"),
  );
}

// A modal dialog. Escape and the close button close it unless it is busy; focus returns to the element
// that had it before the dialog opened. Both moves are the page's own: a hand-over waiting on a reply
// still goes ahead after a dialog came and went, when the user left focus where it was.
export function Dialog({
  title,
  busy = false,
  onClose,
  children,
  className,
}: {
  title: ReactNode;
  busy?: boolean;
  onClose: () => void;
  children: ReactNode;
  className?: string;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useRef(`tv-dialog-${Math.random().toString(36).slice(2)}`).current;
  const busyRef = useRef(busy);
  busyRef.current = busy;

  useEffect(() => {
    const dialog = ref.current;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const targets = returnTargetsOf(previous);
    if (dialog) returnTargets.set(dialog, targets);
    let mounted = true;
    // The browser may close a modal on its own (repeated Escape); only the owner decides, so reopen it.
    const reopen = () => {
      if (mounted && dialog && !dialog.open) dialog.showModal();
    };
    dialog?.addEventListener("close", reopen);
    reopen();
    if (dialog) focusFirst(dialog);
    return () => {
      mounted = false;
      dialog?.removeEventListener("close", reopen);
      if (dialog?.open) dialog.close();
      placeFocus(targets.find(focusable));
    };
  }, []);

  const requestClose = () => {
    if (!busyRef.current) onClose();
  };

  return (
    <dialog
      ref={ref}
      className={className ? `tv-dialog ${className}` : "tv-dialog"}
      aria-labelledby={titleId}
      onCancel={(event) => {
        event.preventDefault();
        requestClose();
      }}
      // A search field keeps Escape for clearing itself, and the dialog would never hear it: Escape from any
      // control of this dialog closes it, unless the control used the key (an editor's own panel, say).
      onKeyDown={(event) => {
        if (event.key !== "Escape" || event.defaultPrevented || event.nativeEvent.isComposing) return;
        if ((event.target as Element).closest("dialog") !== ref.current) return;
        event.preventDefault();
        requestClose();
      }}
    >
      <div className="tv-dialog__header">
        <h2 id={titleId}>{title}</h2>
        <Button variant="ghost" size="small" icon="x" aria-label="Close dialog" onClick={requestClose} />
      </div>
      <div className="tv-dialog__body">{children}</div>
    </dialog>
  );
}
