// The page's review notes, saved with the rest of the page's state.
import { readStoredValue, writeStoredValue } from "../persistence/store";
import { FeedbackStore } from "./store";

let store: FeedbackStore | null = null;

export function pageFeedback(): FeedbackStore {
  store ??= new FeedbackStore({
    read: (key) => readStoredValue<unknown>(key, undefined),
    write: (key, value) => void writeStoredValue(key, value),
    uuid: () => crypto.randomUUID(),
    now: Date.now,
  });
  return store;
}
