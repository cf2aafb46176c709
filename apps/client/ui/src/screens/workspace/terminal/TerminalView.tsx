import type { InputQueue } from "./inputQueue";

export interface TerminalViewProps {
  sessionId: string;
  // The session's host address: OSC 7 directory reports count only when they name this host.
  address: string;
  queue: InputQueue;
  visible: boolean;
  // Rises each time the workspace wants the terminal focused.
  focusRequest: number;
  onDirectory: (path: string) => void;
  onOpenPath: (path: string) => void;
}

export default function TerminalView({ visible }: TerminalViewProps) {
  return <section className="tv-terminal" aria-label="Remote terminal" hidden={!visible} />;
}
