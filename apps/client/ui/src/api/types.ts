// The types the page adds to the core's records (records.ts, printed from the core's field lists): what it
// keeps of a reply. Nothing here declares what a reply or an argument carries.

import type { StartupStatus } from "./records";

// What the page keeps of the core's start-up status (and what the shell's first document tells it).
export type StartupFacts = Pick<StartupStatus, "vaultExists" | "locked">;
