// The builders and the history reads against the real `codex app-server` of the test peers: the
// app server must take every parameter the page sends without refusing or ignoring any of them.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CodexRpcClient, threadResumeParams, threadStartParams, turnInput, turnStartParams, type CodexThreadSettings } from "./client";
import { readFirstPage, readWholeThread } from "./history";

const CODEX = resolve(__dirname, "../../../../tests/peers/node_modules/.bin/codex");

interface Message {
  id?: number;
  method?: string;
  params?: Record<string, unknown>;
  result?: unknown;
  error?: { message: string };
}

class AppServer {
  readonly notes: Message[] = [];
  #child: ChildProcessWithoutNullStreams;
  #pending = new Map<number, (message: Message) => void>();
  #next = 0;
  #buffer = "";
  #exited: Promise<void>;

  constructor(home: string) {
    this.#child = spawn(CODEX, ["app-server"], { env: { ...process.env, CODEX_HOME: home }, stdio: ["pipe", "pipe", "pipe"] });
    this.#exited = new Promise((done) => this.#child.on("exit", () => done()));
    this.#child.on("error", (error) => {
      for (const waiting of this.#pending.values()) waiting({ error: { message: `codex did not start: ${error.message}` } });
    });
    this.#child.stderr.resume();
    this.#child.stdout.setEncoding("utf8");
    this.#child.stdout.on("data", (chunk: string) => {
      this.#buffer += chunk;
      for (let end = this.#buffer.indexOf("\n"); end >= 0; end = this.#buffer.indexOf("\n")) {
        const line = this.#buffer.slice(0, end).trim();
        this.#buffer = this.#buffer.slice(end + 1);
        if (line === "") continue;
        const message = JSON.parse(line) as Message;
        const waiting = message.id === undefined ? undefined : this.#pending.get(message.id);
        if (waiting && message.method === undefined) {
          this.#pending.delete(message.id as number);
          waiting(message);
        } else {
          this.notes.push(message);
        }
      }
    });
  }

  request(method: string, params: unknown): Promise<Message> {
    const id = this.#next++;
    this.#child.stdin.write(JSON.stringify({ id, method, params }) + "\n");
    return new Promise((answer) => this.#pending.set(id, answer));
  }

  async start(): Promise<void> {
    const answer = await this.request("initialize", { clientInfo: { name: "tavrin-zedi-tests", version: "1" }, capabilities: { experimentalApi: true } });
    if (answer.error) throw new Error(answer.error.message);
    this.#child.stdin.write(JSON.stringify({ method: "initialized" }) + "\n");
  }

  /** The page's client on this server, rejecting with the server's sentence as the core does. */
  client(): CodexRpcClient {
    return new CodexRpcClient({
      invoke: async (_command, args) => {
        const { method, params } = args as { method: string; params: unknown };
        const answer = await this.request(method, params);
        if (answer.error) throw answer.error.message;
        return answer.result;
      },
    });
  }

  /** Resolves when the turn's "turn/completed" arrived. */
  async completed(turnId: string): Promise<void> {
    const done = () => this.notes.some((note) => note.method === "turn/completed" && (note.params?.turn as { id?: string } | undefined)?.id === turnId);
    while (!done()) await new Promise((wait) => setTimeout(wait, 25));
  }

  warnings(): string[] {
    return this.notes
      .filter((note) => note.method === "configWarning" || note.method === "warning")
      .map((note) => String(note.params?.summary ?? note.params?.message ?? ""));
  }

  async stop(): Promise<void> {
    this.#child.kill();
    await this.#exited;
  }
}

const lmStudio: CodexThreadSettings = {
  provider: "lmstudio",
  model: "qwen-test",
  permission: "ask",
  systemPrompt: "Be brief.",
  reasoningEffort: "medium",
  ultra: false,
  autoCompactTokens: 200_000,
  subagentsEnabled: false,
  subagentEngine: "tavrin",
  subagentMax: 2,
  nativeSubagentMax: 6,
  // Without its key variable the turn fails at once, after the server took its parameters.
  lmStudioBaseUrl: "http://127.0.0.1:9/",
  modelContextWindow: 32_768,
  customAgents: [{ id: "a1", name: "Zedi Reviewer!", description: "Reviews diffs", instructions: "Review the diff.", model: "qwen-test", reasoningEffort: "low" }],
};

