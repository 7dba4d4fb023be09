// Automatic publishing, per project: the binding approved when it was turned on, each branch's
// observed, pending and published commits, and the loop that publishes one pending branch at a
// time on a 15-second tick and at the earliest retry time. Stored under "zelk.gitAutoPublish".
import { errorText } from "../../bridge/errors";
import { normalizeWorkspacePath } from "../chat/threadRecords";
import type { Permission } from "./actions";

export const AUTO_PUBLISH_KEY = "zelk.gitAutoPublish";
export const TICK_MS = 15_000;

export const PUBLISHING_CHECKED_OUT = "Publishing checked-out branches…";
export const PUBLISH_IDLE = "Committed changes publish automatically.";
export const PUBLISH_OFF = "Automatic publishing is off.";
export const PUBLISH_RESUMING = "Resuming interrupted automatic publishing…";
export const PUBLISH_RETRYING = "Retrying automatic publishing…";
export const BINDING_CHANGED = "The repository or publishing remote changed. Turn automatic publishing off and on again after reviewing it.";
export const upstreamChanged = (branch: string) => `The upstream mapping for ${branch} changed. Turn automatic publishing off and on again after reviewing it.`;
export const WAIT_WORKSPACE_OPERATION = "Waiting for the current workspace operation to finish.";
export const WAIT_OTHER_GIT = "Waiting for another Git operation to finish.";
export const publishingBranch = (branch: string) => `Publishing ${branch}…`;
export const publishedBranch = (branch: string) => `Published ${branch}.`;
export const GITHUB_UNAVAILABLE = "GitHub is unavailable. Trying again soon.";
export const NEEDS_ATTENTION = "Automatic publishing needs attention.";
export const PUBLISH_READ_ONLY = "Switch this thread to Ask or Full access before changing automatic publishing.";

export type PublishStatus = "idle" | "publishing" | "waiting" | "paused";

export interface PublishBinding {
  repository: string;
  remote: string;
  remoteUrl: string;
  commonDir: string;
}

export interface PublishBranch {
  observedOid: string;
  remoteBranch: string;
  publishedOid: string | null;
  pendingOid: string | null;
  paused: boolean;
}

export interface ProjectPublishing {
  enabled: boolean;
  binding: PublishBinding | null;
  status: PublishStatus;
  message: string;
  updatedAt: number;
  retryAt: number | null;
  branches: Record<string, PublishBranch>;
}

const REFUSED_KEYS = new Set(["__proto__", "prototype", "constructor"]);
const OID = /^(?:[0-9a-fA-F]{40}|[0-9a-fA-F]{64})$/;

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
const nonEmpty = (value: unknown): value is string => typeof value === "string" && value !== "";
const oidOrNull = (value: unknown): string | null | undefined => (value === null || value === undefined ? null : typeof value === "string" && OID.test(value) ? value : undefined);

function readBinding(value: unknown): PublishBinding | null {
  if (!isRecord(value)) return null;
  const { repository, remote, remoteUrl, commonDir } = value;
  return nonEmpty(repository) && nonEmpty(remote) && nonEmpty(remoteUrl) && nonEmpty(commonDir) ? { repository, remote, remoteUrl, commonDir } : null;
}

function readBranch(value: unknown): PublishBranch | null {
  if (!isRecord(value) || typeof value.observedOid !== "string" || !OID.test(value.observedOid) || !nonEmpty(value.remoteBranch)) return null;
  const publishedOid = oidOrNull(value.publishedOid);
  const pendingOid = oidOrNull(value.pendingOid);
  if (publishedOid === undefined || pendingOid === undefined) return null;
  return { observedOid: value.observedOid, remoteBranch: value.remoteBranch, publishedOid, pendingOid, paused: value.paused === true };
}

