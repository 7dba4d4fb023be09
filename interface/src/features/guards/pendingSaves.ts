// Every piece of the page that holds changes not yet saved by the core registers here how to
// save them now; closing the window and hiding the page wait on all of them.
import { errorText } from "../../bridge/errors";
import { flushStoredWrites } from "../persistence/store";

/** Saves whatever its owner still holds; rejects with the sentence the user should see. */
export type PendingSave = () => Promise<unknown>;

const pendingSaves = new Set<PendingSave>([flushStoredWrites]);

/** Adds a save to the flush; the answer removes it again. */
export function registerPendingSave(save: PendingSave): () => void {
  pendingSaves.add(save);
  return () => void pendingSaves.delete(save);
}

/**
 * Runs every registered save at once and waits for all of them, so one failure does not
 * leave the others unsaved. Answers null when all succeeded, else the failures joined by "; ".
 */
export async function flushPendingSaves(saves: Iterable<PendingSave> = pendingSaves): Promise<string | null> {
  const outcomes = await Promise.allSettled([...saves].map((save) => Promise.resolve().then(save)));
  const failures = outcomes.flatMap((outcome) => (outcome.status === "rejected" ? [errorText(outcome.reason, "Pending changes could not be saved.")] : []));
  return failures.length === 0 ? null : failures.join("; ");
}
