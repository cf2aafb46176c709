// The one way the page reaches the core: the shell's script interface `window.__tolvane`, installed by the
// shell before the page's own scripts run.

import type { CommandArgs, CommandName, CommandReply } from "./commands";

export type Unlisten = () => void;

export interface ShellInterface {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: () => void): Unlisten | Promise<Unlisten>;
}

// The desktop's cursor blinking, as the shell reads it from the toolkit's settings ("gtk-cursor-blink" and
// "gtk-cursor-blink-timeout", in seconds) into `window.__tolvaneCursor` before the page's scripts run.
export interface DesktopCursor {
  blink: boolean;
  timeout: number;
}

declare global {
  interface Window {
    __tolvane?: ShellInterface;
    __tolvaneCursor?: DesktopCursor;
  }
}

// The toolkit's defaults where no shell says otherwise.
export const DEFAULT_CURSOR: DesktopCursor = { blink: true, timeout: 10 };

export function desktopCursor(): DesktopCursor {
  const given = typeof window === "undefined" ? undefined : window.__tolvaneCursor;
  if (!given || typeof given.blink !== "boolean" || typeof given.timeout !== "number") return DEFAULT_CURSOR;
  return given;
}

export const BROWSER_SENTENCE = "Open the desktop or mobile app to use your encrypted vault.";

export function shell(): ShellInterface | undefined {
  const candidate = typeof window === "undefined" ? undefined : window.__tolvane;
  return candidate && typeof candidate.invoke === "function" ? candidate : undefined;
}

export function hasShell(): boolean {
  return shell() !== undefined;
}

// The text of a rejection or a failure, unchanged: the core sends one English sentence.
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

// The commands whose arguments are all optional: they may be called without an argument object.
export type CommandWithoutArgs = {
  [N in CommandName]: Record<string, never> extends CommandArgs<N> ? N : never;
}[CommandName];

// Calls one command with one argument object, both typed by the command list generated from the core's
// command table (commands.ts). A rejection becomes an Error whose message is the core's sentence verbatim;
// without the shell nothing is sent and every call fails with the browser sentence.
export function callCommand<N extends CommandWithoutArgs>(command: N, args?: CommandArgs<N>): Promise<CommandReply<N>>;
export function callCommand<N extends CommandName>(command: N, args: CommandArgs<N>): Promise<CommandReply<N>>;
export async function callCommand(command: CommandName, args: object = {}): Promise<unknown> {
  const api = shell();
  if (!api) throw new Error(BROWSER_SENTENCE);
  try {
    return await api.invoke(command, args as Record<string, unknown>);
  } catch (reason) {
    throw new Error(errorText(reason));
  }
}

// The shape of callCommand, for the rules that are handed the call (their tests hand in a double).
export type CallCommand = typeof callCommand;

// Subscribes to one of the core's payload-free events; resolves to the function that drops the
// subscription, and rejects with the failure text when the subscription cannot be made.
export async function listenEvent(event: string, handler: () => void): Promise<Unlisten> {
  const api = shell();
  if (!api || typeof api.listen !== "function") throw new Error(BROWSER_SENTENCE);
  try {
    const unlisten = await api.listen(event, handler);
    return typeof unlisten === "function" ? unlisten : () => {};
  } catch (reason) {
    throw new Error(errorText(reason));
  }
}
