import { useEffect, useRef, type ReactNode } from "react";
import { Button } from "./Button";

// A modal dialog. Escape and the close button close it unless it is busy; focus returns to the element
// that had it before the dialog opened.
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
    let mounted = true;
    // The browser may close a modal on its own (repeated Escape); only the owner decides, so reopen it.
    const reopen = () => {
      if (mounted && dialog && !dialog.open) dialog.showModal();
    };
    dialog?.addEventListener("close", reopen);
    reopen();
    return () => {
      mounted = false;
      dialog?.removeEventListener("close", reopen);
      if (dialog?.open) dialog.close();
      if (previous && previous.isConnected) previous.focus();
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
    >
      <header className="tv-dialog__header">
        <h2 id={titleId}>{title}</h2>
        <Button variant="ghost" size="small" icon="x" aria-label="Close dialog" onClick={requestClose} />
      </header>
      <div className="tv-dialog__body">{children}</div>
    </dialog>
  );
}
