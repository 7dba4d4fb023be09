// The Tools tab: the enabled agent workflows with Run and Stop, and the project's quick actions,
// which run in the Terminal tab through the one-shot command runner.
import { useState } from "react";
import { auditAppend } from "../../bridge/commands";
import { codexExec, loadLoginShell, pageTerminal } from "../../features/terminal/instances";
import { failureText, runOnce, shellWrapped } from "../../features/terminal/runner";
import { runStateText, type Workflow } from "../../features/workflows/model";
import { useWorkflows, type WorkflowsHost } from "../Workflows/host";
import { useShownProgress } from "../Workflows/shownProgress";
import { dockStore } from "./dock";
import { registerDockTab, type TabContext } from "./registry";

const READ_ONLY = "Read only: commands run without permission to write in this project. Switch the thread to Ask or Full access first.";
const steps = (n: number) => `${n} step${n === 1 ? "" : "s"}`;

/** Runs a quick action in the terminal of the thread's folder: "$ <command>", its output and "[exit <code>]". */
export async function runProjectAction(context: TabContext, action: { id: string; command: string }): Promise<void> {
  const sessions = pageTerminal();
  const shell = await loadLoginShell();
  dockStore.open("terminal");
  sessions.append(`$ ${action.command}`, context.cwd, true);
  try {
    const result = await runOnce(codexExec, { command: shellWrapped(shell, action.command), cwd: context.cwd, permission: context.permission });
    const output = `${result.stdout}${result.stderr}`;
    if (output !== "") sessions.append(output, context.cwd, true);
    sessions.append(`[exit ${result.exitCode ?? "?"}]`, context.cwd, true);
    void auditAppend("action.completed", { actionId: action.id, command: action.command, exitVazi: result.exitCode }).catch(() => undefined);
  } catch (error) {
    sessions.append(failureText(error), context.cwd, true);
  }
}

function WorkflowRow({ workflow, host, context }: { workflow: Workflow; host: WorkflowsHost; context: TabContext }) {
  const run = host.book.runs().find((item) => item.workflowId === workflow.id);
  const running = host.running(workflow.id);
  const [error, setError] = useState<string | null>(null);
  const project = host.projects().find((item) => item.id === workflow.projectId) ?? host.projects().find((item) => item.path === context.projectPath);
  // The step progress is drawn only while the tab is seen.
  const detail = useShownProgress<HTMLSpanElement>(
    `${steps(workflow.steps.length)} · ${running && run ? `step ${Math.max(1, run.currentStep)} of ${run.stepCount}` : run ? runStateText(run) : "ready"}`,
    running && run !== undefined,
  );
  return (
    <li className="tools-row">
      <div className="tools-row-text">
        <span className="tools-row-name">{workflow.name}</span>
        <span ref={detail.ref} className="tools-row-detail">{detail.text}</span>
        {error ? <span className="tools-row-error" role="alert">{error}</span> : null}
      </div>
      {running ? (
        <button type="button" className="toolbar-button" onClick={() => void host.stop(workflow.id).then(setError)}>Stop workflow</button>
      ) : (
        <button type="button" className="toolbar-button" disabled={!project} title={`Run ${workflow.name}`} onClick={() => project && void host.run(workflow.id, new Map(), project.id).then(setError)}>Run</button>
      )}
      {run?.threadId ? <button type="button" className="toolbar-button" onClick={() => host.openThread(run.threadId!)}>Open</button> : null}
    </li>
  );
}

function ToolsTab({ context }: { context: TabContext }) {
  const { host } = useWorkflows();
  if (!host) return null;
  const workflows = host.book.workflows().filter((workflow) => workflow.enabled);
  const actions = host.book.actions();
  const readOnly = context.permission === "read-only";
  return (
    <div className="tools-tab">
      <section className="tools-section" aria-label="Agent workflows">
        <h3>Agent workflows</h3>
        {workflows.length === 0 ? <p className="tools-empty">Add agent workflows in Settings.</p> : (
          <ul className="tools-list">{workflows.map((workflow) => <WorkflowRow key={workflow.id} workflow={workflow} host={host} context={context} />)}</ul>
        )}
      </section>
      <section className="tools-section" aria-label="Project actions">
        <h3>Project actions</h3>
        {actions.length === 0 ? <p className="tools-empty">Add reusable actions in Settings.</p> : (
          <ul className="tools-list">
            {actions.map((action) => (
              <li key={action.id} className="tools-row">
                <div className="tools-row-text">
                  <span className="tools-row-name">{action.name}</span>
                  <code className="tools-row-detail">{action.command}</code>
                </div>
                <button
                  type="button" className="toolbar-button" disabled={readOnly} title={readOnly ? READ_ONLY : `Run ${action.name} in ${context.projectName}`}
                  aria-label={`Run ${action.name} in ${context.projectName}`} onClick={() => void runProjectAction(context, action)}
                >
                  Run
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}

registerDockTab({
  id: "tools",
  subtitle: (context) => context.projectName,
  render: (context) => <ToolsTab context={context} />,
});
