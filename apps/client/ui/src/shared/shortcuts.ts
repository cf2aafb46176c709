// Keyboard shortcuts: Command plus the key on Apple platforms, Control plus Shift plus the key elsewhere;
// Alt never held.

export function isApplePlatform(userAgent: string): boolean {
  return /Mac|iPhone|iPad/.test(userAgent);
}

function agent(): string {
  return typeof navigator === "undefined" ? "" : navigator.userAgent;
}

export interface ShortcutEvent {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function isShortcut(event: ShortcutEvent, letter: string, userAgent: string = agent()): boolean {
  if (event.altKey || event.key.toLowerCase() !== letter.toLowerCase()) return false;
  if (isApplePlatform(userAgent)) return event.metaKey && !event.ctrlKey;
  return event.ctrlKey && event.shiftKey && !event.metaKey;
}

export function shortcutLabel(letter: string, userAgent: string = agent()): string {
  return (isApplePlatform(userAgent) ? "⌘ " : "Ctrl ⇧ ") + letter.toUpperCase();
}
