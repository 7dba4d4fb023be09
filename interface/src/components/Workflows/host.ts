// What the workflow views need of the application: the stored lists, the runner and the
// projects. The application sets it once its conversation shell exists.
import { useSyncExternalStore } from "react";
import type { WorkflowRunSettings } from "../../features/workflows/model";
import type { WorkflowBook } from "../../features/workflows/store";

export interface WorkflowProjectInfo {
  id: string;
  name: string;
  path: string;
}

export interface WorkflowsHost {
  book: WorkflowBook;
  projects(): WorkflowProjectInfo[];
  /** Starts a manual run; answers the refusal sentence, or null once it began. */
  run(workflowId: string, values: ReadonlyMap<string, string>, projectId: string, userPrompt?: string): Promise<string | null>;
  stop(workflowId: string): Promise<string | null>;
  running(workflowId: string): boolean;
  openThread(threadId: string): void;
  /** The current settings as run settings (for "Use current settings" and imports). */
  currentRun(): WorkflowRunSettings;
  /** Runs a quick project action in the open thread's terminal. */
  runAction?(command: string): Promise<string | null>;
  uuid(): string;
  now(): number;
}

let host: WorkflowsHost | null = null;
const listeners = new Set<() => void>();

export function setWorkflowsHost(next: WorkflowsHost | null): void {
  host = next;
  for (const listener of listeners) listener();
}

export const workflowsHost = (): WorkflowsHost | null => host;

function subscribeHost(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The host alone: re-renders when it is set or cleared, not when its lists change. */
export function useWorkflowsHost(): WorkflowsHost | null {
  return useSyncExternalStore(subscribeHost, () => host);
}

/**
 * One of the book's lists, re-rendering only when that list changes (each keeps its identity until
 * it is saved), so a run's progress redraws only the views that show runs.
 */
export function useBookList<T>(current: WorkflowsHost | null, read: (book: WorkflowBook) => T, none: T): T {
  return useSyncExternalStore(current ? current.book.subscribe : subscribeHost, current ? () => read(current.book) : () => none);
}

/** The host and the version of its lists, re-rendering on every change. */
export function useWorkflows(): { host: WorkflowsHost | null; version: number } {
  const current = useSyncExternalStore(subscribeHost, () => host);
  const version = useSyncExternalStore(current ? current.book.subscribe : subscribeHost, current ? current.book.version : () => 0);
  return { host: current, version };
}
