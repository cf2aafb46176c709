// Starts sessions for a layout opening that can be stopped at any moment: a session that was asked for
// but is no longer wanted is closed again instead of lingering as a tab nobody opened. Several sessions
// may be connecting at once. A close that fails leaves a tab nobody asked for, so its failure is told,
// also when it comes after the stop.

export class SessionOpener {
  private cancelled = false;
  private readonly pending = new Set<string>();

  constructor(
    private readonly close: (id: string) => Promise<void>,
    // Told when closing a session whose start completed after the stop fails.
    private readonly lateCloseFailed: (reason: unknown) => void = () => {},
  ) {}

  get isCancelled(): boolean {
    return this.cancelled;
  }

  // The new session's id, or null when the opening was stopped while it started (it is then closed).
  async start(action: () => Promise<string>): Promise<string | null> {
    if (this.cancelled) return null;
    const id = await action();
    if (this.cancelled) {
      try {
        await this.close(id);
      } catch (reason) {
        this.lateCloseFailed(reason);
      }
      return null;
    }
    this.pending.add(id);
    return id;
  }

  // The session has come to rest (connected, failed or gone) and no longer needs closing on a stop.
  settled(id: string): void {
    this.pending.delete(id);
  }

  // Closes every session still connecting, all at once; the first failure is passed on once all ended.
  async cancel(): Promise<void> {
    this.cancelled = true;
    const pending = [...this.pending];
    this.pending.clear();
    const results = await Promise.allSettled(pending.map((id) => this.close(id)));
    const failed = results.find((result): result is PromiseRejectedResult => result.status === "rejected");
    if (failed) throw failed.reason;
  }
}
