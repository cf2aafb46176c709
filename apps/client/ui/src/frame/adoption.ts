import type { Snapshot } from "../api/records";

// The held snapshot stays only when it is strictly newer; an equal revision replaces it.
export function adoptedSnapshot(held: Snapshot | null, incoming: Snapshot): Snapshot {
  return held && held.revision > incoming.revision ? held : incoming;
}

export type SnapshotUpdate = (next: (held: Snapshot | null) => Snapshot | null) => void;

// An adoption function bound to the lock generation current when it was made: a reply that arrives after
// a lock (the generation moved on, even if a new vault has been unlocked since) is dropped.
export function createAdopter(
  generation: number,
  currentGeneration: () => number,
  update: SnapshotUpdate,
): (incoming: Snapshot) => void {
  return (incoming) => {
    if (currentGeneration() !== generation) return;
    update((held) => (currentGeneration() === generation ? adoptedSnapshot(held, incoming) : held));
  };
}

// The agent activity loop adopts only snapshots strictly newer than the held one.
export function adoptIfNewer(
  generation: number,
  currentGeneration: () => number,
  update: SnapshotUpdate,
): (incoming: Snapshot) => void {
  return (incoming) => {
    if (currentGeneration() !== generation) return;
    update((held) =>
      currentGeneration() === generation && (!held || incoming.revision > held.revision) ? incoming : held,
    );
  };
}
