// "Your AI": the user's own AI provider, one question at a time with the context they choose to paste.
import { useEffect, useId, useRef, useState, type ClipboardEvent, type Ref } from "react";
import { BROWSER_SENTENCE, callCommand, errorText, hasShell } from "../../api/shell";
import type { Snapshot, Snippet } from "../../api/records";
import { handFocus, markFocus, type FocusMark } from "../../shared/focus";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Check, Field } from "../../ui/Field";
import { Marked } from "../../ui/Marked";
import { NoticeLine } from "../../ui/NoticeLine";
import { useAction } from "../../ui/useAction";
import { useReveal } from "../../ui/useReveal";
import {
  baseUrlEditable,
  BASE_URL_MAX,
  COMMAND_MAX,
  commandFromAnswer,
  configFrom,
  CONTEXT_MAX,
  fitContextPaste,
  formComplete,
  formFrom,
  KEY_MAX,
  keyPlaceholder,
  MODEL_MAX,
  noteFromAnswer,
  PROVIDERS,
  providerLine,
  QUESTION_MAX,
  sendLabel,
  suggestionItem,
  withProvider,
  type AiSettings,
  type AskMode,
  type ConnectionForm,
  type Provider,
} from "./ai";
import "./ai.css";

export interface AiScreenProps {
  adoptSnapshot: (snapshot: Snapshot) => void;
  onClose: () => void;
  onOpenAgentAccess: () => void;
  onPreview: (item: Snippet) => void;
}

function TextArea(props: {
  label: string;
  rows: number;
  maxLength: number;
  value: string;
  onChange: (value: string) => void;
  mono?: boolean;
  required?: boolean;
  placeholder?: string;
  disabled?: boolean;
  ref?: Ref<HTMLTextAreaElement>;
  onPaste?: (event: ClipboardEvent<HTMLTextAreaElement>) => void;
  hint?: string;
}) {
  const id = useId();
  const hintId = useId();
  return (
    <div className="tv-field">
      <label className="tv-field__label" htmlFor={id}>
        {props.label}
        {props.required ? <span className="tv-field__required"> (required)</span> : null}
      </label>
      <textarea
        ref={props.ref}
        id={id}
        className={props.mono ? "tv-textarea tv-textarea--mono" : "tv-textarea"}
        rows={props.rows}
        maxLength={props.maxLength}
        required={props.required}
        placeholder={props.placeholder}
        spellCheck={!props.mono}
        disabled={props.disabled}
        value={props.value}
        onChange={(event) => props.onChange(event.target.value)}
        onPaste={props.onPaste}
        aria-describedby={props.hint ? hintId : undefined}
      />
      {props.hint ? (
        <p id={hintId} className="ai-shortened" role="status">
          {props.hint}
        </p>
      ) : null}
    </div>
  );
}

