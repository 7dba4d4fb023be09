import { describe, expect, it, vi } from "vitest";
import { ageLabel, BECAME_BUSY, CHECKS_NEED_RUNTIME, CHECKS_WAIT_ARCHIVE, CHECKS_WAIT_WORKSPACE, checkKey, checkOutput, checksBlocked, elapsedLabel, NO_EXIT_CODE, ProjectChecks, type CheckHooks, type CheckTarget } from "./checks";
import { ControlStripper, stripControls } from "./controls";
import { findLinks, openableLink } from "./links";
import { execParams, runOnce, sandboxPolicy, type ExecCall } from "./runner";
import { TerminalSessions, type TerminalHooks } from "./sessions";

const ESC = "\u001b";
const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
const utf8 = (text: string) => [...new TextEncoder().encode(text)];
const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

describe("control-sequence removal", () => {
  it.each([
    ["plain text stays", "héllo\tworld\r\n", "héllo\tworld\r\n"],
    ["a colour sequence", `${ESC}[1;31mred${ESC}[0m`, "red"],
    ["an operating-system command ended by BEL", `${ESC}]0;title\u0007after`, "after"],
    ["an operating-system command ended by ST", `${ESC}]8;;http://x${ESC}\\link${ESC}]8;;${ESC}\\`, "link"],
    ["the 8-bit control-sequence introducer", "a\u009b2Jb", "ab"],
    ["an 8-bit string ended by 156", "a\u009dtitle\u009cb", "ab"],
    ["device control string", `a${ESC}Pdata${ESC}\\b`, "ab"],
    ["CAN abandons a sequence", `${ESC}[12\u0018x`, "x"],
    ["SUB abandons a string", `${ESC}]title\u001ax`, "x"],
    ["intermediates continue the escape", `${ESC}(Bx`, "x"],
    ["a two-character escape", `${ESC}7x${ESC}8`, "x"],
    ["other controls are dropped", "a\u0000\u0007\u0008\u007fb\u0085c", "abc"],
    ["BEL does not end a device control string", `${ESC}Pa\u0007b${ESC}\\c`, "c"],
  ])("%s", (_name, input, expected) => {
    expect(stripControls(input)).toBe(expected);
  });

  it("keeps its state across pieces", () => {
    const stripper = new ControlStripper();
    expect(stripper.feed(`ok${ESC}`) + stripper.feed("[3") + stripper.feed("1mred")).toBe("okred");
  });
});

describe("link finder", () => {
  const urls = (text: string) => findLinks(text).map((link) => link.url);
  it.each([
    ["a plain address", "open https://example.com/a?b=1 now", ["https://example.com/a?b=1"]],
    ["inside parentheses", "(see http://localhost:5173/x)", ["http://localhost:5173/x"]],
    ["a matching bracket in the path", "https://en.wikipedia.org/wiki/Foo_(bar)", ["https://en.wikipedia.org/wiki/Foo_(bar)"]],
    ["trailing punctuation", "go to https://example.com/a.", ["https://example.com/a"]],
    ["full-width brackets and stops", "（https://example.com/路）。", ["https://example.com/%E8%B7%AF"]],
    ["a bare loopback address gets http", "Local: localhost:3000/", ["http://localhost:3000/"]],
    ["a bare IPv4 loopback", "on 127.0.0.1:8080", ["http://127.0.0.1:8080/"]],
    ["a bare IPv6 loopback", "on [::1]:8080/x", ["http://[::1]:8080/x"]],
    ["credentials are refused", "http://user:pw@localhost:5173/x", []],
    ["port 0 is refused", "http://localhost:0/", []],
    ["a port over 65535 is refused", "http://localhost:65536/", []],
    ["an odd host is refused", "http://exa_mple.com/", []],
    ["a scheme glued to a word is skipped", "xhttp://example.com", []],
    ["a bare host after a slash is part of something else", "file:///localhost:80", []],
    ["other schemes never open", "ftp://example.com javascript:alert(1)", []],
    ["ends at quotes and box drawing", `"https://a.example/x"│`, ["https://a.example/x"]],
    ["two links", "http://a.test http://b.test/", ["http://a.test/", "http://b.test/"]],
  ])("%s", (_name, text, expected) => {
    expect(urls(text)).toEqual(expected);
  });

  it("gives the offsets of the link in the line", () => {
    expect(findLinks("(see http://localhost:5173/x)")[0]).toMatchObject({ start: 5, end: 28 });
  });

  it("accepts only well-formed http and https addresses", () => {
    expect(openableLink("https://[::1]:99/")).toBe("https://[::1]:99/");
    expect(openableLink("https://[zz]/")).toBeNull();
    expect(openableLink("http://ex ample.com")).toBeNull();
  });
});

