// The Git tab's read-only commands run through the project's command runner: in the sandbox of
// the thread on screen, which may also write its worktree's Git folder.
import type { GitRunner } from "../../features/git/inspect";
import { codexExec } from "../../features/terminal/instances";
import { runOnce } from "../../features/terminal/runner";
import type { DockContext } from "./registry";
import { additionalRoots } from "./terminalTab";

let shown: DockContext | null = null;

/** The runner acting for `context`, the tab on screen (the last one seen when none is given). */
export function gitRunnerFor(context: DockContext | null): GitRunner {
  if (context) shown = context;
  return runner;
}

const runner: GitRunner = (command, cwd) =>
  runOnce(codexExec, { command, cwd, permission: shown?.permission ?? "read-only", additionalRoots: shown ? additionalRoots(shown) : [] });
