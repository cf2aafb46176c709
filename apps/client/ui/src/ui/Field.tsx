import { useId, type InputHTMLAttributes, type ReactNode, type Ref } from "react";

export interface FieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label: string;
  hint?: ReactNode;
  error?: string;
  ref?: Ref<HTMLInputElement>;
}

// A labelled input; a required field says so after its label.
export function Field({ label, hint, error, required, className, ...input }: FieldProps) {
  const id = useId();
  const hintId = hint ? `${id}-hint` : undefined;
  return (
    <div className={className ? `tv-field ${className}` : "tv-field"}>
      <label className="tv-field__label" htmlFor={id}>
        {label}
        {required ? <span className="tv-field__required"> (required)</span> : null}
      </label>
      <input {...input} id={id} required={required} aria-describedby={hintId} aria-invalid={error ? true : undefined} />
      {hint ? (
        <p className="tv-field__hint" id={hintId}>
          {hint}
        </p>
      ) : null}
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

export function Check({
  label,
  checked,
  onChange,
  disabled,
}: {
  label: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <label className="tv-check">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}