describe("one-shot runner", () => {
  it("unsets the application's keys and sends the sandbox of the permission", async () => {
    const call = vi.fn<ExecCall>(async () => ({ exitCode: 3, stdout: "out", stderr: "err" }));
    const result = await runOnce(call, { command: ["git", "diff"], cwd: "/p", permission: "ask", additionalRoots: ["/g"] });
    expect(result).toEqual({ exitCode: 3, stdout: "out", stderr: "err" });
    expect(call).toHaveBeenCalledWith("command/exec", {
      command: ["git", "diff"], cwd: "/p", timeoutMs: 120000,
      sandboxPolicy: { type: "workspaceWrite", writableRoots: ["/p", "/g"], networkAccess: true, excludeTmpdirEnvVar: false, excludeSlashTmp: false },
      env: { OPENROUTER_API_KEY: null, LMSTUDIO_API_KEY: null },
    });
    expect(sandboxPolicy("full", "/p")).toEqual({ type: "dangerFullAccess" });
    expect(sandboxPolicy("read-only", "/p")).toEqual({ type: "readOnly", networkAccess: false });
    // A caller's env never brings the keys back.
    expect(execParams({ env: { OPENROUTER_API_KEY: "k" } }).env).toEqual({ OPENROUTER_API_KEY: null, LMSTUDIO_API_KEY: null });
  });
});

function terminalHarness(settings = { scrollback: 100_000 as unknown, timeoutMinutes: 5 }, more: Partial<TerminalHooks> = {}) {
  const pending: { params: Record<string, unknown>; resolve: (answer: unknown) => void; reject: (error: Error) => void }[] = [];
  const calls: [string, Record<string, unknown>][] = [];
  let next = 0;
  const reportError = vi.fn();
  const hooks: TerminalHooks = {
    call: (method, params) => {
      calls.push([method, params]);
      if (method !== "command/exec") return Promise.resolve({});
      return new Promise((resolve, reject) => pending.push({ params, resolve, reject }));
    },
    uuid: () => `p${++next}`,
    settings: () => settings,
    shell: () => ({ path: "/bin/bash", name: "bash" }),
    reportError,
    ...more,
  };
  return { sessions: new TerminalSessions(hooks), pending, calls, reportError, settings };
}

