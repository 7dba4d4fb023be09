// What other views may do to a thread's composer: replace its draft ("Edit" in the
// timeline) and focus it. The mounted composer of the thread registers itself here.

export interface ComposerHandle {
  setDraft(text: string): void;
  focus(): void;
}

const handles = new Map<string, ComposerHandle>();

export function registerComposer(threadKey: string, handle: ComposerHandle): () => void {
  handles.set(threadKey, handle);
  return () => {
    if (handles.get(threadKey) === handle) handles.delete(threadKey);
  };
}

/** Replaces the thread's draft and focuses its composer; false when none is mounted. */
export function setComposerDraft(threadKey: string, text: string): boolean {
  const handle = handles.get(threadKey);
  if (!handle) return false;
  handle.setDraft(text);
  handle.focus();
  return true;
}