export function AiScreen({ adoptSnapshot, onClose, onOpenAgentAccess, onPreview }: AiScreenProps) {
  const [settings, setSettings] = useState<AiSettings | null>(null);
  const [openError, setOpenError] = useState("");
  const [editing, setEditing] = useState(false);
  const [form, setForm] = useState<ConnectionForm>(formFrom(null));
  const [asking, setAsking] = useState(false);
  const [notice, setNotice] = useState("");
  const { busy, error, setError, live, act } = useAction(() => setNotice(""));
  const [mode, setMode] = useState<AskMode>("explain");
  const [question, setQuestion] = useState("");
  const [context, setContext] = useState("");
  // How much of a long paste was kept, until the context is emptied or replaced by a paste that fits.
  const [contextShortened, setContextShortened] = useState("");
  const [answer, setAnswer] = useState("");
  // The answer appears under the ask form, usually below the dialog's fold.
  const response = useReveal<HTMLElement>("start");
  const [command, setCommand] = useState("");
  const providerId = useId();
  const taskId = useId();

  useEffect(() => {
    if (!hasShell()) {
      setOpenError(BROWSER_SENTENCE);
      return;
    }
    callCommand("ai_settings").then(
      (reply) => {
        if (!live.current) return;
        setSettings(reply);
        setForm(formFrom(reply));
        setEditing(!reply.configured);
      },
      (failure) => live.current && setOpenError(errorText(failure)),
    );
    return () => {
      // Closing ends a request still waiting for the provider.
      callCommand("ai_cancel").catch(() => {});
    };
  }, []);

  const save = () =>
    act(async () => {
      const reply = await callCommand("ai_configure", { config: configFrom(form) });
      if (!live.current) return;
      setSettings(reply);
      setForm(formFrom(reply));
      setEditing(false);
      setNotice("AI connection saved. No request has been sent.");
    });

  const remove = () =>
    act(async () => {
      await callCommand("ai_clear");
      const reply = await callCommand("ai_settings");
      if (!live.current) return;
      setSettings(reply);
      setForm(formFrom(reply));
      setEditing(true);
      setAnswer("");
      setCommand("");
      setNotice("AI connection and saved key removed.");
    });

  // The button pressed to ask, or to cancel, goes away with the state it belonged to: focus moves on to
  // the control that follows (Cancel while waiting; the answer's first step; Send again after a failure or
  // a cancel), never to the page; and only while focus is still where the ask left it.
  const [focusNext, setFocusNext] = useState<{ to: "cancel" | "send" | "answer"; round: number; mark: FocusMark } | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const sendRef = useRef<HTMLButtonElement>(null);
  const saveNoteRef = useRef<HTMLButtonElement>(null);
  const commandRef = useRef<HTMLTextAreaElement>(null);
  const moveFocus = (to: "cancel" | "send" | "answer", mark: FocusMark) =>
    setFocusNext((current) => ({ to, round: (current?.round ?? 0) + 1, mark }));
  useEffect(() => {
    if (!focusNext) return;
    // A suggested command is reviewed next; an explanation is read, then kept as a note.
    const answerStep = command.trim() !== "" ? commandRef.current : saveNoteRef.current;
    const target = focusNext.to === "cancel" ? cancelRef.current : focusNext.to === "send" ? sendRef.current : answerStep;
    handFocus(focusNext.mark, target);
    // Only a new hand-over moves focus; the command's later edits do not.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focusNext]);

  const ask = async () => {
    if (asking || question.trim() === "") return;
    const mark = markFocus();
    setError("");
    setNotice("");
    setAnswer("");
    setCommand("");
    setAsking(true);
    moveFocus("cancel", mark);
    const askedMode = mode;
    try {
      const reply = await callCommand("ai_ask", { input: { question, context, mode: askedMode } });
      if (!live.current) return;
      setAnswer(reply);
      if (askedMode === "command") setCommand(commandFromAnswer(reply));
      response.reveal();
      moveFocus("answer", mark);
    } catch (failure) {
      if (live.current) {
        setError(errorText(failure));
        moveFocus("send", mark);
      }
    } finally {
      if (live.current) setAsking(false);
    }
  };

  const cancel = () => {
    callCommand("ai_cancel").catch((failure) => live.current && setError(errorText(failure)));
  };

  const saveNote = () =>
    act(async () => {
      const snapshot = await callCommand("vault_save_snippet", { snippet: noteFromAnswer(question, answer) });
      adoptSnapshot(snapshot);
      if (live.current) setNotice("Response saved in Commands & notes.");
    });

  const change = (patch: Partial<ConnectionForm>) => setForm((current) => ({ ...current, ...patch }));
  const savedKey = settings?.configured === true && settings.hasKey;
  const disabled = busy || asking;

  return (
    <Dialog title="Your AI" busy={busy} onClose={onClose} className="ai-dialog">
      <p className="ai-hint">Use your own API key or a local model. Requests use the selected provider account; API usage may have its own charges.</p>
      <aside className="ai-box">
        <p className="ai-box__title">Already using an AI app?</p>
        <p className="ai-hint">
          Connect it through Agent access to use that app’s existing account and supported plan. Our app does not sign in to your chat subscription or read another app’s tokens.
        </p>
        <Button size="small" onClick={onOpenAgentAccess}>
          Connect an external AI app
        </Button>
      </aside>
      {!settings ? (
        openError ? (
          <ErrorLine text={openError} />
        ) : (
          <p className="ai-hint" aria-busy="true">
            Opening AI settings…
          </p>
        )
      ) : (
        <>
          {editing ? (
            <form
              className="ai-section"
              aria-label="AI connection"
              onSubmit={(event) => {
                event.preventDefault();
                if (formComplete(form)) void save();
              }}
            >
              <h3>AI connection</h3>
              <div className="tv-field">
                <label className="tv-field__label" htmlFor={providerId}>
                  Provider
                </label>
                <select id={providerId} value={form.provider} disabled={disabled} onChange={(event) => setForm(withProvider(form, event.target.value as Provider))}>
                  {PROVIDERS.map((provider) => (
                    <option key={provider.id} value={provider.id}>
                      {provider.label}
                    </option>
                  ))}
                </select>
              </div>
              <Field
                label="Base URL"
                required
                maxLength={BASE_URL_MAX}
                spellCheck={false}
                readOnly={!baseUrlEditable(form.provider)}
                disabled={disabled}
                value={form.baseUrl}
                onChange={(event) => change({ baseUrl: event.target.value })}
              />
              <Field
                label="Model identifier"
                required
                maxLength={MODEL_MAX}
                spellCheck={false}
                placeholder="Enter a model available in your provider account"
                disabled={disabled}
                value={form.model}
                onChange={(event) => change({ model: event.target.value })}
              />
              <Field
                label={savedKey ? "API key (saved; leave blank to keep it for the same provider)" : "API key"}
                type="password"
                autoComplete="off"
                spellCheck={false}
                maxLength={KEY_MAX}
                placeholder={keyPlaceholder(form.provider)}
                disabled={disabled}
                value={form.apiKey}
                onChange={(event) => change({ apiKey: event.target.value })}
              />
              {savedKey ? (
                <Check label="Remove the saved key when saving" checked={form.clearKey} disabled={disabled} onChange={(clearKey) => change({ clearKey })} />
              ) : null}
              <p className="ai-hint">
                The key is encrypted in this vault on this device and excluded from sync. Changing the provider or endpoint requires a new key or explicit removal of the old one.
              </p>
              <div className="tv-dialog__actions">
                {settings.configured ? (
                  <Button variant="danger" disabled={disabled} onClick={() => void remove()}>
                    Remove AI connection
                  </Button>
                ) : null}
                <Button type="submit" variant="primary" disabled={disabled || !formComplete(form)}>
                  Save AI connection
                </Button>
              </div>
            </form>
          ) : (
            <div className="ai-section ai-configured">
              <p className="ai-configured__provider">{providerLine(settings)}</p>
              <p className="ai-hint ai-configured__url">{settings.baseUrl}</p>
              <Button
                size="small"
                disabled={disabled}
                onClick={() => {
                  setForm(formFrom(settings));
                  setEditing(true);
                }}
              >
                Edit AI connection
              </Button>
            </div>
          )}
          <ErrorLine text={error} />
          <NoticeLine text={notice} className="ai-notice" />
          {settings.configured ? (
            <form
              className="ai-section"
              aria-label="Ask with selected context"
              onSubmit={(event) => {
                event.preventDefault();
                void ask();
              }}
            >
              <h3>Ask with selected context</h3>
              <div className="tv-field">
                <label className="tv-field__label" htmlFor={taskId}>
                  Task
                </label>
                <select id={taskId} value={mode} disabled={asking} onChange={(event) => setMode(event.target.value === "command" ? "command" : "explain")}>
                  <option value="explain">Explain or diagnose</option>
                  <option value="command">Suggest a command</option>
                </select>
              </div>
              <TextArea label="Your question" required rows={3} maxLength={QUESTION_MAX} value={question} onChange={setQuestion} disabled={asking} />
              <TextArea
                label="Context to send (optional)"
                mono
                rows={4}
                maxLength={CONTEXT_MAX}
                placeholder="Paste only the logs or notes you want to share."
                value={context}
                onChange={(text) => {
                  setContext(text);
                  if (text === "") setContextShortened("");
                }}
                onPaste={(event) => {
                  const field = event.currentTarget;
                  const fitted = fitContextPaste(field.value, field.selectionStart, field.selectionEnd, event.clipboardData.getData("text/plain"));
                  if (!fitted) {
                    setContextShortened("");
                    return;
                  }
                  event.preventDefault();
                  setContext(fitted.text);
                  setContextShortened(fitted.shortened);
                  requestAnimationFrame(() => field.setSelectionRange(fitted.caret, fitted.caret));
                }}
                hint={contextShortened}
                disabled={asking}
              />
              <p className="ai-hint">
                Only these fields and the app’s general task instructions are sent. Hosts, terminal history, notes and credentials are never attached automatically. Remove secrets from pasted context.
              </p>
              {asking ? (
                <div className="ai-waiting" aria-busy="true">
                  <p className="ai-hint">Waiting for your AI provider…</p>
                  <Button ref={cancelRef} onClick={cancel}>
                    Cancel request
                  </Button>
                </div>
              ) : (
                <div className="tv-dialog__actions">
                  <Button ref={sendRef} type="submit" variant="primary" disabled={busy || question.trim() === ""}>
                    {sendLabel(settings.provider)}
                  </Button>
                </div>
              )}
            </form>
          ) : null}
          {answer !== "" ? (
            <section ref={response.ref} className="ai-section" aria-label="Response">
              <h3>Response</h3>
              <pre className="ai-answer">
                <Marked text={answer} lines />
              </pre>
              <p className="ai-hint">AI output can be wrong. Review commands before sending them to a server.</p>
              <div className="tv-dialog__actions ai-actions--start">
                <Button ref={saveNoteRef} disabled={disabled} onClick={() => void saveNote()}>
                  Save response as note
                </Button>
              </div>
              <TextArea
                ref={commandRef}
                label="Command to review"
                mono
                rows={3}
                maxLength={COMMAND_MAX}
                value={command}
                onChange={setCommand}
                disabled={disabled}
              />
              <div className="tv-dialog__actions">
                <Button variant="primary" disabled={disabled || command.trim() === ""} onClick={() => onPreview(suggestionItem(command))}>
                  Preview command &amp; choose host
                </Button>
              </div>
            </section>
          ) : null}
        </>
      )}
    </Dialog>
  );
}