describe("terminal sessions", () => {
  it("reads after a cursor across chunks, and its controls' state moves only with runs, not output", async () => {
    const { sessions, pending } = terminalHarness();
    const idle = sessions.controlsState("/p");
    const done = sessions.run("seq 1 9", [], "/p", null, "full");
    const running = sessions.controlsState("/p");
    expect(running).not.toBe(idle);
    let cursor = sessions.read("/p", null).cursor;
    const big = "x".repeat(20_000);
    sessions.delta("p1", b64(utf8(`${big}|`)));
    const read = sessions.read("/p", cursor);
    expect(read.text).toBe(`${big}|`);
    cursor = read.cursor;
    sessions.delta("p1", b64(utf8("tail")));
    expect(sessions.read("/p", cursor).text).toBe("tail");
    expect(sessions.controlsState("/p")).toBe(running);
    pending[0].resolve({ exitCode: 0, stdout: "", stderr: "" });
    await done;
    expect(sessions.controlsState("/p")).not.toBe(running);
  });

  it("runs a line through the login shell and writes its output and exit", async () => {
    const { sessions, pending } = terminalHarness();
    const done = sessions.run("  printf hi  ", [], "/p", null, "full");
    expect(sessions.isRunning("/p")).toBe(true);
    expect(pending[0].params).toMatchObject({
      command: ["/bin/bash", "-lc", "printf hi"], processId: "p1", tty: true, streamStdoutStderr: true, streamStdin: true,
      size: { cols: 100, rows: 30 }, disableOutputCap: true, cwd: "/p", timeoutMs: 300000, env: { OPENROUTER_API_KEY: null, LMSTUDIO_API_KEY: null },
    });
    sessions.delta("p1", b64(utf8("hi")));
    pending[0].resolve({ exitCode: 0, stdout: "", stderr: "" });
    await done;
    expect(sessions.tail("/p", 100)).toBe("$ printf hi\nhi\n[exit 0]\n");
    expect(sessions.isRunning("/p")).toBe(false);
  });

  it("keeps a character split across two deltas whole, and drops unknown processes", async () => {
    const { sessions, pending } = terminalHarness();
    void sessions.run("x", [], "/p", null, "full");
    const bytes = utf8("é");
    sessions.delta("p1", b64([bytes[0]]));
    sessions.delta("p1", b64([bytes[1]]));
    sessions.delta("stranger", b64(utf8("nope")));
    expect(sessions.tail("/p", 10)).toBe("$ x\né");
    expect(sessions.owns("stranger")).toBe(false);
    pending[0].resolve({ exitCode: 0 });
  });

  it("takes output the core holds one take at a time, in order, and what is left before the exit line", async () => {
    // The core's side: bytes waiting per process, handed over when a take is answered.
    const waiting = new Map<string, number[]>();
    const hold = (processId: string, bytes: number[]) => waiting.set(processId, [...(waiting.get(processId) ?? []), ...bytes]);
    const takes: { processId: string; answer(): void }[] = [];
    const { sessions, pending } = terminalHarness(undefined, {
      takeOutput: (processId) => new Promise<ArrayBuffer>((resolve) => takes.push({
        processId,
        answer: () => {
          const bytes = waiting.get(processId) ?? [];
          waiting.delete(processId);
          resolve(new Uint8Array(bytes).buffer);
        },
      })),
    });
    const done = sessions.run("seq", [], "/p", null, "full");
    const accent = utf8("é");
    hold("p1", [...utf8("h"), accent[0]]);
    sessions.held("p1");
    sessions.held("stranger");
    expect(takes.map((take) => take.processId)).toEqual(["p1"]);
    // News while a take is on its way asks for one more after it, not a second take beside it.
    sessions.held("p1");
    expect(takes).toHaveLength(1);
    takes[0].answer();
    await flush();
    expect(sessions.tail("/p", 20)).toBe("$ seq\nh");
    expect(takes).toHaveLength(2);
    hold("p1", [accent[1], ...utf8("llo"), 0xff, ...utf8("\nlast")]);
    takes[1].answer();
    await flush();
    // The character split between takes stays whole; a broken byte shows as U+FFFD.
    expect(sessions.tail("/p", 20)).toBe("$ seq\nhéllo\ufffd\nlast");
    expect(takes).toHaveLength(2);
    hold("p1", utf8(" more"));
    pending[0].resolve({ exitCode: 0, stdout: "", stderr: "" });
    await flush();
    expect(sessions.isRunning("/p")).toBe(true);
    expect(takes).toHaveLength(3);
    takes[2].answer();
    await done;
    expect(sessions.tail("/p", 40)).toBe("$ seq\nhéllo\ufffd\nlast more\n[exit 0]\n");
  });

  it("after the answer, takes once more only when the take on its way began before it", async () => {
    const waiting: number[] = [];
    const takes: (() => void)[] = [];
    const { sessions, pending } = terminalHarness(undefined, {
      takeOutput: () => new Promise<ArrayBuffer>((resolve) => takes.push(() => resolve(new Uint8Array(waiting.splice(0)).buffer))),
    });
    // A take on its way when the answer comes may have left output behind: one more follows it.
    const first = sessions.run("seq", [], "/p", null, "full");
    waiting.push(...utf8("a"));
    sessions.held("p1");
    waiting.push(...utf8("b"));
    pending[0].resolve({ exitCode: 0 });
    await flush();
    expect(takes).toHaveLength(1);
    takes[0]();
    await flush();
    expect(takes).toHaveLength(2);
    takes[1]();
    await first;
    expect(sessions.tail("/p", 20)).toBe("$ seq\nab\n[exit 0]\n");
    // News that comes with the answer starts a take after it, which brings the rest: no second take.
    const second = sessions.run("seq", [], "/p", null, "full");
    pending[1].resolve({ exitCode: 0 });
    await Promise.resolve();
    waiting.push(...utf8("c"));
    sessions.held("p2");
    await flush();
    expect(takes).toHaveLength(3);
    takes[2]();
    await second;
    expect(takes).toHaveLength(3);
    expect(sessions.tail("/p", 40)).toBe("$ seq\nab\n[exit 0]\n$ seq\nc\n[exit 0]\n");
  });

  it("refuses an empty line or a scope already running; timeout 0 disables the limit", async () => {
    const { sessions, pending, settings } = terminalHarness();
    settings.timeoutMinutes = 0;
    expect(await sessions.run("   ", [], "/p", null, "full")).toBe(false);
    void sessions.run("sleep 60", [], "/p", null, "full");
    expect(await sessions.run("ls", [], "/p", null, "full")).toBe(false);
    expect(pending).toHaveLength(1);
    expect(pending[0].params.disableTimeout).toBe(true);
    expect("timeoutMs" in pending[0].params).toBe(false);
    pending[0].resolve({ exitCode: 0 });
  });

  it("sends keys typed while a write is on its way after it, together and in order", async () => {
    const { sessions, pending, calls } = terminalHarness();
    const done = sessions.run("read -r name", [], "/p", null, "ask");
    sessions.write("/p", "A");
    sessions.write("/p", "d");
    sessions.write("/p", "a\r");
    const written = () => calls.filter(([method]) => method === "command/exec/write").map(([, params]) => atob(String(params.deltaBase64)));
    expect(written()).toEqual(["A"]);
    await vi.waitFor(() => expect(written()).toEqual(["A", "da\r"]));
    pending[0].resolve({ exitCode: 0 });
    await done;
  });

  it("writes keystrokes as UTF-8 Base64 and a failure into the terminal", async () => {
    const { sessions, pending, calls } = terminalHarness();
    const done = sessions.run("read x", [], "/p", null, "ask");
    sessions.write("/p", "é\r");
    expect(calls.at(-1)).toEqual(["command/exec/write", { processId: "p1", deltaBase64: b64(utf8("é\r")) }]);
    pending[0].reject(new Error("sandbox refused"));
    await done;
    expect(sessions.tail("/p", 100)).toBe("$ read x\nsandbox refused\n");
  });

  it("trims output to the scrollback and the snapshot to 20,000 cleaned characters", async () => {
    const { sessions, pending } = terminalHarness({ scrollback: 50_000, timeoutMinutes: 5 });
    void sessions.run("seq", [], "/p", null, "full");
    sessions.delta("p1", b64(utf8(`${ESC}[31m${"a".repeat(60_000)}`)));
    const snapshot = sessions.snapshot("/p", 50_000);
    expect(snapshot.text).toHaveLength(20_000);
    expect(snapshot).toMatchObject({ available: true, running: true, command: "seq", truncated: true, retainedCharacters: 50_000, lifetime: "app-session" });
    expect(sessions.tail("/p", 1_000_000)).toHaveLength(50_000);
    expect(sessions.snapshot("/p", 0).text).toHaveLength(1);
    pending[0].resolve({ exitCode: 0 });
  });

  it("makes the agents' copy when it is read, carrying a sequence split across two reads, and marks output lost unread", () => {
    const { sessions } = terminalHarness({ scrollback: 1_000, timeoutMinutes: 5 });
    sessions.append(`plain ${ESC}[3`, "/p", false);
    expect(sessions.snapshot("/p").text).toBe("plain ");
    sessions.append(`1mred${ESC}[0m!`, "/p", false);
    expect(sessions.snapshot("/p")).toMatchObject({ text: "plain red!", truncated: false, retainedCharacters: 10 });
    // Past the scrollback before anyone read it: the copy restarts at what is retained.
    sessions.append(`${"z".repeat(2_000)}${ESC}]0;title\u0007end`, "/p", false);
    const after = sessions.snapshot("/p");
    expect(after.text.endsWith("zzend")).toBe(true);
    expect(after.text).not.toContain("title");
    expect(after.truncated).toBe(true);
  });

  it("never keeps half a surrogate pair when trimming", () => {
    const { sessions } = terminalHarness({ scrollback: 2, timeoutMinutes: 5 });
    sessions.append("a😀b", "/p", false);
    expect(sessions.tail("/p", 10)).toBe("b");
  });

  it("reads from a cursor, and a clear starts a new generation", () => {
    const { sessions } = terminalHarness();
    sessions.append("one", "/p", true);
    const first = sessions.read("/p", null);
    expect(first.text).toBe("one\n");
    sessions.append("two", "/p", true);
    const second = sessions.read("/p", first.cursor);
    expect(second).toMatchObject({ text: "two\n", reset: false });
    sessions.clear("/p");
    sessions.append("three", "/p", false);
    expect(sessions.read("/p", second.cursor)).toMatchObject({ text: "three", reset: true });
  });

  it("keeps at most six idle sessions besides the one in use and the current one", () => {
    const { sessions } = terminalHarness();
    sessions.setCurrent("/current");
    sessions.append("c", "/current", false);
    for (let i = 1; i <= 8; i++) sessions.append(`s${i}`, `/s${i}`, false);
    const kept = ["/current", ...Array.from({ length: 8 }, (_, i) => `/s${i + 1}`)].filter((scope) => !sessions.isEmpty(scope));
    expect(kept).toEqual(["/current", "/s4", "/s5", "/s6", "/s7", "/s8"]);
  });

  it("stops through terminate and reports a failed stop as an error", async () => {
    const { sessions, pending, calls, reportError } = terminalHarness();
    void sessions.run("sleep 60", [], "/p", null, "full");
    await sessions.stop("/p");
    expect(calls.at(-1)).toEqual(["command/exec/terminate", { processId: "p1" }]);
    pending[0].resolve({ exitCode: 143 });
    await flush();
    expect(sessions.tail("/p", 100)).toContain("[exit 143]");
    expect(reportError).not.toHaveBeenCalled();
  });
});

