// Local stdio MCP servers written to Tavrin Zedi's own Codex configuration through the app
// server's configuration methods.
export type Rpc = (method: string, params: unknown) => Promise<unknown>;

/** Every character outside letters, digits, "_" and "-" becomes "-". */
export const cleanMcpName = (name: string): string => name.trim().replace(/[^A-Za-z0-9_-]/g, "-");

/** The command line split at white space into the command and its arguments. */
export function splitMcpCommand(line: string): { command: string; args: string[] } | null {
  const parts = line.trim().split(/\s+/).filter((part) => part !== "");
  if (parts.length === 0) return null;
  return { command: parts[0], args: parts.slice(1) };
}

export const MCP_CONNECTED = "Connected. Open Thread tools → Tools to inspect it.";

export async function addMcpServer(rpc: Rpc, name: string, commandLine: string): Promise<string> {
  const cleaned = cleanMcpName(name);
  const split = splitMcpCommand(commandLine);
  if (cleaned === "") throw new Error("Name the MCP server.");
  if (!split) throw new Error("Enter the command that starts the MCP server.");
  await rpc("config/value/write", { keyPath: `mcp_servers.${cleaned}`, value: { command: split.command, args: split.args }, mergeStrategy: "upsert" });
  await rpc("config/mcpServer/reload", {});
  return MCP_CONNECTED;
}

export const removeMcpQuestion = (name: string) => `Remove the MCP server “${name}” from Tavrin Zedi’s configuration?`;

/** Writes null in its place, or deletes the key where the server does not take that; then reloads. */
export async function removeMcpServer(rpc: Rpc, name: string): Promise<string> {
  const keyPath = `mcp_servers.${cleanMcpName(name)}`;
  try {
    await rpc("config/value/write", { keyPath, value: null, mergeStrategy: "replace" });
  } catch {
    await rpc("config/value/delete", { keyPath });
  }
  await rpc("config/mcpServer/reload", {});
  return `Removed ${name}.`;
}
