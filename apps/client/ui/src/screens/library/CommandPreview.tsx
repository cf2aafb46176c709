import { useEffect, useMemo, useRef, useState } from "react";
import { callCommand, errorText } from "../../api/shell";
import type { Snippet } from "../../api/records";
import { utf8Length } from "../../shared/text";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Check } from "../../ui/Field";
import { Marked } from "../../ui/Marked";
import { SelectField, TextArea, TextField } from "../../ui/controls";
import { SEND_LIMIT_BYTES } from "./prepare";
import type { Job } from "../agents/agents";
import {
  initialMode,
  initialTarget,
  noTargetNotice,
  NO_TARGET_OPTION,
  previewTargets,
  separatePreview,
  targetOption,
  terminalPreview,
  TIME_LIMITS,
  type ExecutionMode,
  type TerminalAccess,
} from "./preview";
import { MAX_VALUE_CHARACTERS, missingValue, offeredNames } from "./variables";

const TERMINAL_WARNING =
  "Sends to the existing shell. Review the target and full text before sending. Multiline and long commands must use Run separately.";

const SEPARATE_WARNING =
  "Runs in a fresh shell and saves its output. It does not inherit the open terminal’s directory or environment. Set the directory explicitly if needed.";

const encoder = new TextEncoder();

// Shows exactly what will be typed into a terminal, with the item's variables filled in, and types it
// through the chosen session's input queue. `compose` lets the user write the command here.
export function CommandPreview({
  item,
  compose = false,
  terminals,
  onClose,
  onRunStarted,
}: {
  item: Snippet;
  compose?: boolean;
  terminals: TerminalAccess;
  onClose: () => void;
  // A command started in a separate shell: the view that follows it takes over.
  onRunStarted?: (job: Job) => void;
}) {
  const [mode, setMode] = useState<ExecutionMode>(() => initialMode(item.command, compose));
  const [timeLimit, setTimeLimit] = useState("60");
  const [command, setCommand] = useState(item.command);
  const [values, setValues] = useState<Record<string, string>>({});
  const [pressEnter, setPressEnter] = useState(false);
  const targets = previewTargets(terminals.sessions, item.hostId);
  const [chosen, setChosen] = useState(() => initialTarget(targets, terminals.activeSessionId));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // A session that closed leaves the choice; the next target takes its place.
  const target = targets.find((t) => t.id === chosen) ?? targets.find((t) => t.id === initialTarget(targets, terminals.activeSessionId));
  const names = useMemo(() => offeredNames(command), [command]);
  const state = useMemo(
    () => (mode === "separate" ? separatePreview(command, values) : terminalPreview(command, values, pressEnter)),
    [mode, command, values, pressEnter],
  );
  // A variable nobody has typed into yet is no error: the refusal shows once its field was used.
  const untyped = names.some((name) => values[name] === undefined && state.refusal === missingValue(name));
  const blocked = busy || state.prepared === null || !target || command.trim() === "" || utf8Length(state.shown) > SEND_LIMIT_BYTES;

  const send = async () => {
    if (blocked || state.prepared === null || !target) return;
    setBusy(true);
    setError("");
    try {
      if (mode === "separate") {
        const job = await callCommand("command_run", { sessionId: target.id, command: state.prepared, timeoutSeconds: Number(timeLimit) });
        if (live.current) onRunStarted?.(job);
        return;
      }
      await terminals.send(target.id, encoder.encode(state.prepared));
      if (live.current) onClose();
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  return (
    <Dialog title={compose ? "Compose command" : <>Preview “<Marked text={item.label} />”</>} busy={busy} onClose={onClose} className="library-preview">
      <form
        className="library-preview__form"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          void send();
        }}
      >
        <fieldset disabled={busy} className="host-dialog__fields">
          <SelectField
            label="Target connection"
            value={target?.id ?? ""}
            disabled={targets.length === 0}
            options={targets.length === 0 ? [{ value: "", label: NO_TARGET_OPTION }] : targets.map((t) => ({ value: t.id, label: targetOption(t) }))}
            onPick={setChosen}
          />
          {targets.length === 0 ? <p className="library-preview__notice">{noTargetNotice(item.hostId)}</p> : null}
          <SelectField<ExecutionMode>
            label="Execution mode"
            value={mode}
            options={[
              { value: "separate", label: "Run separately & save result" },
              { value: "terminal", label: "Send a short command to terminal" },
            ]}
            onPick={setMode}
          />
          {mode === "separate" ? <SelectField label="Time limit" value={timeLimit} options={TIME_LIMITS} onPick={setTimeLimit} /> : null}
          {compose ? (
            <TextArea
              label="Command text"
              rows={8}
              mono
              maxBytes={SEND_LIMIT_BYTES}
              value={command}
              onText={(text) => {
                setCommand(text);
                setValues({});
              }}
            />
          ) : null}
          {names.length > 0 ? (
            <div className="library-preview__variables">
              {names.map((name) => (
                <TextField
                  key={name}
                  label={name}
                  maxLength={MAX_VALUE_CHARACTERS}
                  autoCapitalize="off"
                  autoCorrect="off"
                  spellCheck={false}
                  autoComplete="off"
                  value={values[name] ?? ""}
                  onText={(value) => setValues((v) => ({ ...v, [name]: value }))}
                />
              ))}
              <p className="tv-field__hint">
                Unquoted <code>{"{{name}}"}</code> variables are quoted as POSIX shell arguments. Quoted braces stay literal. Do not enter
                passwords or API keys.
              </p>
            </div>
          ) : null}
          <p className="library-preview__warning">{mode === "separate" ? SEPARATE_WARNING : TERMINAL_WARNING}</p>
          <div className="library-preview__exact">
            <p className="tv-field__label" id="library-preview-exact">
              Exact command preview
            </p>
            <pre className="library-preview__text" aria-labelledby="library-preview-exact" data-tv-preview="">
              <Marked text={state.shown} command />
            </pre>
            <ErrorLine text={untyped ? "" : state.refusal} className="library-preview__refusal" />
          </div>
          {mode === "terminal" ? <Check label="Press Enter after sending" checked={pressEnter} onChange={setPressEnter} /> : null}
        </fieldset>
        <ErrorLine text={error} />
        <div className="tv-dialog__actions">
          <Button variant="secondary" disabled={busy} onClick={onClose}>
            Cancel
          </Button>
          <Button variant="primary" type="submit" busy={busy} disabled={blocked}>
            {mode === "separate" ? "Run on " : "Send to "}
            {target ? <Marked text={target.label} /> : "terminal"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
