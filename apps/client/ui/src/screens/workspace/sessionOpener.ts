// Starts sessions for a layout opening that can be stopped at any moment: a session that was asked for
// but is no longer wanted is closed again instead of lingering as a tab nobody opened.

export class SessionOpener {
  private cancelled = false;
  private pending: string | null = null;

  constructor(private readonly close: (id: string) => Promise<void>) {}

  get isCancelled(): boolean {
    return this.cancelled;
  }

  // The new session's id, or null when the opening was stopped while it started (it is then closed).
  async start(action: () => Promise<string>): Promise<string | null> {
    if (this.cancelled) return null;
    const id = await action();
    if (this.cancelled) {
      await this.close(id);
      return null;
    }
    this.pending = id;
    return id;
  }

  // The session has come to rest (connected, failed or gone) and no longer needs closing on a stop.
  settled(id: string): void {
    if (this.pending === id) this.pending = null;
  }

  async cancel(): Promise<void> {
    this.cancelled = true;
    const pending = this.pending;
    this.pending = null;
    if (pending) await this.close(pending);
  }
}
