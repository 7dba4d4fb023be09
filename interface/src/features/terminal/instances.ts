// The page's terminal sessions and checks over the Codex app server, the core's login shell
// and the settings of the moment.
import { call, invoke, reportInterfaceError } from "../../bridge";
import { getAppSettings } from "../settings/store";
import { ProjectChecks, type CheckTarget } from "./checks";
import { ProjectDiscoveries } from "./discovery";
import { FALLBACK_SHELL, type ExecCall, type LoginShell } from "./runner";
import { TerminalSessions } from "./sessions";

let shell: LoginShell = FALLBACK_SHELL;
let shellAsked: Promise<LoginShell> | null = null;

/** Asks the core for the login shell once; until it answers /bin/sh stands in. */
export function loadLoginShell(): Promise<LoginShell> {
  shellAsked ??= call("login_shell", {}).then((answer) => {
    if (answer && typeof answer.path === "string" && answer.path.startsWith("/") && typeof answer.name === "string") shell = { path: answer.path, name: answer.name };
    return shell;
  }, () => shell);
  return shellAsked;
}

export const loginShell = (): LoginShell => shell;

export const codexExec: ExecCall = (method, params) => call("codex_rpc", { method, params });

let sessions: TerminalSessions | null = null;
let checks: ProjectChecks | null = null;

export function pageTerminal(): TerminalSessions {
  void loadLoginShell();
  sessions ??= new TerminalSessions({
    call: codexExec,
    takeOutput: (processId) => call("codex_command_output_take", { processId }),
    uuid: () => crypto.randomUUID(),
    settings: () => {
      const settings = getAppSettings();
      return { scrollback: settings.terminalScrollback, timeoutMinutes: settings.terminalTimeoutMinutes };
    },
    shell: loginShell,
    reportError: (message) => reportInterfaceError(message),
  });
  return sessions;
}

/** The page's checks; `blocked` and `busy` come from the shell that knows the runtime and the folder locks. */
export function pageChecks(context: { blocked(target: CheckTarget): string | null; busy(cwd: string): boolean }): ProjectChecks {
  void loadLoginShell();
  checks ??= new ProjectChecks({
    call: codexExec,
    gitInfo: (cwd) => invoke("workspace_git_info", { cwd }),
    uuid: () => crypto.randomUUID(),
    now: Date.now,
    shell: loginShell,
    blocked: (target) => context.blocked(target),
    busy: (cwd) => context.busy(cwd),
    setTimer: (run, ms) => window.setTimeout(run, ms),
    clearTimer: (handle) => window.clearTimeout(handle as number),
  });
  return checks;
}

let discoveries: ProjectDiscoveries | null = null;

/** The page's run and check discoveries. */
export function pageDiscoveries(): ProjectDiscoveries {
  discoveries ??= new ProjectDiscoveries({
    start: (options) => call("run_discovery_start", { options }),
    cancel: (requestId) => call("run_discovery_cancel", { requestId }),
    uuid: () => crypto.randomUUID(),
  });
  return discoveries;
}
