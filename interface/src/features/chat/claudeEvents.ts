// Wires the Claude event stream to the folder and turns a few folder moments into desktop
// notifications (the shell routes the web Notification object to the system's).
import { listenClaudeEvents, type UnlistenFn } from "../../bridge";
import type { ClaudeEnvelope, ClaudeEventFolder } from "./claudeEventFolder";

/** Subscribes the folder to "claude-event" and "claude-events"; a failure is reported with its reason. */
export async function subscribeClaudeFolder(folder: ClaudeEventFolder, onError: (text: string) => void, listen = listenClaudeEvents<ClaudeEnvelope>): Promise<UnlistenFn | null> {
  try {
    return await listen((envelope) => folder.fold(envelope));
  } catch (failure) {
    onError(`Tavrin Zedi could not subscribe to Claude events: ${failure instanceof Error ? failure.message : String(failure)}`);
    return null;
  }
}

export type Notify = (title: string, body: string) => void;

export const webNotify: Notify = (title, body) => {
  if (typeof Notification === "undefined" || Notification.permission !== "granted") return;
  new Notification(title, { body });
};

const quoted = (text: string) => `“${text}”`;

/** `fallback` names a task without a title: Claude's by default, "A Cursor task" for Cursor's, "A background task" for Codex's. */
export function notifyApprovalWaiting(notify: Notify, label: string | null, fallback = "A Claude task"): void {
  notify("Tavrin Zedi needs your approval", `${quoted(label || fallback)} is waiting for permission to continue.`);
}

/** `folder` is the name of the project's folder; a conversation without a project has none. */
export function notifyTaskComplete(notify: Notify, label: string, folder: string | null = null): void {
  notify("Tavrin Zedi task complete", folder ? `${quoted(label)} finished in ${folder}.` : `${quoted(label)} finished.`);
}
