// The page's one list of new-thread timed prompts, kept under "zelk.newThreadTimedPrompts".
import { readStoredValue, writeStoredValue } from "../persistence/store";
import { NewThreadPrompts } from "./newThreadPrompts";

let prompts: NewThreadPrompts | null = null;

export function pageNewThreadPrompts(): NewThreadPrompts {
  return (prompts ??= new NewThreadPrompts({
    read: () => readStoredValue<unknown>("zelk.newThreadTimedPrompts", {}),
    write: (value) => void writeStoredValue("zelk.newThreadTimedPrompts", value),
  }, Date.now()));
}
