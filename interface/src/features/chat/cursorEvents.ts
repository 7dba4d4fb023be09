// Wires the Cursor event stream to its folder: "cursor-event" carries one envelope,
// "cursor-events" a batch, folded element by element in order.
import { listenCursorEvents, type UnlistenFn } from "../../bridge";
import type { CursorEnvelope, CursorEventFolder } from "./cursorEventFolder";

/** Subscribes the folder to the Cursor events; a failure is reported with its reason. */
export async function subscribeCursorFolder(folder: Pick<CursorEventFolder, "fold">, onError: (text: string) => void, listen = listenCursorEvents<CursorEnvelope>): Promise<UnlistenFn | null> {
  try {
    return await listen((envelope) => folder.fold(envelope));
  } catch (failure) {
    onError(`Tavrin Zedi could not subscribe to Cursor events: ${failure instanceof Error ? failure.message : String(failure)}`);
    return null;
  }
}
