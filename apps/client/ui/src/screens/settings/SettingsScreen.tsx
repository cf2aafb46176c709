// "Workspace settings": the appearance of this device, its lock preferences and the update section.
import { useEffect, useState } from "react";
import { callCommand, errorText, hasShell } from "../../api/shell";
import { useAppearance } from "../../shared/AppearanceProvider";
import { parseAppearance } from "../../shared/appearance";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { ErrorLine } from "../../ui/ErrorLine";
import { Check } from "../../ui/Field";
import { AUTO_LOCK_CHOICES, autoLockMinutes, autoLockValue, lockNotices, SETTINGS_SAVED, type Preferences } from "./settings";
import { announceSavedPreferences } from "./preferencesInForce";
import { UpdateSection } from "./UpdateSection";
import "./settings.css";

export interface SettingsScreenProps {
  editorFlush: (() => Promise<void>) | null;
  setAppError: (text: string) => void;
  onClose: () => void;
}

export function SettingsScreen({ editorFlush, setAppError, onClose }: SettingsScreenProps) {
  const { appearance, setAppearance } = useAppearance();
  const [preferences, setPreferences] = useState<Preferences | null>(null);
  const [saving, setSaving] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    if (!hasShell()) return;
    let live = true;
    callCommand("workspace_preferences").then(
      (reply) => live && setPreferences(reply),
      (failure) => live && setError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, []);

  const busy = saving || updating;

  const change = (next: Partial<Preferences>) => {
    setPreferences((current) => (current ? { ...current, ...next } : current));
    setSaved(false);
  };

  const save = async () => {
    if (!preferences || busy) return;
    setSaving(true);
    setSaved(false);
    setError("");
    try {
      await callCommand("workspace_save_preferences", { preferences });
      announceSavedPreferences(preferences);
      setSaved(true);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog title="Workspace settings" busy={busy} onClose={onClose} className="settings-dialog">
      <p className="settings-intro">These settings apply only to this device.</p>
      <section className="settings-section">
        <div className="tv-field">
          <label className="tv-field__label" htmlFor="settings-appearance">
            Appearance
          </label>
          <select
            id="settings-appearance"
            aria-describedby="settings-appearance-hint"
            className="tv-select"
            value={appearance}
            disabled={busy}
            onChange={(event) => setAppearance(parseAppearance(event.target.value))}
          >
            <option value="light">Light</option>
            <option value="dark">Dark</option>
            <option value="system">Match system</option>
          </select>
          <span className="tv-field__hint" id="settings-appearance-hint">
            Applies immediately. Your terminal palette stays independent.
          </span>
        </div>
      </section>
      {preferences ? (
        <form
          className="settings-section"
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
        >
          <div className="tv-field">
            <label className="tv-field__label" htmlFor="settings-auto-lock">
              Auto-lock after inactivity
            </label>
            <select
              id="settings-auto-lock"
              aria-describedby="settings-auto-lock-hint"
              className="tv-select"
              value={autoLockValue(preferences.autoLockMinutes)}
              disabled={busy}
              onChange={(event) => change({ autoLockMinutes: autoLockMinutes(event.target.value) })}
            >
              {AUTO_LOCK_CHOICES.map((choice) => (
                <option key={choice.value} value={choice.value}>
                  {choice.label}
                </option>
              ))}
            </select>
            <span className="tv-field__hint" id="settings-auto-lock-hint">
              Switching apps keeps SSH connected. Locking hides your workspace and blocks new commands until you unlock.
            </span>
          </div>
          <Check
            label="Disconnect SSH sessions and tunnels when locked"
            checked={preferences.disconnectOnLock}
            disabled={busy}
            onChange={(disconnectOnLock) => change({ disconnectOnLock })}
          />
          {lockNotices(preferences).map((notice) => (
            <p key={notice} className="settings-hint">
              {notice}
            </p>
          ))}
          <div className="tv-dialog__actions">
            {saved ? (
              <p className="settings-saved" role="status">
                {SETTINGS_SAVED}
              </p>
            ) : null}
            <Button type="submit" variant="primary" busy={saving} disabled={busy}>
              Save settings
            </Button>
          </div>
        </form>
      ) : null}
      <ErrorLine text={error} />
      <UpdateSection editorFlush={editorFlush} setAppError={setAppError} onBusy={setUpdating} />
    </Dialog>
  );
}
