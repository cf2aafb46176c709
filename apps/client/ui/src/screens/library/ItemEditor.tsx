import { useEffect, useRef, useState } from "react";
import type { Host, RunbookStep, Snapshot, Snippet } from "../../api/records";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Check } from "../../ui/Field";
import { SelectField, TextArea, TextField } from "../../ui/controls";
import {
  changeKind,
  cleanTags,
  emptyStep,
  HOST_UNAVAILABLE,
  ITEM_LIMITS,
  itemProblem,
  itemToSave,
  KIND_NAMES,
  kindOf,
  MAX_STEPS,
  newItem,
  tagsAsTyped,
  type ItemKind,
} from "./library";
import { useVaultChange } from "./vaultChange";

const ANY_HOST = "";
const UNAVAILABLE = "\u0000unavailable";
const NOTE_PLACEHOLDER = "Findings, context, configuration locations…";

// "New item" or "Edit": the fields of the item's kind. The kind is fixed once the item exists.
export function ItemEditor({
  item: existing,
  hosts,
  adoptSnapshot,
  onBack,
  onClose,
}: {
  item: Snippet | null;
  hosts: readonly Host[];
  adoptSnapshot: (snapshot: Snapshot) => void;
  onBack: () => void;
  onClose: () => void;
}) {
  const [item, setItem] = useState<Snippet>(() => (existing ? { ...existing, kind: kindOf(existing), steps: existing.steps ?? [] } : newItem("command")));
  const [tagsText, setTagsText] = useState(() => item.tags.join(", "));
  const change = useVaultChange(adoptSnapshot);
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);

  const kind = kindOf(item);
  const update = (patch: Partial<Snippet>) => setItem((i) => ({ ...i, ...patch }));
  const setStep = (index: number, patch: Partial<RunbookStep>) =>
    setItem((i) => ({ ...i, steps: i.steps.map((s, n) => (n === index ? { ...s, ...patch } : s)) }));
  const setTags = (text: string) => {
    setTagsText(text);
    update({ tags: tagsAsTyped(text) });
  };
  const leaveTags = () => {
    const tags = cleanTags(tagsAsTyped(tagsText));
    setTagsText(tags.join(", "));
    update({ tags });
  };

  const save = async () => {
    const problem = itemProblem(item);
    if (problem) return change.setError(problem);
    if (await change.run("vault_save_snippet", { snippet: itemToSave(item) })) onBack();
  };

  const linked = item.hostId === null ? ANY_HOST : hosts.some((h) => h.id === item.hostId) ? item.hostId : UNAVAILABLE;
  const hostOptions = [
    { value: ANY_HOST, label: "Any host" },
    ...(linked === UNAVAILABLE ? [{ value: UNAVAILABLE, label: HOST_UNAVAILABLE }] : []),
    ...hosts.map((h) => ({ value: h.id, label: h.label })),
  ];

  return (
    <Dialog title={existing ? `Edit ${KIND_NAMES[kind].toLowerCase()}` : "New item"} busy={change.busy} onClose={onClose} className="library-dialog library-editor">
      <form
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <fieldset disabled={change.busy} className="host-dialog__fields">
          <SelectField<ItemKind>
            label="Type"
            value={kind}
            disabled={existing !== null}
            options={(["command", "note", "runbook"] as const).map((k) => ({ value: k, label: KIND_NAMES[k] }))}
            onPick={(next) => setItem((i) => changeKind(i, next))}
          />
          <TextField label="Name" required inputRef={nameRef} maxBytes={ITEM_LIMITS.label} value={item.label} onText={(label) => update({ label })} />
          <div className="library-editor__row">
            <TextField label="Project" maxBytes={ITEM_LIMITS.project} placeholder="e.g. One Platform" value={item.project} onText={(project) => update({ project })} />
            <TextField
              label="Environment"
              maxBytes={ITEM_LIMITS.environment}
              placeholder="e.g. Development"
              value={item.environment}
              onText={(environment) => update({ environment })}
            />
          </div>
          <SelectField
            label="Linked host"
            value={linked}
            options={hostOptions}
            onPick={(id) => {
              if (id !== UNAVAILABLE) update({ hostId: id === ANY_HOST ? null : id });
            }}
          />
          <div className="tv-field">
            <label className="tv-field__label" htmlFor="library-editor-tags">
              Tags, separated by commas
            </label>
            <input id="library-editor-tags" maxLength={ITEM_LIMITS.tagsText} value={tagsText} onChange={(e) => setTags(e.target.value)} onBlur={leaveTags} />
          </div>
          <Check label="Favourite" checked={item.favorite} onChange={(favorite) => update({ favorite })} />
          {kind === "command" ? (
            <div className="library-editor__command">
              <TextArea label="Command (required)" rows={4} mono maxBytes={ITEM_LIMITS.command} value={item.command} onText={(command) => update({ command })} />
              <p className="tv-field__hint">
                Use <code>{"{{container}}"}</code> for a complete, unquoted POSIX shell argument. Review the filled command before sending.
              </p>
            </div>
          ) : null}
          <TextArea
            label={kind === "note" ? "Note (required)" : "Notes (optional)"}
            rows={4}
            maxBytes={ITEM_LIMITS.notes}
            placeholder={NOTE_PLACEHOLDER}
            value={item.notes}
            onText={(notes) => update({ notes })}
          />
          {kind === "runbook" ? <RunbookSteps steps={item.steps} setStep={setStep} setSteps={(steps) => update({ steps })} /> : null}
        </fieldset>
        <ErrorLine text={change.error} ref={change.lineRef} />
        <div className="tv-dialog__actions">
          <Button variant="secondary" disabled={change.busy} onClick={onBack}>
            Back to library
          </Button>
          <Button variant="primary" type="submit" busy={change.busy}>
            {`Save ${KIND_NAMES[kind].toLowerCase()}`}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function RunbookSteps({
  steps,
  setStep,
  setSteps,
}: {
  steps: RunbookStep[];
  setStep: (index: number, patch: Partial<RunbookStep>) => void;
  setSteps: (steps: RunbookStep[]) => void;
}) {
  return (
    <section className="library-editor__steps" aria-label="Runbook steps">
      <p className="tv-field__hint">Steps are previewed individually. Nothing runs when you open this runbook.</p>
      {steps.map((step, index) => (
        <fieldset key={index} className="library-editor__step">
          <legend>{`Step ${index + 1}`}</legend>
          <TextField label="Step name" required maxBytes={ITEM_LIMITS.stepLabel} value={step.label} onText={(label) => setStep(index, { label })} />
          <TextArea label="Step command (required)" rows={3} mono maxBytes={ITEM_LIMITS.stepCommand} value={step.command} onText={(command) => setStep(index, { command })} />
          <TextArea label="Expected result" rows={2} maxBytes={ITEM_LIMITS.stepExpected} value={step.expected} onText={(expected) => setStep(index, { expected })} />
          <div>
            <Button size="small" disabled={steps.length <= 1} onClick={() => setSteps(steps.filter((_, n) => n !== index))}>
              Remove step
            </Button>
          </div>
        </fieldset>
      ))}
      <div>
        <Button size="small" icon="plus" disabled={steps.length >= MAX_STEPS} onClick={() => setSteps([...steps, emptyStep()])}>
          Add step
        </Button>
      </div>
    </section>
  );
}