/** The stored configurations; a record with any invalid branch is dropped, and one read back as publishing resumes. */
export function readPublishing(value: unknown): Map<string, ProjectPublishing> {
  const projects = new Map<string, ProjectPublishing>();
  if (!isRecord(value)) return projects;
  for (const [id, stored] of Object.entries(value)) {
    if (REFUSED_KEYS.has(id) || !isRecord(stored)) continue;
    const branches: Record<string, PublishBranch> = {};
    let valid = isRecord(stored.branches);
    for (const [name, branch] of Object.entries(isRecord(stored.branches) ? stored.branches : {})) {
      const read = REFUSED_KEYS.has(name) ? null : readBranch(branch);
      if (!read) valid = false;
      else branches[name] = read;
    }
    if (!valid) continue;
    const statuses: PublishStatus[] = ["idle", "publishing", "waiting", "paused"];
    let status = statuses.includes(stored.status as PublishStatus) ? (stored.status as PublishStatus) : "idle";
    let message = typeof stored.message === "string" ? stored.message : "";
    if (status === "publishing") {
      const pending = Object.values(branches).some((branch) => branch.pendingOid !== null);
      status = pending ? "waiting" : "idle";
      message = pending ? PUBLISH_RESUMING : PUBLISH_IDLE;
    }
    projects.set(id, {
      enabled: stored.enabled === true,
      binding: readBinding(stored.binding),
      status,
      message,
      updatedAt: typeof stored.updatedAt === "number" ? stored.updatedAt : 0,
      retryAt: typeof stored.retryAt === "number" ? stored.retryAt : null,
      branches,
    });
  }
  return projects;
}

/** The wait before the n-th consecutive retry: 5 s doubling, at most 60 s. */
export function retryDelay(attempt: number): number {
  return Math.min(60_000, 5_000 * 2 ** Math.min(Math.max(attempt, 1) - 1, 4));
}

interface SnapshotBranch {
  name: string;
  headOid: string;
  remoteBranch: string;
  checkedOut: boolean;
}

function readSnapshot(value: unknown): { binding: PublishBinding; branches: SnapshotBranch[] } {
  if (!isRecord(value)) throw new Error(NEEDS_ATTENTION);
  const binding = readBinding(value.binding);
  if (!binding || !Array.isArray(value.branches)) throw new Error(NEEDS_ATTENTION);
  const branches = value.branches.filter(isRecord).map((branch) => ({
    name: String(branch.name), headOid: String(branch.headOid), remoteBranch: String(branch.remoteBranch), checkedOut: branch.checkedOut === true,
  }));
  return { binding, branches };
}

const sameBinding = (a: PublishBinding, b: PublishBinding) =>
  a.repository === b.repository && a.remote === b.remote && a.remoteUrl === b.remoteUrl && a.commonDir === b.commonDir;

/** The core's sentences that say the approved binding no longer holds. */
const BINDING_SENTENCES = [
  "The repository publication binding changed since automatic publishing was enabled.",
  "The configured Git remote changed since automatic publishing was enabled.",
  "This project now points to a different Git repository.",
];

export interface PublishArgs {
  cwd: string;
  binding: PublishBinding;
  branch: string;
  headOid: string;
  remoteBranch: string;
  lastPublishedOid: string | null;
  expectedRemoteOid: string | null;
}

export interface AutoPublishDeps {
  snapshot(cwd: string): Promise<unknown>;
  publish(args: PublishArgs): Promise<unknown>;
  load(): unknown;
  save(value: Record<string, ProjectPublishing>): void;
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** Whether a workspace operation of the page runs. */
  workspaceBusy(): boolean;
  /** Whether the page's Git lock of the folder is held. */
  lockHeld(folder: string): boolean;
}

/** The page's automatic publishing; projects are keyed by their folder. */
export class AutoPublisher {
  #deps: AutoPublishDeps;
  #projects: Map<string, ProjectPublishing>;
  #folders = new Map<string, string>();
  #retries = new Map<string, number>();
  #generations = new Map<string, number>();
  #listeners = new Set<() => void>();
  #pass: Promise<void> | null = null;
  #again = false;
  #timer: unknown = null;

  constructor(deps: AutoPublishDeps) {
    this.#deps = deps;
    this.#projects = readPublishing(deps.load());
    for (const id of this.#projects.keys()) this.#folders.set(id, id);
    this.#schedule();
  }

  static key(folder: string): string {
    return normalizeWorkspacePath(folder);
  }

  view = (folder: string): ProjectPublishing | null => this.#projects.get(AutoPublisher.key(folder)) ?? null;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #update(id: string, patch: Partial<ProjectPublishing>): void {
    const before = this.#projects.get(id);
    if (!before) return;
    this.#projects.set(id, { ...before, ...patch, updatedAt: this.#deps.now() });
    this.#deps.save(Object.fromEntries(this.#projects));
    for (const listener of [...this.#listeners]) listener();
  }

  #generation(id: string): number {
    return this.#generations.get(id) ?? 0;
  }

  #bump(id: string): number {
    const next = this.#generation(id) + 1;
    this.#generations.set(id, next);
    return next;
  }

