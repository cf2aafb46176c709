import { useEffect, useRef, useState } from "react";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { TextField } from "../../ui/controls";
import { acceptedTabName, TAB_NAME_MAX_TYPED, TAB_NAME_REFUSED } from "./tabs";

export function TabNameDialog({ initial, onSave, onClose }: { initial: string; onSave: (name: string) => void; onClose: () => void }) {
  const [text, setText] = useState(initial);
  const [error, setError] = useState("");
  // The only field takes first focus rather than the dialog's close button.
  const fieldRef = useRef<HTMLInputElement>(null);
  useEffect(() => fieldRef.current?.focus(), []);
  return (
    <Dialog title="Name this tab" onClose={onClose}>
      <form
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          const name = acceptedTabName(text);
          if (name === null) return setError(TAB_NAME_REFUSED);
          onSave(name);
        }}
      >
        <TextField label="Tab name" inputRef={fieldRef} value={text} maxLength={TAB_NAME_MAX_TYPED} onText={setText} />
        <p className="tv-field__hint">The name is saved when you save a workspace layout. It never changes the server or runs a command.</p>
        <ErrorLine text={error} />
        <div className="tv-dialog__actions">
          <Button variant="secondary" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="primary" type="submit">
            Save name
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
