// The Git tab's mutations: the guards every one passes (permission, running workspace
// operations, working agents, the folder's Git lock), their re-check before the command runs,
// and commit, stage and unstage (all or one path) and branch switch or creation.
import { inRunOrder } from "../../base/direction";
import { humanizeError } from "../../bridge/errors";
import type { GitLocks, WorkspaceOperations } from "./operations";
import { GitInspector, commandText, type GitRunner, type InspectAction } from "./inspect";
import { REVERTED_ALL, readRevertPreview, revertAllQuestion, revertQuestion, type RevertCommands } from "./revert";
import { readCommit, readOutput, readSnapshot } from "./types";
import type { GitWorkspaceState } from "./workspaceState";

export type Permission = "read-only" | "ask" | "full";

export const READ_ONLY_GIT = "Switch this thread from Read only to Ask or Full access before changing Git or contacting GitHub.";
export const WAIT_WORKSPACE = "Wait for the current workspace operation to finish.";
export const WAIT_AGENTS = "Wait for agents in this folder to finish before changing Git.";
export const WAIT_GIT = "Wait for the current Git operation to finish.";
export const NO_REPOSITORY = "Initialize Git for this project before changing it.";
export const ISOLATED_BRANCH = "This isolated thread keeps its own branch. Use a shared project thread to create or switch branches.";
export const NEEDS_NAMED_BRANCH = "Create an initial commit and use a named branch first.";
export const EMPTY_MESSAGE = "Update project files";

export const belowRoot = (root: string) =>
  `Open the repository root (${inRunOrder(root)}) as your project before changing Git. This selected folder is inside that repository.`;

export interface GitCommands {
  stage(args: { cwd: string; path: string | null; unstage: boolean; expectedHeadOid: string | null; expectedBranch: string | null }): Promise<unknown>;
  commit(args: { cwd: string; message: string; stagedOnly: boolean; expectedHeadOid: string | null; expectedBranch: string | null }): Promise<unknown>;
  branch(args: { cwd: string; name: string; create: boolean; expectedHeadOid: string; expectedBranch: string }): Promise<unknown>;
}

export interface ActionDeps {
  commands: GitCommands;
  state: GitWorkspaceState;
  operations: WorkspaceOperations;
  locks: GitLocks;
  /** The open thread's permission. */
  permission(): Permission;
  /** Whether an agent works in one of the folders. */
  agentsWorking(folders: readonly string[]): boolean;
  /** A short note for the page (a toast). */
  toast?(text: string): void;
  /** After every operation: the page reloads what depends on the checkout. */
  changed?(): void;
  /** The two reverts' commands, and the question they ask (the page's confirmation box by default). */
  revert?: RevertCommands;
  confirm?(question: string): boolean;
  /** Runs the read-only commands ("status", "diff", the count after a push) in the thread's sandbox. */
  runner?: GitRunner;
}

/** What the Git tab's output area and commit note show, per folder. */
export interface GitOutput {
  output: string;
  success: string;
  successRevision: number;
}

export type CommitKind = "commit" | "commitStaged";

export { commandText } from "./inspect";

const NO_OUTPUT: GitOutput = { output: "", success: "", successRevision: 0 };

const firstLine = (message: string) => message.split(/\r?\n/, 1)[0];

export class GitActions {
  #deps: ActionDeps;
  #outputs = new Map<string, GitOutput>();
  #listeners = new Set<() => void>();
  #inspector: GitInspector;