  /** Turns publishing on for the project in `folder`; answers the refusal or error, or null. */
  async enable(folder: string, permission: Permission): Promise<string | null> {
    if (permission === "read-only") return PUBLISH_READ_ONLY;
    const id = AutoPublisher.key(folder);
    const generation = this.#bump(id);
    this.#folders.set(id, folder);
    let taken: ReturnType<typeof readSnapshot>;
    try {
      taken = readSnapshot(await this.#deps.snapshot(folder));
    } catch (error) {
      return this.#generation(id) === generation ? errorText(error).replace(/^PAUSED: /, "") : null;
    }
    if (this.#generation(id) !== generation) return null;
    const branches: Record<string, PublishBranch> = {};
    for (const branch of taken.branches) {
      branches[branch.name] = {
        observedOid: branch.headOid, remoteBranch: branch.remoteBranch, publishedOid: null,
        pendingOid: branch.checkedOut ? branch.headOid : null, paused: false,
      };
    }
    const pending = Object.values(branches).some((branch) => branch.pendingOid !== null);
    this.#retries.delete(id);
    this.#projects.set(id, {
      enabled: true, binding: taken.binding, status: pending ? "waiting" : "idle", message: pending ? PUBLISHING_CHECKED_OUT : PUBLISH_IDLE,
      updatedAt: this.#deps.now(), retryAt: null, branches,
    });
    this.#update(id, {});
    this.refresh();
    return null;
  }

  disable(folder: string, permission: Permission): string | null {
    if (permission === "read-only") return PUBLISH_READ_ONLY;
    const id = AutoPublisher.key(folder);
    this.#bump(id);
    this.#retries.delete(id);
    this.#update(id, { enabled: false, status: "idle", message: PUBLISH_OFF, retryAt: null });
    this.#schedule();
    return null;
  }

  /** Resumes a paused project. */
  retry(folder: string, permission: Permission): string | null {
    if (permission === "read-only") return PUBLISH_READ_ONLY;
    const id = AutoPublisher.key(folder);
    const project = this.#projects.get(id);
    if (!project?.enabled) return null;
    this.#bump(id);
    this.#retries.delete(id);
    const branches = Object.fromEntries(Object.entries(project.branches).map(([name, branch]) => [name, { ...branch, paused: false }]));
    this.#update(id, { status: "waiting", message: PUBLISH_RETRYING, retryAt: null, branches });
    this.refresh();
    return null;
  }

