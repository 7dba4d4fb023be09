import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createLanguageToolsStore, installAction, LIVE_UPDATES_UNAVAILABLE, noteLines, stateLabel, type LanguageToolsCommands, type LanguageToolsSnapshot, type LanguageToolStatus } from "./model";

const tool = (patch: Partial<LanguageToolStatus> = {}): LanguageToolStatus => ({
  id: "docker", name: "Dockerfile", languages: ["Dockerfile"], state: "missing", detail: "Install Node.js 20 or newer.", enabled: true, health: "unverified", ...patch,
});
const snapshotOf = (generation: number, tools: LanguageToolStatus[] = [tool()]): LanguageToolsSnapshot => ({ autoInstall: true, generation, tools });

function harness(overrides: Partial<LanguageToolsCommands> = {}) {
  let emit: (generation: number) => void = () => undefined;
  const commands: LanguageToolsCommands = {
    snapshot: vi.fn(async () => snapshotOf(1)),
    refresh: vi.fn(async () => snapshotOf(2)),
    setAutoInstall: vi.fn(async () => snapshotOf(2)),
    install: vi.fn(async () => snapshotOf(2)),
    setEnabled: vi.fn(async () => snapshotOf(2)),
    listen: vi.fn(async (handler: (generation: number) => void) => {
      emit = handler;
      return () => undefined;
    }),
    ...overrides,
  };
  const store = createLanguageToolsStore(commands, { setTimeout: (run, ms) => setTimeout(run, ms), clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>) });
  return { store, commands, emit: (generation: number) => emit(generation) };
}

describe("language tool labels", () => {
  it.each([
    [tool({ state: "installed", health: "verified" }), null, "Verified"],
    [tool({ state: "available" }), null, "Not yet verified"],
    [tool({ state: "available", health: "stale" }), null, "Verification expired"],
    [tool({ state: "missing" }), null, "Not installed"],
    [tool({ state: "error", health: "unverified" }), null, "Setup failed"],
    [tool({ state: "error", health: "error" }), null, "Verification failed"],
    [tool({ state: "unavailable" }), null, "Prerequisite needed"],
    [tool({ state: "unavailable", enabled: false }), null, "Disabled"],
    [tool({ state: "installing" }), null, "Installing…"],
    [tool({ state: "missing" }), { kind: "install", id: "docker" } as const, "Installing…"],
    [tool({ state: "available" }), { kind: "refresh" } as const, "Checking…"],
    [tool({ state: "missing" }), { kind: "refresh" } as const, "Not installed"],
  ])("%o while %o reads %s", (status, busy, label) => {
    expect(stateLabel(status, busy)).toBe(label);
  });

  it("offers the install that fits", () => {
    expect(installAction(tool({ state: "available" }))).toEqual({ label: "Installed", disabled: true });
    expect(installAction(tool({ state: "error" }))).toEqual({ label: "Retry install", disabled: false });
    expect(installAction(tool({ state: "unavailable" })).disabled).toBe(true);
  });
});

describe("the language tool store", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("coalesces reloads 50 ms after newer events and ignores the shown generation", async () => {
    const { store, commands, emit } = harness();
    store.start();
    await vi.runAllTimersAsync();
    expect(commands.snapshot).toHaveBeenCalledTimes(1);
    emit(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(commands.snapshot).toHaveBeenCalledTimes(1);
    vi.mocked(commands.snapshot).mockResolvedValue(snapshotOf(4));
    emit(2);
    emit(3);
    emit(4);
    await vi.advanceTimersByTimeAsync(49);
    expect(commands.snapshot).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(commands.snapshot).toHaveBeenCalledTimes(2);
    expect(store.getState().snapshot?.generation).toBe(4);
  });

  it("ignores an answer older than the newest snapshot", async () => {
    let answer: (value: LanguageToolsSnapshot) => void = () => undefined;
    const { store, commands, emit } = harness();
    store.start();
    await vi.runAllTimersAsync();
    vi.mocked(commands.snapshot).mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    emit(2);
    await vi.advanceTimersByTimeAsync(50);
    expect(commands.snapshot).toHaveBeenCalledTimes(2);
    vi.mocked(commands.setAutoInstall).mockResolvedValue(snapshotOf(5));
    await store.setAutoInstall(false);
    expect(store.getState().snapshot?.generation).toBe(5);
    answer(snapshotOf(2));
    await vi.runAllTimersAsync();
    expect(store.getState().snapshot?.generation).toBe(5);
    expect(store.getState().message?.text).toBe("Automatic setup disabled.");
  });

  it("runs one change at a time and reports each", async () => {
    let finish: (value: LanguageToolsSnapshot) => void = () => undefined;
    const { store, commands } = harness({ install: vi.fn(() => new Promise<LanguageToolsSnapshot>((resolve) => (finish = resolve))) });
    store.start();
    await vi.runAllTimersAsync();
    const installing = store.install(tool());
    expect(store.getState().busy).toEqual({ kind: "install", id: "docker" });
    expect(noteLines(store.getState())).toContain("Installing the selected tool…");
    await store.setEnabled(tool(), false);
    expect(commands.setEnabled).not.toHaveBeenCalled();
    finish(snapshotOf(3, [tool({ state: "installed", health: "verified" })]));
    await installing;
    expect(store.getState().message?.text).toBe("Dockerfile is installed.");
    await store.setEnabled(tool(), false);
    expect(store.getState().message?.text).toBe("Dockerfile disabled.");
    await store.setAutoInstall(false);
    expect(store.getState().message?.text).toBe("Automatic setup disabled.");
  });

  it("keeps an install failure until the tool shows installed and verified", async () => {
    const failed = snapshotOf(2, [tool({ state: "error", detail: "The language tool installer failed (exit 1)." })]);
    const { store, commands, emit } = harness({ install: vi.fn(async () => failed) });
    store.start();
    await vi.runAllTimersAsync();
    await store.install(tool());
    expect(store.getState().message).toMatchObject({ tone: "error", text: "Dockerfile: The language tool installer failed (exit 1)." });
    vi.mocked(commands.snapshot).mockResolvedValue(snapshotOf(3, [tool({ state: "error" })]));
    emit(3);
    await vi.advanceTimersByTimeAsync(50);
    expect(store.getState().message?.tone).toBe("error");
    vi.mocked(commands.snapshot).mockResolvedValue(snapshotOf(4, [tool({ state: "installed", health: "verified" })]));
    emit(4);
    await vi.advanceTimersByTimeAsync(50);
    expect(store.getState().message).toBeNull();
  });

  it("says so when the event cannot be followed, and reports refresh failures", async () => {
    const { store } = harness({ listen: vi.fn(async () => Promise.reject(new Error("no events"))), refresh: vi.fn(async () => Promise.reject(new Error("busy"))) });
    store.start();
    await vi.runAllTimersAsync();
    expect(noteLines(store.getState())).toContain(LIVE_UPDATES_UNAVAILABLE);
    await store.refresh();
    expect(store.getState().message?.text).toBe("Could not refresh language tools. busy");
  });
});
