// The chat workspace's folder, asked of the core as the page starts (beside the saved state's
// read) so that the first render already shows the chat's composer.
import { call } from "../../bridge/commands";

let asked: { answer: Promise<string>; path: string | null } | null = null;

/** Asks for the folder once; a failed answer is forgotten, so the next ask tries again. */
export function prefetchChatFolder(): void {
  if (asked) return;
  const entry: { answer: Promise<string>; path: string | null } = { answer: call("normal_chat_workspace", {}), path: null };
  entry.answer.then(
    (path) => {
      entry.path = path;
    },
    () => {
      if (asked === entry) asked = null;
    },
  );
  asked = entry;
}

/** The folder once its answer came; null before, or after a failure. */
export function knownChatFolder(): string | null {
  return asked?.path ?? null;
}

/** The folder: the answer already asked for, or a new ask. */
export function chatFolder(): Promise<string> {
  prefetchChatFolder();
  return asked!.answer;
}
