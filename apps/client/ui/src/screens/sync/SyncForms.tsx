// The forms of "Your sync service": connecting the vault to a service, signing in and the second factor.
import { useId, useState } from "react";
import { Button } from "../../ui/Button";
import { Check, Field } from "../../ui/Field";
import {
  ACCOUNT_LENGTH,
  CA_MAX_LENGTH,
  CA_PLACEHOLDER,
  CODE_MAX_LENGTH,
  configureFormValid,
  EMPTY_CONFIGURE_FORM,
  KEY_PATTERN,
  PASSWORD_LENGTH,
  SERVICE_PLACEHOLDER,
  VAULT_ID_PATTERN,
  type ConfigureForm,
  type VerificationMethod,
} from "./sync";

// Hex values are compared by eye with another device: no spell check, no automatic capitals.
const HEX_INPUT = { spellCheck: false, autoCapitalize: "off", autoCorrect: "off", autoComplete: "off" } as const;

// `onEdit` hears every change, so that an error about the saved values goes once they are changed.
export function ConfigureServiceForm({ disabled, onSave, onEdit }: { disabled: boolean; onSave: (form: ConfigureForm) => void; onEdit?: () => void }) {
  const [form, setForm] = useState<ConfigureForm>(EMPTY_CONFIGURE_FORM);
  const caId = useId();
  const change = (next: Partial<ConfigureForm>) => {
    setForm((current) => ({ ...current, ...next }));
    onEdit?.();
  };
  return (
    <form
      className="sync-form"
      onSubmit={(event) => {
        event.preventDefault();
        if (configureFormValid(form)) onSave(form);
      }}
    >
      <Field
        label="Service address"
        type="url"
        required
        placeholder={SERVICE_PLACEHOLDER}
        value={form.server}
        disabled={disabled}
        onChange={(event) => change({ server: event.target.value })}
      />
      <Field
        label="Service account"
        required
        minLength={ACCOUNT_LENGTH.min}
        maxLength={ACCOUNT_LENGTH.max}
        autoComplete="username"
        value={form.accountName}
        disabled={disabled}
        onChange={(event) => change({ accountName: event.target.value })}
      />
      <Check label="Join an existing vault" checked={form.join} disabled={disabled} onChange={(join) => change({ join })} />
      {form.join ? (
        <div className="sync-join">
          <Field
            label="Vault ID from your trusted device"
            required
            pattern={VAULT_ID_PATTERN}
            className="sync-hex"
            {...HEX_INPUT}
            value={form.vaultId}
            disabled={disabled}
            onChange={(event) => change({ vaultId: event.target.value })}
          />
          <Field
            label="Authorization key from your trusted device"
            required
            pattern={KEY_PATTERN}
            className="sync-hex"
            {...HEX_INPUT}
            value={form.rootPublicKey}
            disabled={disabled}
            onChange={(event) => change({ rootPublicKey: event.target.value })}
          />
          <p className="sync-hint">Compare these values directly with your trusted device before continuing.</p>
        </div>
      ) : null}
      <details className="sync-disclosure">
        <summary>Private certificate authority</summary>
        <div className="tv-field">
          <label className="tv-field__label" htmlFor={caId}>
            Trusted CA certificate (PEM)
          </label>
          <textarea
            id={caId}
            className="tv-textarea tv-textarea--mono"
            rows={6}
            maxLength={CA_MAX_LENGTH}
            spellCheck={false}
            placeholder={CA_PLACEHOLDER}
            value={form.caPem}
            disabled={disabled}
            onChange={(event) => change({ caPem: event.target.value })}
          />
        </div>
      </details>
      <div className="tv-dialog__actions">
        <Button type="submit" variant="primary" disabled={disabled}>
          Save service
        </Button>
      </div>
    </form>
  );
}

export interface SignInProps {
  disabled: boolean;
  password: string;
  setPassword: (password: string) => void;
  method: VerificationMethod;
  setMethod: (method: VerificationMethod) => void;
  code: string;
  setCode: (code: string) => void;
  onPassword: () => void;
  onVerify: () => void;
}

export function SignInForms(props: SignInProps) {
  const methodId = useId();
  return (
    <div className="sync-sign-in">
      <form
        className="sync-form"
        onSubmit={(event) => {
          event.preventDefault();
          props.onPassword();
        }}
      >
        <Field
          label="Service password"
          type="password"
          required
          minLength={PASSWORD_LENGTH.min}
          maxLength={PASSWORD_LENGTH.max}
          autoComplete="current-password"
          value={props.password}
          disabled={props.disabled}
          onChange={(event) => props.setPassword(event.target.value)}
        />
        <Button type="submit" disabled={props.disabled}>
          Continue sign-in / reauthenticate
        </Button>
      </form>
      <form
        className="sync-form"
        onSubmit={(event) => {
          event.preventDefault();
          props.onVerify();
        }}
      >
        <div className="tv-field">
          <label className="tv-field__label" htmlFor={methodId}>
            Verification method
          </label>
          <select
            id={methodId}
            value={props.method}
            disabled={props.disabled}
            onChange={(event) => props.setMethod(event.target.value === "RECOVERY_CODE" ? "RECOVERY_CODE" : "TOTP")}
          >
            <option value="TOTP">Authenticator</option>
            <option value="RECOVERY_CODE">Recovery code</option>
          </select>
        </div>
        <Field
          label="Verification code"
          required
          maxLength={CODE_MAX_LENGTH}
          autoComplete="one-time-code"
          spellCheck={false}
          value={props.code}
          disabled={props.disabled}
          onChange={(event) => props.setCode(event.target.value)}
        />
        <Button type="submit" disabled={props.disabled}>
          Verify
        </Button>
      </form>
    </div>
  );
}
