import { describe, expect, it } from "vitest";
import type { Snapshot } from "../../src/api/records";
import { adoptIfNewer, createAdopter } from "../../src/frame/adoption";

function snapshot(revision: number, label = `r${revision}`): Snapshot {
  return { hosts: [], groups: [], identities: [], snippets: [], layouts: [{ label } as never], revision };
}

// A tiny model of the frame: the held snapshot and the lock generation.
function frame(initial: Snapshot | null) {
  const state = { held: initial, generation: 0 };
  const update = (next: (held: Snapshot | null) => Snapshot | null) => {
    state.held = next(state.held);
  };
  const lock = () => {
    state.generation += 1;
    state.held = null;
  };
  const adopter = () => createAdopter(state.generation, () => state.generation, update);
  return { state, update, lock, adopter };
}

describe("snapshot adoption", () => {
  it.each([
    { name: "older is ignored", held: 5, incoming: 4, kept: "r5" },
    { name: "equal replaces", held: 5, incoming: 5, kept: "new" },
    { name: "newer replaces", held: 5, incoming: 6, kept: "new" },
  ])("$name", ({ held, incoming, kept }) => {
    const f = frame(snapshot(held));
    f.adopter()(snapshot(incoming, "new"));
    expect(f.state.held?.layouts[0].label).toBe(kept);
  });

  it("adopts into an empty hold", () => {
    const f = frame(null);
    f.adopter()(snapshot(1));
    expect(f.state.held?.revision).toBe(1);
  });

  it("drops a reply begun before a lock", () => {
    const f = frame(snapshot(5));
    const adopt = f.adopter();
    f.lock();
    adopt(snapshot(9));
    expect(f.state.held).toBeNull();
  });

  it("drops a reply begun before a lock even after a new unlock", () => {
    const f = frame(snapshot(5));
    const adopt = f.adopter();
    f.lock();
    f.state.held = snapshot(2, "unlocked"); // the unlock installs its snapshot directly
    adopt(snapshot(9, "stale"));
    expect(f.state.held?.layouts[0].label).toBe("unlocked");
    f.adopter()(snapshot(3, "fresh"));
    expect(f.state.held?.layouts[0].label).toBe("fresh");
  });

  it("agent activity adopts only strictly newer snapshots", () => {
    const f = frame(snapshot(5));
    const adopt = () => adoptIfNewer(f.state.generation, () => f.state.generation, f.update);
    adopt()(snapshot(5, "equal"));
    expect(f.state.held?.layouts[0].label).toBe("r5");
    adopt()(snapshot(6, "newer"));
    expect(f.state.held?.layouts[0].label).toBe("newer");
    const stale = adopt();
    f.lock();
    stale(snapshot(7));
    expect(f.state.held).toBeNull();
  });
});