const settle = () => new Promise((done) => setTimeout(done, 300));

describe("against the real codex app server", () => {
  let home: string;
  let cwd: string;
  let server: AppServer;

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), "tavrin-codex-home-"));
    cwd = mkdtempSync(join(tmpdir(), "tavrin-codex-project-"));
    server = new AppServer(home);
    await server.start();
  }, 30_000);

  afterAll(async () => {
    await server?.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(cwd, { recursive: true, force: true });
  });

  it("starts, runs, pages and resumes an LM Studio thread with the built parameters", async () => {
    const client = server.client();
    const started = await client.call<{ thread: { id: string; modelProvider: string; model: string } }>(
      "thread/start",
      threadStartParams(cwd, lmStudio, { interactive: true, perTurnSystemPrompt: true, developerInstructions: "App blocks." }),
    );
    expect(started.thread).toMatchObject({ modelProvider: "lmstudio_brenvolt", model: "qwen-test" });
    const threadId = started.thread.id;

    for (const permission of ["ask", "read-only", "full"]) {
      const input = turnInput("hello", [{ path: join(cwd, "shot.png"), kind: "image" }, { path: join(cwd, "notes.md"), kind: "file" }]);
      const params = turnStartParams(threadId, cwd, input, { ...lmStudio, permission, mode: "plan" }, { systemPrompt: "Be brief.", developerInstructions: "Turn blocks." });
      const turn = await client.call<{ turn: { id: string } }>("turn/start", params);
      expect(turn.turn.id).not.toBe("");
      await server.completed(turn.turn.id);
    }

    const page = await readFirstPage(client, threadId);
    expect(page.paginated).toBe(true);
    expect(page.turns).toHaveLength(3);
    // Full items: the user's message keeps its text and its image.
    expect(page.turns[0].items[0]).toMatchObject({
      type: "userMessage",
      content: [{ type: "text", text: `hello\n\nAttached context:\n@${join(cwd, "notes.md")}` }, { type: "localImage", path: join(cwd, "shot.png") }],
    });
    const whole = await readWholeThread(client, threadId);
    expect(whole?.turns.map((turn) => turn.id)).toEqual(page.turns.map((turn) => turn.id));

    const resumed = await client.call<{ thread: { id: string } }>(
      "thread/resume",
      threadResumeParams(threadId, cwd, lmStudio, { excludeTurns: true, perTurnSystemPrompt: true, refreshRuntimeConfig: true }),
    );
    expect(resumed.thread.id).toBe(threadId);
    await settle();
    // The delegation key the app keeps in its own configuration is the only setting this release ignores.
    const ignored = server.warnings().filter((text) => /unrecognized configuration|malformed|duplicate/i.test(text));
    expect(ignored.every((text) => /`multi_agent_mode` is ignored/.test(text) && !/malformed|duplicate/.test(text))).toBe(true);
  }, 60_000);

  it("starts an OpenAI thread with native sub-agents", async () => {
    const native: CodexThreadSettings = {
      ...lmStudio,
      provider: "openai",
      model: "gpt-test",
      subagentsEnabled: true,
      subagentEngine: "native",
      nativeSubagentOptions: { codex: { model: "gpt-test-mini", reasoningEffort: "low" } },
    };
    const started = await server.client().call<{ thread: { modelProvider: string } }>("thread/start", threadStartParams(cwd, native, { interactive: true }));
    expect(started.thread.modelProvider).toBe("openai");
    await settle();
    expect(server.warnings().filter((text) => /malformed|duplicate/i.test(text))).toEqual([]);
  }, 30_000);

  it("tells a thread it does not know and an unknown method apart", async () => {
    const client = server.client();
    expect(await readWholeThread(client, "01a27fea-0000-7000-8000-000000000000")).toBeNull();
    await expect(client.call("thread/turns/lists", { threadId: "x" })).rejects.toThrow(/unknown variant `thread\/turns\/lists`, expected one of/);
  }, 30_000);
});