  constructor(deps: ActionDeps) {
    this.#deps = deps;
    this.#inspector = new GitInspector({
      runner: (command, cwd) => (deps.runner ? deps.runner(command, cwd) : Promise.reject(new Error("Commands cannot run in this window."))),
      output: (cwd) => this.output(cwd).output,
      setOutput: (cwd, output) => this.#setOutput(cwd, { output }),
      succeeded: () => this.#deps.changed?.(),
    });
  }

  /** "status" or "diff" of the watched folder: allowed in every permission, without the guards or the lock. */
  async inspect(action: InspectAction): Promise<void> {
    const target = this.#deps.state.target();
    if (target) await this.#inspector.run(action, target.cwd);
  }

  /** After a push shown as `shown`: appends what remains uncommitted (not awaited by the push). */
  afterPush(cwd: string, shown: string): Promise<void> {
    return this.#inspector.afterPush(cwd, shown);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  output = (cwd: string): GitOutput => this.#outputs.get(cwd) ?? NO_OUTPUT;

  /** Runs another module's mutation (fetch, pull, push) under the same guards and lock. */
  guarded(before: (() => string | null) | null, body: (cwd: string, recheck: () => boolean) => Promise<void>): Promise<boolean> {
    return this.#run(before, body);
  }

  setOutput(cwd: string, patch: Partial<GitOutput>): void {
    this.#setOutput(cwd, patch);
  }

  /** After a commit: the output, the note and its toast, as a plain commit shows them. */
  committed(cwd: string, kind: CommitKind | "commitPush" | "commitStagedPush", message: string, answer: { stdout: string; stderr: string }): string {
    const stagedOnly = kind === "commitStaged" || kind === "commitStagedPush";
    const staging = stagedOnly ? "Using the existing staged changes." : commandText("git add --all");
    const output = `${staging}\n\n${commandText(`git commit -m ${message}`, answer.stdout + answer.stderr)}`;
    const success = `“${firstLine(message)}” was saved to this repository.`;
    this.#setOutput(cwd, { output: inRunOrder(output), success: inRunOrder(success), successRevision: this.output(cwd).successRevision + 1 });
    this.#deps.state.setOperation({ notice: inRunOrder(success) });
    return output;
  }

  #setOutput(cwd: string, patch: Partial<GitOutput>): void {
    this.#outputs.set(cwd, { ...this.output(cwd), ...patch });
    for (const listener of [...this.#listeners]) listener();
  }

  /** Why a mutation cannot start now, or null; the order is the guards'. */
  #guards(cwd: string, projectPath: string): string | null {
    if (this.#deps.permission() === "read-only") return READ_ONLY_GIT;
    if (this.#deps.operations.busy()) return WAIT_WORKSPACE;
    if (this.#deps.agentsWorking([cwd, projectPath])) return WAIT_AGENTS;
    return null;
  }

  /**
   * Runs one mutation under the guards: the lock of the folder and of the project folder, the
   * workspace marked busy, the guards checked again before the command, and a refresh after.
   */
  async #run(before: (() => string | null) | null, body: (cwd: string, recheck: () => boolean) => Promise<void>): Promise<boolean> {
    const { state, operations, locks } = this.#deps;
    const target = state.target();
    if (!target) return false;
    const { cwd, projectPath } = target;
    const refuse = (sentence: string) => {
      state.setOperation({ error: sentence, notice: "" });
      return false;
    };
    const refusal = this.#guards(cwd, projectPath) ?? before?.() ?? null;
    if (refusal) return refuse(refusal);
    const release = locks.take([cwd, projectPath]);
    if (!release) return refuse(WAIT_GIT);
    const releaseOwn = state.holdLock(cwd);
    const end = operations.begin("git");
    const generation = state.generation();
    const shownRevision = state.view().readRevision;
    state.invalidate(cwd);
    state.setOperation({ busy: true, error: "", notice: "" });
    let ran = false;
    try {
      // The busy state is drawn before the command starts; the guards are asked again then.
      await Promise.resolve();
      const recheck = (): boolean => {
        if (state.generation() !== generation) return false;
        const again = this.#deps.permission() === "read-only" ? READ_ONLY_GIT : this.#deps.agentsWorking([cwd, projectPath]) ? WAIT_AGENTS : null;
        if (again) state.setOperation({ error: again });
        return again === null;
      };
      if (!recheck()) return false;
      await body(cwd, recheck);
      ran = true;
    } catch (error) {
      if (state.generation() === generation) {
        const sentence = inRunOrder(humanizeError(error));
        state.setOperation({ error: sentence });
        this.#setOutput(cwd, { output: sentence });
      }
    } finally {
      state.invalidate(cwd);
      releaseOwn();
      release();
      end();
      this.#deps.changed?.();
      // The tab stays busy until it shows the folder as the operation left it (unless the
      // operation's own answer brought the new snapshot): the snapshot read before still offers
      // the old HEAD, and a commit made from it would be refused.
      const refreshed = state.refresh();
      if (state.view().readRevision === shownRevision) await refreshed;
      if (state.generation() === generation) state.setOperation({ busy: false });
    }
    return ran;
  }

  #expected() {
    const snapshot = this.#deps.state.view().snapshot;
    return { expectedHeadOid: snapshot?.headOid ?? null, expectedBranch: snapshot?.branch ?? null };
  }

  /** Commits every change ("commit") or the staged ones ("commitStaged"); answers whether it was saved. */
  commit(kind: CommitKind, text: string): Promise<boolean> {
    const message = text.trim() || EMPTY_MESSAGE;
    const stagedOnly = kind === "commitStaged";
    return this.#run(null, async (cwd) => {
      const answer = readCommit(await this.#deps.commands.commit({ cwd, message, stagedOnly, ...this.#expected() }));
      this.committed(cwd, kind, message, answer);
      this.#deps.toast?.("Changes committed locally");
    });
  }

  /** Stages ("stage") or unstages ("unstage") every change. */
  stageAll(unstage: boolean): Promise<boolean> {
    return this.#run(null, async (cwd) => {
      const answer = readOutput(await this.#deps.commands.stage({ cwd, path: null, unstage, ...this.#expected() }));
      const head = unstage ? "Unstaged all changes; working files were kept." : "Staged all changes.";
      this.#setOutput(cwd, { output: inRunOrder(`${head}\n${answer.stdout}${answer.stderr}`.replace(/\s+$/, "")) });
    });
  }

  /** Stages or unstages one path of the repository. */
  stagePath(path: string, unstage: boolean): Promise<boolean> {
    const belowRootRefusal = () => {
      const snapshot = this.#deps.state.view().snapshot;
      return snapshot && !snapshot.isRoot ? belowRoot(snapshot.rootPath) : null;
    };
    return this.#run(belowRootRefusal, async (cwd) => {
      const answer = readOutput(await this.#deps.commands.stage({ cwd, path, unstage, ...this.#expected() }));
      const head = `${unstage ? "Unstaged" : "Staged"} ${path}`;
      this.#setOutput(cwd, { output: inRunOrder(`${head}\n${answer.stdout}${answer.stderr}`.replace(/\s+$/, "")) });
    });
  }

  #belowRootRefusal = (): string | null => {
    const snapshot = this.#deps.state.view().snapshot;
    return snapshot && !snapshot.isRoot ? belowRoot(snapshot.rootPath) : null;
  };

  #confirm(question: string): boolean {
    return (this.#deps.confirm ?? ((text: string) => window.confirm(text)))(question);
  }

  /** Discards one path's changes after the user confirms the preview's lists. */
  revertPath(path: string): Promise<boolean> {
    const commands = this.#deps.revert;
    return this.#run(this.#belowRootRefusal, async (cwd, recheck) => {
      if (!commands) return;
      const preview = readRevertPreview(await commands.revertPreview({ cwd, path }));
      if (!this.#confirm(revertQuestion(preview))) return;
      if (!recheck()) return;
      const answer = readOutput(await commands.revert({ cwd, path, expectedToken: preview.token }));
      this.#setOutput(cwd, { output: inRunOrder(`Reverted ${path}\n${answer.stdout}${answer.stderr}`.replace(/\s+$/, "")) });
    });
  }

  /** Restores every committed file and unstages everything after the user confirms the counts. */
  revertAll(): Promise<boolean> {
    const commands = this.#deps.revert;
    return this.#run(null, async (cwd, recheck) => {
      if (!commands) return;
      const preview = readRevertPreview(await commands.revertAllPreview({ cwd }));
      if (!this.#confirm(revertAllQuestion(preview))) return;
      if (!recheck()) return;
      const answer = readOutput(await commands.revertAll({ cwd, expectedToken: preview.token }));
      this.#setOutput(cwd, { output: inRunOrder(`${REVERTED_ALL}\n${answer.stdout}${answer.stderr}`.replace(/\s+$/, "")) });
    });
  }

  /** Switches to a local branch, or creates one at the current commit. */
  branch(name: string, create: boolean): Promise<boolean> {
    const { state } = this.#deps;
    const preconditions = () => {
      if (state.target()?.isolated) return ISOLATED_BRANCH;
      const snapshot = state.view().snapshot;
      return snapshot?.headOid && snapshot.branch ? null : NEEDS_NAMED_BRANCH;
    };
    return this.#run(preconditions, async (cwd) => {
      const snapshot = state.view().snapshot;
      const answer = readSnapshot(await this.#deps.commands.branch({
        cwd, name: name.trim(), create, expectedHeadOid: snapshot?.headOid ?? "", expectedBranch: snapshot?.branch ?? "",
      }));
      state.accept(answer, true);
      const branch = inRunOrder(answer.branch ?? name.trim());
      state.setOperation({ notice: `${create ? "Created" : "Switched to"} local branch ${branch}. All shared threads now use it.`, branchNotice: "" });
    });
  }
}
