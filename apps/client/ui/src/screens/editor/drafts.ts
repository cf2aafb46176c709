// Recovery drafts: the set the core holds for every unsaved document, loaded once and replaced whole,
// one push at a time, only when it changed.
import { errorText, type CallCommand } from "../../api/shell";
import { openSentence } from "../../shared/text";
import type { Snapshot } from "../../api/records";
import { draftJson, draftSet, type Draft, type EditorDocument } from "./model";

export type Call = CallCommand;

export const NOT_DURABLE =
  "This recovered draft is encrypted in the running app but has not been saved to disk. Save it to the server before quitting.";
export const LOAD_FAILED = "Could not load recovery drafts: ";
export const STILL_CHANGING = "Your file is still changing. Stop typing briefly and try again.";
const MAX_PUSHES = 6;

export const pushFailed = (sentence: string) =>
  `Recovery drafts could not be saved: ${openSentence(sentence)}. Keep the app open or save your files to the server.`;

export interface DraftHost {
  documents(): readonly EditorDocument[];
  setMessages(update: (messages: Record<string, string>) => Record<string, string>): void;
  setGlobalError(text: string): void;
  adoptSnapshot(snapshot: Snapshot): void;
}

export class RecoveryDrafts {
  // Key to the JSON of the draft the core holds.
  private stored = new Map<string, string>();
  // Keys the core holds or is being sent.
  private known = new Set<string>();
  private loadFailure: Error | null = null;
  private openGate!: () => void;
  readonly ready: Promise<void> = new Promise((resolve) => (this.openGate = resolve));
  private chain: Promise<void> = Promise.resolve();
  private loading: Promise<Draft[]> | null = null;

  constructor(
    private readonly call: Call,
    private readonly host: DraftHost,
  ) {}

  // Loads the core's drafts once; resolves to the drafts to show (none on failure). The gate opens either way.
  load(): Promise<Draft[]> {
    this.loading ??= this.loadOnce();
    return this.loading;
  }

  private async loadOnce(): Promise<Draft[]> {
    try {
      const reply = await this.call("editor_drafts_list");
      for (const draft of reply.drafts) {
        this.known.add(draft.key);
        if (reply.durable) this.stored.set(draft.key, draftJson(draft));
      }
      if (!reply.durable && reply.drafts.length > 0) {
        this.host.setMessages((messages) => {
          const next = { ...messages };
          for (const draft of reply.drafts) next[draft.key] = NOT_DURABLE;
          return next;
        });
      }
      return reply.drafts;
    } catch (error) {
      this.loadFailure = new Error(errorText(error));
      this.host.setGlobalError(LOAD_FAILED + this.loadFailure.message);
      return [];
    } finally {
      this.openGate();
    }
  }

  // Waits for the load; fails with its failure, which every later open and push shares.
  async gate(): Promise<void> {
    await this.ready;
    if (this.loadFailure) throw this.loadFailure;
  }

  // Whether the core holds exactly this document's draft.
  saved(doc: EditorDocument): boolean {
    const [draft] = draftSet([doc]);
    return draft !== undefined && this.holds(draft);
  }

  holds(draft: Draft): boolean {
    return this.stored.get(draft.key) === draftJson(draft);
  }

  // Whether the core holds any draft, as far as the page knows.
  holdsAny(): boolean {
    return this.known.size > 0;
  }

  // One run on the chain; a failed run does not block later ones.
  push(): Promise<void> {
    const run = this.chain.then(() => this.run());
    this.chain = run.catch(() => {});
    return run;
  }

  private unchanged(drafts: Draft[]): boolean {
    return (
      drafts.length === this.stored.size &&
      drafts.length === this.known.size &&
      drafts.every((draft) => this.stored.get(draft.key) === draftJson(draft))
    );
  }

  private async run(): Promise<void> {
    await this.gate();
    for (let pushes = 1; ; pushes++) {
      const drafts = draftSet(this.host.documents());
      if (this.unchanged(drafts)) return;
      await this.replace(drafts);
      try {
        this.host.adoptSnapshot(await this.call("vault_snapshot"));
      } catch {
        // The drafts are stored; a later snapshot brings the vault up to date.
      }
      // Text that keeps changing under the pushes would hold a lock or quit for ever.
      if (pushes === MAX_PUSHES) throw new Error(STILL_CHANGING);
    }
  }

  private async replace(drafts: Draft[]): Promise<void> {
    for (const draft of drafts) this.known.add(draft.key);
    try {
      await this.call("editor_drafts_replace", { drafts });
    } catch (error) {
      const sentence = errorText(error);
      const message = pushFailed(sentence);
      if (drafts.length === 0) this.host.setGlobalError(message);
      else
        this.host.setMessages((messages) => {
          const next = { ...messages };
          for (const draft of drafts) next[draft.key] = message;
          return next;
        });
      throw new Error(sentence);
    }
    this.stored = new Map(drafts.map((draft) => [draft.key, draftJson(draft)]));
    this.known = new Set(this.stored.keys());
    this.host.setMessages(() => ({}));
  }
}
