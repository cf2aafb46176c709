import { useEffect, useRef, useState } from "react";
import { callCommand, errorText } from "../../api/shell";
import type { CommandArgs } from "../../api/commands";
import type { Snapshot } from "../../api/records";
import { useReveal } from "../../ui/useReveal";

// Saves or removes through one of the vault's commands. After a failure the vault may have moved on (another
// device, another dialog), so a fresh snapshot is adopted before the user tries again. The refusal is
// brought into view on the line behind `lineRef`: a star pressed far down the list is below it.
export function useVaultChange(adoptSnapshot: (snapshot: Snapshot) => void) {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const line = useReveal<HTMLParagraphElement>();
  const run = async <N extends "vault_save_snippet" | "vault_delete_snippet">(command: N, args: CommandArgs<N>): Promise<boolean> => {
    setBusy(true);
    setError("");
    try {
      adoptSnapshot(await callCommand(command, args));
      return true;
    } catch (failure) {
      if (live.current) {
        setError(errorText(failure));
        line.reveal();
      }
      callCommand("vault_snapshot").then(adoptSnapshot, () => {});
      return false;
    } finally {
      if (live.current) setBusy(false);
    }
  };
  return { busy, error, setError, run, lineRef: line.ref };
}
