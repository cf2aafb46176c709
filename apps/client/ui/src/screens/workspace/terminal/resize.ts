// Tells the core the grid size once the grid has stopped changing: a window drag fits the terminal many
// times a second, and each size change makes the remote side redraw.

export const RESIZE_DELAY_MS = 80;

export interface GridSize {
  columns: number;
  rows: number;
}

export class ResizeScheduler {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private chain: Promise<void> = Promise.resolve();
  private disposed = false;

  constructor(
    private readonly currentSize: () => GridSize,
    private readonly send: (size: GridSize) => Promise<void>,
    private readonly onError: (error: unknown) => void,
  ) {}

  // Called after every fit; restarts the wait.
  schedule(): void {
    if (this.disposed) return;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.enqueue(this.currentSize());
    }, RESIZE_DELAY_MS);
  }

  // Calls run one after another, so the last size the core hears is the last size the grid had.
  private enqueue(size: GridSize): void {
    this.chain = this.chain.then(async () => {
      if (this.disposed) return;
      try {
        await this.send(size);
      } catch (error) {
        if (!this.disposed) this.onError(error);
      }
    });
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }
}
