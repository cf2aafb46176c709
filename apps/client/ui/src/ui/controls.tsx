// Form controls of the dialogs, laid out like `Field`.
import { useId, type ReactNode, type Ref } from "react";
import { cutUtf8 } from "../shared/text";
import { Button } from "./Button";
import { ErrorLine } from "./ErrorLine";

// A text input whose value is cut to a number of UTF-8 bytes: the vault counts bytes, not characters.
export function TextField({
  label,
  value,
  onText,
  maxBytes,
  required,
  optional,
  hint,
  type = "text",
  inputRef,
  ...rest
}: {
  label: string;
  value: string;
  onText: (text: string) => void;
  maxBytes?: number;
  required?: boolean;
  optional?: boolean;
  hint?: ReactNode;
  type?: string;
  inputRef?: Ref<HTMLInputElement>;
  placeholder?: string;
  disabled?: boolean;
  maxLength?: number;
  autoCapitalize?: string;
  autoCorrect?: string;
  spellCheck?: boolean;
  autoComplete?: string;
  inputMode?: "numeric" | "text";
  min?: number;
  max?: number;
}) {
  const id = useId();
  return (
    <div className="tv-field">
      <FieldLabel id={id} label={label} required={required} optional={optional} />
      <input
        {...rest}
        id={id}
        ref={inputRef}
        type={type}
        value={value}
        required={required}
        aria-describedby={hint ? `${id}-hint` : undefined}
        onChange={(e) => onText(maxBytes === undefined ? e.target.value : cutUtf8(e.target.value, maxBytes))}
      />
      {hint ? (
        <p className="tv-field__hint" id={`${id}-hint`}>
          {hint}
        </p>
      ) : null}
    </div>
  );
}

export function TextArea({
  label,
  value,
  onText,
  rows,
  maxBytes,
  maxLength,
  mono,
  placeholder,
  disabled,
  optional,
}: {
  label: string;
  value: string;
  onText: (text: string) => void;
  rows: number;
  maxBytes?: number;
  maxLength?: number;
  mono?: boolean;
  placeholder?: string;
  disabled?: boolean;
  optional?: boolean;
}) {
  const id = useId();
  return (
    <div className="tv-field">
      <FieldLabel id={id} label={label} optional={optional} />
      <textarea
        id={id}
        className={mono ? "tv-textarea tv-textarea--mono" : "tv-textarea"}
        rows={rows}
        value={value}
        maxLength={maxLength}
        placeholder={placeholder}
        disabled={disabled}
        spellCheck={mono ? false : undefined}
        autoCapitalize={mono ? "off" : undefined}
        autoCorrect={mono ? "off" : undefined}
        onChange={(e) => onText(maxBytes === undefined ? e.target.value : cutUtf8(e.target.value, maxBytes))}
      />
    </div>
  );
}

export function SelectField<T extends string>({
  label,
  value,
  options,
  onPick,
  disabled,
  required,
}: {
  label: string;
  value: T;
  options: { value: T; label: string }[];
  onPick: (value: T) => void;
  disabled?: boolean;
  required?: boolean;
}) {
  const id = useId();
  return (
    <div className="tv-field">
      <FieldLabel id={id} label={label} required={required} />
      <select id={id} className="tv-select" value={value} disabled={disabled} onChange={(e) => onPick(e.target.value as T)}>
        {options.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
    </div>
  );
}

export function FieldLabel({ id, label, required, optional }: { id: string; label: string; required?: boolean; optional?: boolean }) {
  return (
    <label className="tv-field__label" htmlFor={id}>
      {label}
      {required ? <span className="tv-field__required"> (required)</span> : null}
      {optional ? <span className="tv-field__required">optional</span> : null}
    </label>
  );
}

// The form of a host dialog: its fields are disabled while `busy`, then the error line and the actions,
// `extraAction` first, Cancel and the submit button last. Submitting runs `onSubmit` in place of the page's.
export function DialogForm({
  busy,
  error,
  submitLabel,
  onSubmit,
  onCancel,
  extraAction,
  className,
  children,
}: {
  busy: boolean;
  error: string;
  submitLabel: ReactNode;
  onSubmit: () => Promise<void> | void;
  onCancel: () => void;
  extraAction?: ReactNode;
  className?: string;
  children: ReactNode;
}) {
  return (
    <form
      className={className}
      noValidate
      onSubmit={(event) => {
        event.preventDefault();
        void onSubmit();
      }}
    >
      <fieldset disabled={busy} className="host-dialog__fields">
        {children}
      </fieldset>
      <ErrorLine text={error} />
      <div className="tv-dialog__actions">
        {extraAction}
        <Button variant="secondary" disabled={busy} onClick={onCancel}>
          Cancel
        </Button>
        <Button variant="primary" type="submit" busy={busy}>
          {submitLabel}
        </Button>
      </div>
    </form>
  );
}
