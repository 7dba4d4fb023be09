// Tools & MCP: the language tools shared by all projects, local stdio MCP servers in Tavrin Zedi's Codex configuration, and the way to
// the live tool controls of the thread tools.
import { useState } from "react";
import { call } from "../../../bridge/commands";
import { errorText } from "../../../bridge/errors";
import { addMcpServer, removeMcpQuestion, removeMcpServer, type Rpc } from "../../../features/settings/mcp";
import { useSettingsWindow } from "../context";
import { Row, Section, Status } from "../parts";
import { LanguageToolsSection } from "./LanguageToolsSection";

const codexRpc: Rpc = (method, params) => call("codex_rpc", { method, params });
export const THREAD_TOOLS_UNAVAILABLE = "Thread tools are not available in this version yet.";

export function ToolsPane({ rpc = codexRpc }: { rpc?: Rpc }) {
  const { confirm, host, close } = useSettingsWindow();
  const [name, setName] = useState("");
  const [commandLine, setCommandLine] = useState("");
  const [removal, setRemoval] = useState("");
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<{ tone: "success" | "error"; text: string } | null>(null);
  const project = host.activeProject();

  async function run(work: () => Promise<string>) {
    setBusy(true);
    setStatus(null);
    try {
      setStatus({ tone: "success", text: await work() });
    } catch (error) {
      setStatus({ tone: "error", text: errorText(error) });
    } finally {
      setBusy(false);
    }
  }

  async function remove() {
    const target = removal.trim();
    if (target === "" || !(await confirm({ message: removeMcpQuestion(target), confirm: "Remove", danger: true }))) return;
    await run(async () => {
      const text = await removeMcpServer(rpc, target);
      setRemoval("");
      return text;
    });
  }

  return (
    <div className="settings-pane tools-pane">
      <LanguageToolsSection />
      <Section title="MCP servers" description="Add a local stdio MCP server. Its command is written to Tavrin Zedi’s isolated Codex configuration.">
        <form
          className="mcp-form"
          onSubmit={(event) => {
            event.preventDefault();
            void run(async () => {
              const text = await addMcpServer(rpc, name, commandLine);
              setName("");
              setCommandLine("");
              return text;
            });
          }}
        >
          <input className="settings-input" aria-label="Server name" placeholder="Name" value={name} onChange={(event) => setName(event.target.value)} />
          <input className="settings-input wide" aria-label="Server command" placeholder="Command, e.g. npx -y @scope/server" value={commandLine} onChange={(event) => setCommandLine(event.target.value)} />
          <button type="submit" className="settings-button primary" disabled={busy || name.trim() === "" || commandLine.trim() === ""}>Add server</button>
        </form>
        <div className="settings-inline">
          <input className="settings-input" aria-label="Server to remove" placeholder="Server name" value={removal} onChange={(event) => setRemoval(event.target.value)} />
          <button type="button" className="settings-button danger" disabled={busy || removal.trim() === ""} onClick={() => void remove()}>Remove server</button>
        </div>
        {status ? <Status tone={status.tone}>{status.text}</Status> : null}
      </Section>
      <Section title="Live tools">
        <Row
          title="Live tool controls"
          description={project ? "Inspect skills, finish MCP sign-in, connect configured servers, and run project actions in the active workspace." : "Open a project first to inspect its live skills, MCP servers, and project actions."}
          control={
            <button
              type="button"
              className="settings-button"
              disabled={!project || !host.openThreadTools}
              title={host.openThreadTools ? undefined : THREAD_TOOLS_UNAVAILABLE}
              onClick={() => {
                const open = host.openThreadTools;
                if (!open) return;
                close();
                open();
              }}
            >
              Open Thread tools
            </button>
          }
        >
          {host.openThreadTools ? null : <p className="settings-note">{THREAD_TOOLS_UNAVAILABLE}</p>}
        </Row>
      </Section>
    </div>
  );
}
