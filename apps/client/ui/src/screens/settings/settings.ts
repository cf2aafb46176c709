// The rules behind the settings screen: the preference choices, the notices they bring and the update
// section's lines.
import type { AvailableUpdate, Preferences, ReleaseInfo } from "../../api/records";
export type { AvailableUpdate, Preferences, ReleaseInfo } from "../../api/records";

export const SETTINGS_SAVED = "Settings saved.";
export const NEVER_LOCKS = "Your workspace stays unlocked until you lock it or close the app.";
export const STAYS_CONNECTED =
  "Established connections and tunnels stay active while locked. Running remote commands can continue.";
export const NO_UPDATE_CHANNEL = "This build has no active update channel. Mobile apps receive updates through their store.";
export const CHECKING = "Checking for updates…";
export const UP_TO_DATE = "You’re up to date.";
export const NO_NOTES = "No release notes were provided.";
export const INSTALLING = "Downloading and verifying the update. Keep the app open…";

// The select's option values are texts; "never" stands for null.
export const AUTO_LOCK_CHOICES: { value: string; minutes: Preferences["autoLockMinutes"]; label: string }[] = [
  { value: "5", minutes: 5, label: "5 minutes" },
  { value: "15", minutes: 15, label: "15 minutes (default)" },
  { value: "30", minutes: 30, label: "30 minutes" },
  { value: "60", minutes: 60, label: "60 minutes" },
  { value: "never", minutes: null, label: "Never" },
];

export function autoLockValue(minutes: Preferences["autoLockMinutes"]): string {
  return AUTO_LOCK_CHOICES.find((choice) => choice.minutes === minutes)?.value ?? "15";
}

export function autoLockMinutes(value: string): Preferences["autoLockMinutes"] {
  const choice = AUTO_LOCK_CHOICES.find((candidate) => candidate.value === value);
  if (!choice) throw new Error(`Unknown auto-lock choice: ${value}`);
  return choice.minutes;
}

// The notices under the lock choices, in the order they are shown.
export function lockNotices(preferences: Preferences): string[] {
  const notices: string[] = [];
  if (!preferences.disconnectOnLock) notices.push(STAYS_CONNECTED);
  if (preferences.autoLockMinutes === null) notices.push(NEVER_LOCKS);
  return notices;
}

export function versionLine(info: ReleaseInfo | null, shellPresent: boolean): string {
  if (!shellPresent) return "Browser preview";
  if (!info) return "Loading version…";
  return `Version ${info.version} · ${info.channel}`;
}

export function checkResultLine(update: AvailableUpdate | null): string {
  return update ? `Version ${update.version} is available.` : UP_TO_DATE;
}

export function releaseNotes(update: AvailableUpdate): string {
  return update.notes && update.notes.trim() !== "" ? update.notes : NO_NOTES;
}
