// The main layout and every screen under it come in a module of their own: the gateway, which is all a
// start shows, paints without compiling them. The module is fetched once the gateway has been painted,
// so that it is usually ready before the user has typed a passphrase.
type WorkspaceModule = typeof import("./MainLayout");

let loaded: WorkspaceModule | null = null;
let loading: Promise<WorkspaceModule> | null = null;

export function loadWorkspaceModule(): Promise<WorkspaceModule> {
  loading ??= import("./MainLayout").then((module) => (loaded = module));
  return loading;
}

// The module when it has already arrived, else null.
export function loadedWorkspaceModule(): WorkspaceModule | null {
  return loaded;
}

// Runs `then` once the frame being drawn now has been painted (at the next frame's start).
export function afterNextPaint(then: () => void): void {
  requestAnimationFrame(() => requestAnimationFrame(then));
}
