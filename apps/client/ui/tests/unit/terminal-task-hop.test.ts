import { describe, expect, it } from "vitest";
import { createTaskHop } from "../../src/screens/workspace/terminal/taskHop";

describe("task hop", () => {
  it("passes reports on in order, each after the task that made it", async () => {
    const hop = createTaskHop();
    const seen: string[] = [];
    const done = new Promise<void>((resolve) => {
      hop.hop(() => seen.push("first"));
      hop.hop(() => seen.push("second"));
      hop.hop(resolve);
      seen.push("caller");
    });
    await done;
    expect(seen).toEqual(["caller", "first", "second"]);
    hop.close();
  });

  it("drops what waits once closed", async () => {
    const hop = createTaskHop();
    const seen: string[] = [];
    hop.hop(() => seen.push("dropped"));
    hop.close();
    hop.hop(() => seen.push("after close"));
    // A later message of the same kind comes after anything the closed hop could still have delivered.
    const later = createTaskHop();
    await new Promise<void>((resolve) => later.hop(resolve));
    later.close();
    expect(seen).toEqual([]);
  });
});
