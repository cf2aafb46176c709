// Room in the recovery drafts. The core keeps the whole draft set in the vault only while its JSON stays
// within 1 MiB, and each changed document's draft holds both its text and its server text; an edit the set
// could not hold would stop locking and quitting, so the editor takes only edits whose draft fits.
import { draftSet, isDirty, toDraft, type Draft, type EditorDocument } from "./model";
import { utf8Size } from "./text";

export const MAX_DRAFT_SET_BYTES = 1048576;

export const EDIT_NO_ROOM =
  "This edit cannot be kept as a recovery draft, which holds your text and the server text within 1 MiB for all open files. Save or discard other changes first.";
// The same refusal where no other file has changes to save or discard: this edit alone is too large.
export const EDIT_TOO_LARGE =
  "This edit cannot be kept as a recovery draft, which holds your text and the server text within 1 MiB.";
export const TOO_LARGE_TO_KEEP =
  "This file is too large for a recovery draft of an edit (your text and the server text within 1 MiB), so it is read-only here.";
export const NO_ROOM_BESIDE_OTHERS =
  "Edits of this file would not fit beside the recovery drafts of your other unsaved files (1 MiB in all). Save or discard their changes before editing this one.";

// The bytes a draft takes in the encoded set: its JSON as the core writes it, which escapes exactly what
// JSON.stringify escapes in texts the drafts may hold.
export const draftBytes = (draft: Draft): number => utf8Size(JSON.stringify(draft));

// The encoded set: a JSON array of the drafts, or the empty text for none.
const setBytes = (sizes: number[]): number =>
  sizes.length === 0 ? 0 : 2 + sizes.length - 1 + sizes.reduce((sum, size) => sum + size, 0);

export class DraftRoom {
  // Each document's draft size, for the texts it was measured with.
  private sizes = new Map<string, { draft: Draft; bytes: number }>();

  private bytesOf(draft: Draft): number {
    const known = this.sizes.get(draft.key);
    if (known && sameDraft(known.draft, draft)) return known.bytes;
    const bytes = draftBytes(draft);
    this.sizes.set(draft.key, { draft, bytes });
    return bytes;
  }

  private othersOf(documents: readonly EditorDocument[], key: string): number[] {
    return draftSet(documents.filter((doc) => doc.key !== key)).map((draft) => this.bytesOf(draft));
  }

  // Whether the set still fits once the document of `key` holds `text` (`units` UTF-16 units long, asked
  // for only when near the limit). An edit that shrinks the set is always taken: it never makes keeping
  // the drafts harder.
  fits(documents: readonly EditorDocument[], key: string, units: number, text: () => string): boolean {
    const doc = documents.find((d) => d.key === key);
    if (!doc) return true;
    const others = this.othersOf(documents, key);
    // Each UTF-16 unit takes at most three bytes, escapes included, in each of the two texts.
    const bound = setBytes([...others, draftBytes({ ...toDraft(doc), text: "", baseText: "" }) + 3 * (units + doc.baseText.length)]);
    if (bound <= MAX_DRAFT_SET_BYTES) return true;
    const [next] = draftSet([{ ...doc, text: text() }]);
    const after = setBytes(next ? [...others, draftBytes(next)] : others);
    if (after <= MAX_DRAFT_SET_BYTES) return true;
    const [now] = draftSet([doc]);
    return after < setBytes(now ? [...others, this.bytesOf(now)] : others);
  }

  // Why an edit that `fits` refuses is not taken, or null when it is: the advice to save or discard other
  // changes only where other files have some.
  refusal(documents: readonly EditorDocument[], key: string, units: number, text: () => string): string | null {
    if (this.fits(documents, key, units, text)) return null;
    return this.othersOf(documents, key).length > 0 ? EDIT_NO_ROOM : EDIT_TOO_LARGE;
  }

  // The sentence shown before any typing when no edit of this clean document could be kept.
  notice(documents: readonly EditorDocument[], doc: EditorDocument): string {
    if (isDirty(doc) || doc.saving) return "";
    const least = draftBytes({ ...toDraft(doc), text: doc.baseText });
    if (setBytes([least]) > MAX_DRAFT_SET_BYTES) return TOO_LARGE_TO_KEEP;
    if (setBytes([...this.othersOf(documents, doc.key), least]) > MAX_DRAFT_SET_BYTES) return NO_ROOM_BESIDE_OTHERS;
    return "";
  }
}

const sameDraft = (a: Draft, b: Draft): boolean =>
  (Object.keys(a) as (keyof Draft)[]).every((field) => a[field] === b[field]);
