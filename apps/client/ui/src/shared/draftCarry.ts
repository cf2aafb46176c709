// Drafts the core did not hold when a lock took the workspace away: an auto-lock does not wait for a
// push, and a push can be refused. They wait in the page's memory for the next unlock, which offers them
// again and stores them; nothing else keeps them, so a quit while they wait is held back (unstoredDrafts.ts).
import type { Draft } from "../api/records";

export interface DraftCarry {
  drafts: Draft[];
}

export const pageCarry: DraftCarry = { drafts: [] };