function checkHarness(patch: Partial<CheckHooks> = {}) {
  const pending: { params: Record<string, unknown>; resolve: (answer: unknown) => void }[] = [];
  const calls: [string, Record<string, unknown>][] = [];
  let clock = 1_000;
  const hooks: CheckHooks = {
    call: (method, params) => {
      calls.push([method, params]);
      if (method !== "command/exec") return Promise.resolve({});
      return new Promise((resolve) => pending.push({ params, resolve }));
    },
    gitInfo: async () => ({ head: "abc123" }),
    uuid: () => "check-1",
    now: () => (clock += 500),
    shell: () => ({ path: "/bin/bash", name: "bash" }),
    blocked: () => null,
    busy: () => false,
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    ...patch,
  };
  return { checks: new ProjectChecks(hooks), pending, calls };
}

const target: CheckTarget = { projectId: "proj", threadId: "t1", cwd: "/p", command: "npm test", updatedAt: 5, permission: "ask" };
const key = checkKey(target) as string;

describe("checks", () => {
  it.each([
    ["exit 0 passes", { exitCode: 0, stdout: "ok" }, { status: "passed", exitVazi: 0, output: "stdout:\nok" }],
    ["exit 1 fails", { exitCode: 1, stdout: "", stderr: "bad" }, { status: "failed", exitVazi: 1, output: "stderr:\nbad" }],
    ["no exit code is an error", { stdout: "x" }, { status: "error", exitVazi: null, error: NO_EXIT_CODE }],
  ])("%s", async (_name, answer, expected) => {
    const { checks, pending } = checkHarness();
    const done = checks.start(target);
    await flush();
    expect(pending[0].params).toMatchObject({
      command: ["/bin/bash", "-lc", "npm test"], processId: "check-1", cwd: "/p", tty: false, streamStdoutStderr: false,
      timeoutMs: 300000, outputBytesCap: 65536, env: { OPENROUTER_API_KEY: null, LMSTUDIO_API_KEY: null },
    });
    pending[0].resolve(answer);
    await done;
    expect(checks.latest(key)).toMatchObject({ head: "abc123", command: "npm test", cwd: "/p", ...expected });
    expect(checks.running(key)).toBeNull();
  });

  it("joins both streams and keeps the last 12,000 characters", () => {
    expect(checkOutput("a", "b")).toEqual({ output: "stdout:\na\n\nstderr:\nb", outputTruncated: false });
    const long = checkOutput("x".repeat(12_500) + "END", "");
    expect(long.output).toHaveLength(12_000);
    expect(long.output.endsWith("END")).toBe(true);
    expect(long.outputTruncated).toBe(true);
    expect(checkOutput("é".repeat(32_768), "").outputTruncated).toBe(true); // 65,536 bytes reached the cap
  });

  it("a stop during the HEAD probe cancels without sending any command", async () => {
    const { checks, calls } = checkHarness({ gitInfo: () => new Promise(() => undefined) });
    const done = checks.start(target);
    await flush();
    await checks.stop(key);
    await done;
    expect(checks.latest(key)?.status).toBe("cancelled");
    expect(calls.filter(([method]) => method.startsWith("command/exec"))).toEqual([]);
  });

  it("a stop after launch terminates once and the run ends cancelled", async () => {
    const { checks, pending, calls } = checkHarness();
    const done = checks.start(target);
    await flush();
    const first = checks.stop(key);
    const second = checks.stop(key);
    await Promise.all([first, second]);
    pending[0].resolve({ exitCode: 143 });
    await done;
    expect(calls.filter(([method]) => method === "command/exec/terminate")).toHaveLength(1);
    expect(checks.latest(key)?.status).toBe("cancelled");
  });

  it("refuses a second check in the same folder, and errors when the folder became busy", async () => {
    let busy = false;
    const { checks, pending } = checkHarness({ busy: () => busy });
    const first = checks.start(target);
    expect(await checks.start({ ...target, threadId: "t2" })).toBe("Checks are already running in this folder.");
    await flush();
    pending[0].resolve({ exitCode: 0 });
    await first;
    busy = true;
    await checks.start(target);
    expect(checks.latest(key)).toMatchObject({ status: "error", error: BECAME_BUSY });
  });

  it("a failed or slow HEAD probe still runs with head null", async () => {
    vi.useFakeTimers();
    try {
      const { checks, pending } = checkHarness({ gitInfo: () => new Promise(() => undefined) });
      const done = checks.start(target);
      await vi.advanceTimersByTimeAsync(3_000);
      pending[0].resolve({ exitCode: 0 });
      await done;
      expect(checks.latest(key)).toMatchObject({ status: "passed", head: null });
    } finally {
      vi.useRealTimers();
    }
  });

  it("labels elapsed time and age", () => {
    expect([elapsedLabel(5_400), elapsedLabel(65_000), ageLabel(10_000), ageLabel(120_000), ageLabel(3 * 3_600_000), ageLabel(49 * 3_600_000)])
      .toEqual(["5s", "1m 05s", "just now", "2m ago", "3h ago", "2d ago"]);
    expect(checkKey({ ...target, threadId: "" })).toBeNull();
  });
});

describe("when checks may start", () => {
  it.each([
    [{ runtimeAvailable: true, folderReserved: false, archiving: false }, null],
    [{ runtimeAvailable: null, folderReserved: false, archiving: false }, null],
    [{ runtimeAvailable: false, folderReserved: true, archiving: true }, CHECKS_NEED_RUNTIME],
    [{ runtimeAvailable: true, folderReserved: true, archiving: true }, CHECKS_WAIT_WORKSPACE],
    [{ runtimeAvailable: true, folderReserved: false, archiving: true }, CHECKS_WAIT_ARCHIVE],
  ])("%j → %s", (facts, refusal) => {
    expect(checksBlocked(facts)).toBe(refusal);
  });
});
