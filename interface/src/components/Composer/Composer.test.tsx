// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import type { ChatModels } from "../../features/chat/instances";
import { providerAccounts, resetProviderAccounts } from "../../features/providers/instances";
import { AttachmentStore } from "./attachments";
import { Composer, composerModelChoices, composerPermission, keepComposerPermission } from "./Composer";
import { testModels } from "./testModels";

let bridge: FakeBridge;
let uninstall: () => void;
let models: ChatModels;
let attachments: AttachmentStore;

beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  models = testModels();
  attachments = new AttachmentStore();
});
afterEach(() => {
  cleanup();
  uninstall();
  vi.useRealTimers();
});

const box = () => screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
const type = (text: string) => fireEvent.change(box(), { target: { value: text, selectionStart: text.length } });

it("renders nothing again while the thread's answer streams, and once per keystroke", () => {
  act(() => {
    models.conversations.setTaskStatus("t1", "running");
    models.conversations.setActiveTurn("t1", "live");
    models.conversations.startAssistantMessage("t1", { id: "s", text: "", streaming: true, turnId: "live", phase: "final" });
  });
  let commits = 0;
  render(
    <Profiler id="composer" onRender={() => (commits += 1)}>
      <Composer threadId="t1" models={models} attachments={attachments} />
    </Profiler>,
  );
  const settled = commits;
  for (const text of ["one ", "two ", "three "]) {
    act(() => {
      models.conversations.queueAssistantDelta("t1", "s", text, "live");
      models.conversations.flushDeltas();
    });
  }
  expect(models.conversations.task("t1")?.messages.at(-1)?.text).toBe("one two three ");
  expect(commits).toBe(settled);
  type("a");
  expect(commits).toBe(settled + 1);
});

it("grows the box with its text up to 136 px and lets it down again when text is removed", () => {
  // jsdom lays nothing out: 20 px a line, and never less than the box's own height unless that is "auto".
  const saved = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "scrollHeight");
  Object.defineProperty(HTMLElement.prototype, "scrollHeight", {
    configurable: true,
    get() {
      const element = this as HTMLTextAreaElement;
      const content = 20 * (element.value ?? "").split("\n").length;
      const own = element.style.height === "auto" || element.style.height === "" ? 0 : parseFloat(element.style.height);
      return Math.max(content, own);
    },
  });
  try {
    render(<Composer threadId="t1" models={models} attachments={attachments} />);
    const lines = (count: number) => Array.from({ length: count }, (_, index) => `line ${index}`).join("\n");
    for (const [count, height] of [[1, "68px"], [5, "100px"], [6, "120px"], [9, "136px"], [2, "68px"], [5, "100px"], [4, "80px"]] as const) {
      type(lines(count));
      expect(box().style.height, `${count} lines`).toBe(height);
    }
  } finally {
    if (saved) Object.defineProperty(HTMLElement.prototype, "scrollHeight", saved);
    else delete (HTMLElement.prototype as { scrollHeight?: number }).scrollHeight;
  }
});

