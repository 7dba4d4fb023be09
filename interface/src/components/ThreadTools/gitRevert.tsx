// The Git tab's revert controls and the commit box's suggested drafts.
import { useEffect, useSyncExternalStore } from "react";
import { inRunOrder } from "../../base/direction";
import type { CommitSuggestions } from "../../features/git/suggestions";
import type { CommitDrafts } from "../../features/git/tab";
import type { WorkspaceSnapshot } from "../../features/git/types";

export const REVERT_ALL_DESCRIPTION = "Restores committed files and unstages everything. Added and new files are kept. Asks first.";

/** The per-file revert's name, the path shown as the tab's rows show it. */
export const discardLabel = (row: { path: string }) => `Discard changes to ${inRunOrder(row.path)}…`;

/** Fills the folder's unedited draft with the suggestion offered for the checkout shown. */
export function useSuggestedDraft({ suggestions, drafts, cwd, snapshot, setMessage }: {
  suggestions: CommitSuggestions;
  drafts: CommitDrafts;
  cwd: string;
  snapshot: WorkspaceSnapshot | null;
  setMessage(text: string): void;
}): void {
  const offered = useSyncExternalStore(suggestions.subscribe, () => suggestions.offered(cwd, snapshot));
  useEffect(() => {
    if (offered && drafts.offer(cwd, offered)) setMessage(drafts.get(cwd).message);
  }, [offered, drafts, cwd, setMessage]);
}
