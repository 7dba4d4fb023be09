import { describe, expect, it, vi } from "vitest";
import { addMcpServer, cleanMcpName, MCP_CONNECTED, removeMcpServer, splitMcpCommand } from "./mcp";

it.each([
  ["files", "files"],
  ["my server.v2", "my-server-v2"],
  ["a/b:c", "a-b-c"],
  ["dash-and_under", "dash-and_under"],
  ["über", "-ber"],
])("cleans the name %j to %j", (name, expected) => expect(cleanMcpName(name)).toBe(expected));

it("splits the command line at white space", () => {
  expect(splitMcpCommand("  npx   -y\t@scope/server  --port 3 ")).toEqual({ command: "npx", args: ["-y", "@scope/server", "--port", "3"] });
  expect(splitMcpCommand("   ")).toBeNull();
});

describe("the app server calls", () => {
  it("adds with an upsert, then reloads", async () => {
    const rpc = vi.fn(async () => ({}));
    expect(await addMcpServer(rpc, "my files", "node server.js --root /tmp")).toBe(MCP_CONNECTED);
    expect(rpc.mock.calls).toEqual([
      ["config/value/write", { keyPath: "mcp_servers.my-files", value: { command: "node", args: ["server.js", "--root", "/tmp"] }, mergeStrategy: "upsert" }],
      ["config/mcpServer/reload", {}],
    ]);
  });

  it("removes by writing null, falling back to a delete when the write is refused", async () => {
    const rpc = vi.fn(async (method: string, _params?: unknown) => {
      if (method === "config/value/write") throw "unsupported";
      return {};
    });
    expect(await removeMcpServer(rpc, "files")).toBe("Removed files.");
    expect(rpc.mock.calls.map(([method]) => method)).toEqual(["config/value/write", "config/value/delete", "config/mcpServer/reload"]);
    expect(rpc.mock.calls[1][1]).toEqual({ keyPath: "mcp_servers.files" });
  });

  it("does not call the server without a command", async () => {
    const rpc = vi.fn(async () => ({}));
    await expect(addMcpServer(rpc, "x", "  ")).rejects.toThrow();
    expect(rpc).not.toHaveBeenCalled();
  });
});