describe("sending", () => {
  it("puts a refused text back, before a draft typed while the send was in flight", async () => {
    let answer!: (taken: boolean) => void;
    const onSend = vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve)));
    render(<Composer threadId="t1" models={models} attachments={attachments} onSend={onSend} />);
    type("first thought");
    fireEvent.keyDown(box(), { key: "Enter" });
    await waitFor(() => expect(onSend).toHaveBeenCalledWith("first thought", []));
    expect(box().value).toBe("");
    expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", true);
    type("typed meanwhile");
    await act(async () => answer(false));
    expect(box().value).toBe("first thought\n\ntyped meanwhile");
    expect(models.drafts.get("t1")).toBe("first thought\n\ntyped meanwhile");
  });

  it("sends the attachments with the text; only those sent leave when the send is taken", async () => {
    let answer!: (taken: boolean) => void;
    const onSend = vi.fn((_text: string, _attachments: unknown) => new Promise<boolean>((resolve) => (answer = resolve)));
    render(<Composer threadId="t1" models={models} attachments={attachments} onSend={onSend} />);
    act(() => attachments.addPaths("t1", ["/home/u/notes/plan.txt"], () => undefined));
    type("see the plan");
    fireEvent.keyDown(box(), { key: "Enter" });
    await waitFor(() => expect(onSend).toHaveBeenCalledWith("see the plan", [{ path: "/home/u/notes/plan.txt", name: "plan.txt", kind: "file" }]));
    act(() => attachments.addPaths("t1", ["/home/u/notes/later.txt"], () => undefined));
    await act(async () => answer(true));
    expect(attachments.items("t1").map((item) => item.name)).toEqual(["later.txt"]);
  });

  it("in the starting state Send waits and Stop is offered, until the state ends", async () => {
    const onStop = vi.fn();
    const { rerender } = render(<Composer threadId="new:/p" models={models} attachments={attachments} onSend={() => true} onStop={onStop} starting />);
    type("next question");
    expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", true);
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(box().value).toBe("next question");
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(onStop).toHaveBeenCalledTimes(1);
    rerender(<Composer threadId="new:/p" models={models} attachments={attachments} onSend={() => true} onStop={onStop} starting={false} />);
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();
    expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", false);
  });

  it("refuses every send until turns can start, keeping the text", async () => {
    render(<Composer threadId="t1" models={models} attachments={attachments} />);
    type("hello");
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await waitFor(() => expect(box().value).toBe("hello"));
  });

  it("does not send on Shift+Enter, while composing, or a blank text", async () => {
    const onSend = vi.fn(() => true);
    render(<Composer threadId="t1" models={models} attachments={attachments} onSend={onSend} />);
    type("   ");
    fireEvent.keyDown(box(), { key: "Enter" });
    type("line");
    fireEvent.keyDown(box(), { key: "Enter", shiftKey: true });
    fireEvent.compositionStart(box());
    fireEvent.keyDown(box(), { key: "Enter" });
    fireEvent.compositionEnd(box());
    expect(onSend).not.toHaveBeenCalled();
    fireEvent.keyDown(box(), { key: "Enter" });
    await waitFor(() => expect(onSend).toHaveBeenCalledWith("line", []));
    await waitFor(() => expect(box().value).toBe(""));
  });
});