  /** A removed project stops publishing and forgets its record. */
  projectRemoved(folder: string): void {
    const id = AutoPublisher.key(folder);
    this.#bump(id);
    this.#retries.delete(id);
    if (this.#projects.delete(id)) {
      this.#deps.save(Object.fromEntries(this.#projects));
      for (const listener of [...this.#listeners]) listener();
    }
    this.#schedule();
  }

  /** Asks for a pass now; one asked for during a pass runs after it. */
  refresh(): Promise<void> {
    if (this.#pass) {
      this.#again = true;
      return this.#pass;
    }
    const pass = (async () => {
      // The pass starts after this call has recorded it: a pass with nothing to await would
      // otherwise end, and clear its record, before being recorded.
      await Promise.resolve();
      try {
        do {
          this.#again = false;
          for (const id of [...this.#projects.keys()]) await this.#project(id);
        } while (this.#again);
      } finally {
        this.#pass = null;
        this.#schedule();
      }
    })();
    this.#pass = pass;
    return pass;
  }

  #schedule(): void {
    if (this.#timer !== null) this.#deps.clearTimeout(this.#timer);
    this.#timer = null;
    const enabled = [...this.#projects.values()].filter((project) => project.enabled && project.status !== "paused");
    if (enabled.length === 0) return;
    const now = this.#deps.now();
    let next = now + TICK_MS;
    for (const project of enabled) if (project.retryAt !== null && project.retryAt < next) next = project.retryAt;
    this.#timer = this.#deps.setTimeout(() => {
      this.#timer = null;
      void this.refresh();
    }, Math.max(0, next - now));
  }

  #pause(id: string, message: string, branch?: string): void {
    const project = this.#projects.get(id);
    if (!project) return;
    const branches = branch && project.branches[branch] ? { ...project.branches, [branch]: { ...project.branches[branch], paused: true } } : project.branches;
    this.#update(id, { status: "paused", message, retryAt: null, branches });
  }

  async #project(id: string): Promise<void> {
    const start = this.#projects.get(id);
    const folder = this.#folders.get(id) ?? id;
    if (!start?.enabled || start.status === "paused" || !start.binding) return;
    if (start.retryAt !== null && start.retryAt > this.#deps.now()) return;
    const generation = this.#generation(id);
    const late = () => this.#generation(id) !== generation;

    let taken: ReturnType<typeof readSnapshot>;
    try {
      taken = readSnapshot(await this.#deps.snapshot(folder));
    } catch (error) {
      if (!late()) this.#failed(id, error);
      return;
    }
    if (late()) return;
    if (!sameBinding(taken.binding, start.binding)) return this.#pause(id, BINDING_CHANGED);
    const branches = { ...this.#projects.get(id)!.branches };
    for (const branch of taken.branches) {
      const known = branches[branch.name];
      if (known && known.remoteBranch !== branch.remoteBranch) return this.#pause(id, upstreamChanged(branch.name), branch.name);
      if (!known) {
        branches[branch.name] = { observedOid: branch.headOid, remoteBranch: branch.remoteBranch, publishedOid: null, pendingOid: branch.headOid, paused: false };
      } else if (branch.headOid !== (known.pendingOid ?? known.observedOid)) {
        branches[branch.name] = { ...known, pendingOid: branch.headOid, paused: false };
      }
    }
    this.#update(id, { branches });

    for (;;) {
      const project = this.#projects.get(id)!;
      const next = Object.entries(project.branches).find(([, branch]) => branch.pendingOid !== null && !branch.paused);
      if (!next) {
        if (project.status !== "idle") this.#update(id, { status: "idle", message: PUBLISH_IDLE, retryAt: null });
        return;
      }
      const [name, branch] = next;
      if (this.#deps.workspaceBusy()) return this.#update(id, { status: "waiting", message: WAIT_WORKSPACE_OPERATION });
      if (this.#deps.lockHeld(folder)) return this.#update(id, { status: "waiting", message: WAIT_OTHER_GIT });
      this.#update(id, { status: "publishing", message: publishingBranch(name) });
      const pending = branch.pendingOid!;
      let answer: unknown;
      try {
        answer = await this.#deps.publish({
          cwd: folder, binding: project.binding!, branch: name, headOid: pending, remoteBranch: branch.remoteBranch,
          lastPublishedOid: branch.publishedOid ?? (branch.observedOid !== pending ? branch.observedOid : null),
          expectedRemoteOid: branch.publishedOid,
        });
      } catch (error) {
        if (!late()) this.#failed(id, error, name);
        return;
      }
      if (late()) return;
      const published = isRecord(answer) && typeof answer.publishedOid === "string" ? answer.publishedOid : pending;
      this.#retries.delete(id);
      const now = this.#projects.get(id)!;
      const current = now.branches[name];
      this.#update(id, {
        status: "idle", message: publishedBranch(name), retryAt: null,
        branches: { ...now.branches, [name]: { ...current, observedOid: pending, publishedOid: published, pendingOid: current.pendingOid === pending ? null : current.pendingOid, paused: false } },
      });
    }
  }

  #failed(id: string, error: unknown, branch?: string): void {
    const text = typeof error === "string" ? error : errorText(error);
    if (text.startsWith("RETRY:")) {
      const attempt = (this.#retries.get(id) ?? 0) + 1;
      this.#retries.set(id, attempt);
      const message = text.slice("RETRY:".length).trim() || GITHUB_UNAVAILABLE;
      this.#update(id, { status: "waiting", message, retryAt: this.#deps.now() + retryDelay(attempt) });
      return;
    }
    const sentence = text.replace(/^PAUSED: /, "").trim();
    if (BINDING_SENTENCES.includes(sentence)) return this.#pause(id, BINDING_CHANGED, branch);
    this.#pause(id, sentence || NEEDS_ATTENTION, branch);
  }
}
