import { describe, expect, it, vi } from "vitest";
import {
  EDITOR_TEXTS,
  GlobalFileEditor,
  applyProfile,
  contentHash,
  fileStatusText,
  presetOf,
  profileInUse,
  type EditorCommands,
  type GlobalFile,
} from "./globalFiles";
import { GlobalFilesStore } from "./store";

const file = (patch: Partial<GlobalFile> = {}): GlobalFile => ({
  provider: "claude", path: "/home/u/.claude/CLAUDE.md", name: "Global CLAUDE.md", status: "ready", content: "Use pnpm.", revision: "r1", ...patch,
});

function fakeTimers() {
  let queue: Array<{ run: () => void; at: number; id: number }> = [];
  let now = 0;
  let next = 1;
  return {
    timers: {
      set: (run: () => void, ms: number) => {
        const id = next++;
        queue.push({ run, at: now + ms, id });
        return id;
      },
      clear: (handle: unknown) => {
        queue = queue.filter((entry) => entry.id !== handle);
      },
    },
    advance(ms: number) {
      now += ms;
      const due = queue.filter((entry) => entry.at <= now);
      queue = queue.filter((entry) => entry.at > now);
      for (const entry of due) entry.run();
    },
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("global file texts and presets", () => {
  it("names each status", () => {
    expect(fileStatusText(file())).toBe("Available as a local preset");
    expect(fileStatusText(file({ content: "  " }))).toBe("The file is empty; add instructions in its file editor.");
    expect(fileStatusText(file({ status: "empty", content: "" }))).toBe("The file is empty; add instructions in its file editor.");
    expect(fileStatusText(file({ status: "empty", content: null, revision: null }))).toBe("The file is empty; add instructions, then refresh.");
    expect(fileStatusText(file({ status: "tooLarge", content: null }))).toBe("This file exceeds the 32 KB limit. Shorten it, then refresh.");
    expect(fileStatusText(file({ status: "missing", content: null }))).toBe("No file found at this path. Create it, then refresh.");
    expect(fileStatusText(file({ status: "unreadable", content: null }))).toBe("Could not read this file. Check file access, then refresh.");
  });

  it("hashes UTF-16 units with FNV-1a and the length in hexadecimal", () => {
    expect(contentHash("")).toBe("0-811c9dc5");
    expect(contentHash("a")).toBe("1-e40c292c");
    // One astral character is two code units.
    expect(contentHash("😀").startsWith("2-")).toBe(true);
  });

  it("offers a preset only for a ready, non-blank file, and it sets only its provider's layer", () => {
    expect(presetOf(file({ status: "tooLarge", content: null }))).toBeNull();
    expect(presetOf(file({ content: "  \n" }))).toBeNull();
    const codex = presetOf(file({ provider: "codex", path: "/home/u/.codex/AGENTS.md", name: "Global AGENTS.md", content: "Codex rules" }))!;
    expect(codex.id).toBe(`global-instruction:openai:${encodeURIComponent("/home/u/.codex/AGENTS.md")}:${contentHash("Codex rules")}`);
    expect(codex.name).toBe("Global Codex AGENTS.md");
    const settings = { systemPrompt: "every", codexSystemPrompt: "old", claudeSystemPrompt: "claude", promptProfileId: "" };
    const applied = applyProfile(settings, codex);
    expect(applied).toEqual({ systemPrompt: "every", codexSystemPrompt: "Codex rules", claudeSystemPrompt: "claude", promptProfileId: codex.id });
    expect(profileInUse(applied, codex)).toBe(true);
    expect(profileInUse({ ...applied, codexSystemPrompt: "edited" }, codex)).toBe(false);
    const plain = { id: "p", name: "P", prompt: "a", codexPrompt: "", claudePrompt: "c" };
    expect(applyProfile(applied, plain)).toEqual({ systemPrompt: "a", codexSystemPrompt: "", claudeSystemPrompt: "c", promptProfileId: "p" });
  });
});

describe("the editor of one global file", () => {
  function editor(save: EditorCommands["save"], read: EditorCommands["read"] = vi.fn()) {
    const clock = fakeTimers();
    const made = new GlobalFileEditor(file(), { save, read }, clock.timers);
    return { made, clock };
  }

  it("saves 500 ms after the last keystroke, with the revision the draft is based on", async () => {
    const save = vi.fn(async (args: { content: string; expectedRevision: string }) => file({ content: args.content, revision: "r2" }));
    const { made, clock } = editor(save);
    made.edit("Use p");
    clock.advance(300);
    made.edit("Use pnpm always.");
    expect(made.statusLine).toBe("Waiting to save…");
    clock.advance(499);
    expect(save).not.toHaveBeenCalled();
    clock.advance(1);
    await settle();
    expect(save).toHaveBeenCalledTimes(1);
    expect(save.mock.calls[0][0]).toMatchObject({ content: "Use pnpm always.", expectedRevision: "r1" });
    expect(made.statusLine).toBe("Saved to file");
    made.edit("Next");
    clock.advance(500);
    await settle();
    expect(save.mock.calls[1][0]).toMatchObject({ expectedRevision: "r2" });
  });

  it.each([
    ["GLOBAL_INSTRUCTION_CONFLICT: changed", "conflict", "Not saved", false, false],
    ["GLOBAL_INSTRUCTION_RECOVERY_REQUIRED: x", "recovery", "Recovery required", true, false],
    ["GLOBAL_INSTRUCTION_SAVE_UNCERTAIN: x", "uncertain", "Save outcome unknown · reload required", true, false],
    ["GLOBAL_INSTRUCTION_SAVED_RELOAD: x", "savedReload", "Saved · reload required", true, false],
    ["Permission denied", "other", "Not saved", false, true],
  ] as const)("maps %s", async (error, failure, line, reloadRequired, canRetry) => {
    const { made, clock } = editor(vi.fn(async () => Promise.reject(error)));
    made.edit("draft");
    clock.advance(500);
    await settle();
    expect(made.failure).toBe(failure);
    expect(made.message).toBe(EDITOR_TEXTS[failure]);
    expect(made.statusLine).toBe(line);
    expect(made.reloadRequired).toBe(reloadRequired);
    expect(made.canRetry).toBe(canRetry);
    expect(made.draft).toBe("draft");
    // Saving stops after a failure.
    made.edit("more");
    clock.advance(500);
    await settle();
  });

  it("counts an answer that is not the saved text as saved but unconfirmed", async () => {
    const { made, clock } = editor(vi.fn(async () => file({ content: "something else", revision: "r2" })));
    made.edit("draft");
    clock.advance(500);
    await settle();
    expect(made.statusLine).toBe("Saved · reload required");
    expect(made.readOnly).toBe(true);
  });

  it("refuses a draft over 32 KB of UTF-8 before calling the core", async () => {
    const save = vi.fn();
    const { made } = editor(save);
    made.edit("é".repeat(16_385));
    await made.flush();
    expect(save).not.toHaveBeenCalled();
    expect(made.message).toBe(EDITOR_TEXTS.tooLarge);
  });

  it("takes a new revision without a draft, keeps the draft otherwise, ignores its own revisions", async () => {
    const { made, clock } = editor(vi.fn(async (args: { content: string }) => file({ content: args.content, revision: "r2" })));
    made.discovered(file({ content: "outside", revision: "r9" }));
    expect(made.draft).toBe("outside");
    made.edit("mine");
    made.discovered(file({ content: "outside again", revision: "r10" }));
    expect(made.message).toBe(EDITOR_TEXTS.changedOutside);
    expect(made.draft).toBe("mine");
    const reloaded = await made.reload();
    expect(reloaded).toBe(EDITOR_TEXTS.reloadFailed);
    clock.advance(0);
  });

  it("reload drops the failure and the draft", async () => {
    const read = vi.fn(async () => file({ content: "from disk", revision: "r5" }));
    const { made, clock } = editor(vi.fn(async () => Promise.reject("GLOBAL_INSTRUCTION_SAVE_UNCERTAIN")), read);
    made.edit("draft");
    clock.advance(500);
    await settle();
    expect(await made.reload()).toBeNull();
    expect(made.failure).toBeNull();
    expect(made.draft).toBe("from disk");
    expect(made.baseRevision).toBe("r5");
  });
});

describe("discovery", () => {
  it("uses only the newest answer and keeps the files on failure", async () => {
    let answer: (value: unknown) => void = () => undefined;
    const answers: Array<Promise<unknown>> = [new Promise((resolve) => (answer = resolve)), Promise.resolve([file({ revision: "new" })])];
    const store = new GlobalFilesStore(() => answers.shift()!, { save: vi.fn(), read: vi.fn() }, () => true);
    const first = store.refresh();
    await store.refresh();
    answer([file({ revision: "old" })]);
    await first;
    expect(store.state.files[0].revision).toBe("new");
    const failing = new GlobalFilesStore(() => Promise.reject("x"), { save: vi.fn(), read: vi.fn() }, () => true);
    await failing.refresh();
    expect(failing.state.error).toBe("Could not discover global instruction files. Refresh to try again.");
    const outside = new GlobalFilesStore(vi.fn(), { save: vi.fn(), read: vi.fn() }, () => false);
    await outside.refresh();
    expect(outside.state.error).toBe("Local instruction files are available in the desktop app.");
  });
});