describe("mentions", () => {
  it('lists skills starting with "rea" before those merely containing it, then files after 150 ms', async () => {
    vi.useFakeTimers();
    const skills = [
      { name: "unreal-engine", description: "" },
      { name: "readme-writer", description: "Writes READMEs" },
      { name: "api", description: "Create a REST area" },
      { name: "react", description: "" },
      { name: "zebra", description: "" },
    ];
    const fuzzyFileSearch = vi.fn(async (query: string) => [`src/${query}der.ts`, "docs/area.md"]);
    render(<Composer threadId="t1" models={models} attachments={attachments} skills={skills} fuzzyFileSearch={fuzzyFileSearch} />);
    type("look at @rea");
    const labels = () => within(screen.getByRole("listbox")).getAllByRole("option").map((option) => option.querySelector(".composer-menu-label")!.textContent);
    expect(labels()).toEqual(["react", "readme-writer", "api", "unreal-engine"]);
    expect(fuzzyFileSearch).not.toHaveBeenCalled();
    await act(async () => {
      vi.advanceTimersByTime(150);
    });
    expect(fuzzyFileSearch).toHaveBeenCalledWith("rea");
    expect(labels()).toEqual(["react", "readme-writer", "api", "unreal-engine", "reader.ts", "area.md"]);
    fireEvent.keyDown(box(), { key: "ArrowDown" });
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(box().value).toBe("look at @readme-writer ");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("drops the answer of a search a newer keystroke replaced", async () => {
    vi.useFakeTimers();
    let slow!: (paths: string[]) => void;
    const fuzzyFileSearch = vi.fn((query: string) => (query === "ab" ? new Promise<string[]>((resolve) => (slow = resolve)) : Promise.resolve([`${query}/new.ts`])));
    render(<Composer threadId="t1" models={models} attachments={attachments} skills={[{ name: "abc" }]} fuzzyFileSearch={fuzzyFileSearch} />);
    type("@ab");
    await act(async () => void vi.advanceTimersByTime(150));
    type("@abc");
    await act(async () => void vi.advanceTimersByTime(150));
    await act(async () => slow(["ab/old.ts"]));
    expect(within(screen.getByRole("listbox")).getAllByRole("option").map((option) => option.textContent)).toEqual(["Skillabc", "Filenew.tsabc/new.ts"]);
  });
});

function imageFile(bytes: number, name = "shot.png", type = "image/png"): File {
  const file = new File([new Uint8Array(Math.min(bytes, 8))], name, { type });
  Object.defineProperty(file, "size", { value: bytes });
  return file;
}

function paste(files: File[]) {
  fireEvent.paste(box(), { clipboardData: { items: files.map((file) => ({ kind: "file", type: file.type, getAsFile: () => file })) } });
}

describe("attachments", () => {
  it("refuses a pasted image of 60 MB and attaches nothing", async () => {
    render(<Composer threadId="t1" models={models} attachments={attachments} />);
    paste([imageFile(60 * 1024 * 1024)]);
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", expect.stringContaining("The pasted image exceeds 50 MB"));
    expect(screen.queryByRole("list", { name: "Attachments" })).toBeNull();
    expect(bridge.callsOf("save_pasted_image")).toHaveLength(0);
  });

  it("stores a pasted image and attaches the stored file", async () => {
    bridge.answer("save_pasted_image", "/data/pasted-images/1.webp");
    render(<Composer threadId="t1" models={models} attachments={attachments} />);
    paste([imageFile(8, "screen.webp", "image/WEBP")]);
    expect(await screen.findByRole("button", { name: "Remove attachment screen.webp" })).toBeTruthy();
    expect(bridge.callsOf("save_pasted_image")).toEqual([{ dataBase64: "AAAAAAAAAAA=", extension: "webp", displayName: "screen.webp" }]);
    expect(attachments.items("t1").map((item) => item.path)).toEqual(["/data/pasted-images/1.webp"]);
  });

  it("attaches a file dropped twice once, and an image's durable copy once", async () => {
    bridge.answer("persist_image_attachment", (args: Record<string, unknown>) => `/data/message-images/${String(args.displayName)}`);
    render(<Composer threadId="t1" models={models} attachments={attachments} />);
    await waitFor(() => expect(bridge.listenerCount("tavrin://drag-drop")).toBe(1));
    const drop = (paths: string[]) => act(async () => bridge.emit("tavrin://drag-drop", { paths, position: { x: 1, y: 1 } }));
    await drop(["/home/u/notes.txt", "/home/u/pic.png"]);
    await waitFor(() => expect(attachments.items("t1").map((item) => item.path)).toEqual(["/home/u/notes.txt", "/data/message-images/pic.png"]));
    await drop(["/home/u/notes.txt", "/home/u/pic.png"]);
    await waitFor(() => expect(attachments.busy("t1")).toBe(false));
    expect(screen.getAllByRole("button", { name: /^Remove attachment / }).map((button) => button.getAttribute("aria-label"))).toEqual([
      "Remove attachment notes.txt",
      "Remove attachment pic.png",
    ]);
    expect(bridge.callsOf("persist_image_attachment")).toHaveLength(1);
  });

  it("refuses HEIC pictures and keeps an image whose durable copy failed where it was", async () => {
    bridge.fail("persist_image_attachment", "disk full");
    render(<Composer threadId="t1" models={models} attachments={attachments} />);
    await waitFor(() => expect(bridge.listenerCount("tavrin://drag-drop")).toBe(1));
    await act(async () => bridge.emit("tavrin://drag-drop", { paths: ["/p/a.HEIC"] }));
    expect(screen.getByRole("alert").textContent).toContain("HEIC/HEIF images are not supported.");
    await act(async () => bridge.emit("tavrin://drag-drop", { paths: ["/p/b.jpg"] }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("could not preserve a durable copy: disk full"));
    expect(attachments.items("t1").map((item) => item.path)).toEqual(["/p/b.jpg"]);
  });
});

describe("reasoning effort", () => {
  it("keeps the previous effort when the Max warning is cancelled, and applies Max when confirmed", () => {
    models.threads.setThreadReasoning("t1", { reasoningEffort: "high", ultra: false });
    render(<Composer threadId="t1" models={models} attachments={attachments} />);
    const slider = screen.getByRole("slider", { name: "Reasoning effort" }) as HTMLInputElement;
    expect(slider.getAttribute("aria-valuetext")).toBe("High");
    fireEvent.change(slider, { target: { value: "4" } });
    expect(screen.getByRole("alertdialog", { name: "Are you sure?" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "No, keep current level" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(models.threads.getState().reasoning.get("t1")?.reasoningEffort).toBe("high");
    expect(slider.value).toBe("2");
    expect(slider.getAttribute("aria-valuetext")).toBe("High");
    fireEvent.change(slider, { target: { value: "4" } });
    fireEvent.click(screen.getByRole("button", { name: "Yes, use Max" }));
    expect(models.threads.getState().reasoning.get("t1")?.reasoningEffort).toBe("max");
  });

  it("is a slider over the five efforts; a stored ultra sits at Max and a lower level applies without asking", () => {
    models.threads.setThreadReasoning("t1", { reasoningEffort: "ultra" as never, ultra: false });
    render(<Composer threadId="t1" models={models} attachments={attachments} />);
    const slider = screen.getByRole("slider", { name: "Reasoning effort" }) as HTMLInputElement;
    expect([slider.min, slider.max, slider.value]).toEqual(["0", "4", "4"]);
    expect(slider.getAttribute("aria-valuetext")).toBe("Maximum");
    fireEvent.change(slider, { target: { value: "0" } });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(models.threads.getState().reasoning.get("t1")?.reasoningEffort).toBe("low");
    expect(slider.getAttribute("aria-valuetext")).toBe("Light");
  });

  it("offers only the levels of the model's catalogue entry, and a stored level the model lacks falls to the nearest", async () => {
    resetProviderAccounts();
    bridge.unknown = () => null;
    bridge
      .answer("claude_runtime_status", { available: true, loggedIn: true, authVerified: true, billing: "subscription", email: "a@b.c" })
      .answer("claude_models", { models: [{ value: "claude-sonnet-5", displayName: "Sonnet 5", supportedEffortLevels: ["low", "medium", "high"] }, { value: "claude-fable-5", displayName: "Fable 5" }] });
    models.threads.rememberThread({ id: "t1", name: "Plan", preview: "plan", cwd: "/chats", updatedAt: 1, modelProvider: "claude" });
    models.threads.setThreadModel("t1", "claude-fable-5");
    models.threads.setThreadReasoning("t1", { reasoningEffort: "xhigh", ultra: false });
    try {
      render(<Composer threadId="t1" models={models} attachments={attachments} />);
      await act(async () => void (await providerAccounts().connections.checkClaude()));
      await waitFor(() => expect(providerAccounts().connections.getState().claudeCatalogue?.models).toHaveLength(2));
      const slider = screen.getByRole("slider", { name: "Reasoning effort" }) as HTMLInputElement;
      // An entry without levels: all five, the stored level kept.
      expect([slider.max, slider.value, slider.getAttribute("aria-valuetext")]).toEqual(["4", "3", "Extra high"]);

      act(() => models.threads.setThreadModel("t1", "claude-sonnet-5"));
      expect([slider.max, slider.value, slider.getAttribute("aria-valuetext")]).toEqual(["2", "2", "High"]);
      expect(models.threads.getState().reasoning.get("t1")?.reasoningEffort).toBe("high");
      fireEvent.change(slider, { target: { value: "0" } });
      expect(models.threads.getState().reasoning.get("t1")?.reasoningEffort).toBe("low");
      expect(slider.getAttribute("aria-valuetext")).toBe("Light");
    } finally {
      resetProviderAccounts();
    }
  });

  it("does not apply a confirmation once the effort changed elsewhere", () => {
    models.threads.setThreadReasoning("t1", { reasoningEffort: "high", ultra: false });
    render(<Composer threadId="t1" models={models} attachments={attachments} />);
    fireEvent.change(screen.getByRole("slider", { name: "Reasoning effort" }), { target: { value: "4" } });
    act(() => models.threads.setThreadReasoning("t1", { reasoningEffort: "low", ultra: false }));
    fireEvent.click(screen.getByRole("button", { name: "Yes, use Max" }));
    expect(models.threads.getState().reasoning.get("t1")?.reasoningEffort).toBe("low");
  });
});

describe("the Cursor model choices", () => {
  it("offer Auto, then the agent's models by id as text, the first of an id kept", () => {
    const listed = [
      { id: "fast-lane", name: "Fast <b>Lane</b>" },
      { id: "auto", name: "The agent's own auto" },
      { id: "fast-lane", name: "Again" },
      { id: "", name: "No id" },
      "garbage",
      { id: "deep", name: "" },
    ];
    expect(composerModelChoices("cursor", [], [], listed)).toEqual([
      { id: "auto", label: "Auto", detail: "Cursor recommended" },
      { id: "fast-lane", label: "Fast <b>Lane</b>", detail: "fast-lane" },
      { id: "deep", label: "deep", detail: "deep" },
    ]);
    expect(composerModelChoices("cursor", [])).toEqual([{ id: "auto", label: "Auto", detail: "Cursor recommended" }]);
  });
});

describe("the provider control of an existing thread", () => {
  it("offers a hand-off to each other provider and keeps the thread's own provider shown", () => {
    models.threads.rememberThread({ id: "t1", name: "Plan", preview: "plan", cwd: "/chats", updatedAt: 1, modelProvider: "lmstudio_brenvolt" });
    const handedOff: string[] = [];
    render(<Composer threadId="t1" models={models} attachments={attachments} onHandOff={(provider) => handedOff.push(provider)} />);
    const control = screen.getByRole("combobox", { name: "Thread provider" }) as HTMLSelectElement;
    expect(control.title).toBe("Choose another provider to hand off this conversation in a new linked thread.");
    expect([...control.options].map((option) => option.textContent)).toEqual(["Hand off to OpenAI", "Hand off to Claude", "Hand off to Cursor", "Hand off to OpenRouter", "LM Studio"]);
    expect(control.value).toBe("lmstudio");
    fireEvent.change(control, { target: { value: "openrouter" } });
    expect(handedOff).toEqual(["openrouter"]);
    // Declined or not, the thread stays with its provider.
    expect(control.value).toBe("lmstudio");
  });

  it("is a plain label without a hand-off", () => {
    models.threads.rememberThread({ id: "t1", name: "Plan", preview: "plan", cwd: "/chats", updatedAt: 1, modelProvider: "claude" });
    render(<Composer threadId="t1" models={models} attachments={attachments} />);
    expect(screen.queryByRole("combobox", { name: "Thread provider" })).toBeNull();
    expect(screen.getByTitle("Provider for this thread").textContent).toBe("Claude");
  });
});

describe("the permission a new thread keeps", () => {
  it.each<[string, string, string | undefined]>([
    ["the app's default is not recorded", "ask", undefined],
    ["a choice made for the first message is", "full", "full"],
    ["an unknown value is not", "everything", undefined],
  ])("%s", (name, permission, kept) => {
    const threadId = `kept-${name}`;
    keepComposerPermission(threadId, permission);
    expect(composerPermission(threadId)).toBe(kept);
  });

  it("never replaces a choice the thread's own composer made", () => {
    keepComposerPermission("kept-own", "full");
    keepComposerPermission("kept-own", "read-only");
    expect(composerPermission("kept-own")).toBe("full");
  });
});
