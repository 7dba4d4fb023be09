// @vitest-environment jsdom
// A Claude conversation through the whole shell: the composer, the turn controller, the event
// stream folded into the store and shown, approvals inline and in the dialog, steering,
// stopping and a runtime that exits. A faked bridge stands in for the core.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/testing/fakeBridge";
import { attachmentStore } from "../components/Composer/attachments";
import { ConversationStore } from "../features/chat/conversationStore";
import { DraftStore } from "../features/chat/drafts";
import type { ChatModels } from "../features/chat/instances";
import { FakeTranscriptCore } from "../features/chat/testing/fakeTranscriptCore";
import type { ThreadRecord } from "../features/chat/threadRecords";
import { ThreadsModel } from "../features/chat/threadsModel";
import { TranscriptSaveScheduler } from "../features/chat/transcriptScheduler";
import { TranscriptStore } from "../features/chat/transcripts";
import { getAppSettings, saveAppSettings } from "../features/settings/store";
import { App } from "./App";
import { ConversationShell } from "./conversationShell";
import { MemoryStorage } from "../bridge/testing/memoryStorage";

const CHATS = "/home/u/.local/share/tavrin/chats";

let bridge: FakeBridge;
let uninstall: () => void;

beforeAll(() => {
  const target = window as unknown as { PointerEvent?: typeof MouseEvent };
  if (!target.PointerEvent) target.PointerEvent = class extends MouseEvent {};
});
beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge
    .answer("state_read", null).answer("state_write", null).answer("state_delete", null)
    .answer("preference_learning_list", { scopes: [] })
    .answer("claude_runtime_status", { available: true, loggedIn: true, authVerified: true, billing: "subscription", email: "a@b.c", path: "/bin/claude" })
    .answer("claude_usage", null).answer("claude_models", [{ id: "claude-fable-5" }])
    .answer("claude_permission_respond", null).answer("claude_turn_kill", null).answer("audit_append", null)
    .answer("claude_turn_terminal_receipt_ack", null);
  let turns = 0;
  bridge.answer("claude_turn_start", () => ({ turnId: `turn-${++turns}` }));
});
afterEach(() => {
  cleanup();
  uninstall();
  for (const key of [`new:${CHATS}`, "t1"]) attachmentStore.clear(key);
});

const claudeThread = (id: string, name: string): ThreadRecord => ({ id, name, preview: name, cwd: CHATS, updatedAt: 1_800_000_000, modelProvider: "claude" });

async function setup(local: ThreadRecord[] = []) {
  const storage = new MemoryStorage();
  storage.values.set("zelk.workspaceMode", "chat");
  const core = new FakeTranscriptCore();
  for (const record of local) await core.snapshotWrite("claude", { thread: record, messages: [], activities: [] });
  const conversations = new ConversationStore({ scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const transcripts = new TranscriptStore(core);
  const threads = new ThreadsModel({
    conversations,
    transcripts,
    storage,
    normalChatWorkspace: async () => CHATS,
    localThreadList: async () => [...core.rows.values()].map((row) => row.thread),
    confirm: () => true,
  });
  const scheduler = new TranscriptSaveScheduler({ save: (id) => threads.saveTranscript(id), setDirty: () => undefined, report: () => undefined });
  const drafts = new DraftStore({ ...storage, flush: async () => undefined }, { set: () => 0, clear: () => undefined }, () => () => undefined);
  const models: ChatModels = { conversations, transcripts, scheduler, threads, drafts };
  const notices: Array<[string, string]> = [];
  const shell = new ConversationShell(models, { notify: (title, body) => notices.push([title, body]), focused: () => true });
  render(<App models={models} shell={shell} />);
  await waitFor(() => expect(threads.getState().list.workspacePath).toBe(CHATS));
  await waitFor(() => expect(shell.connections.getState().claude?.loggedIn).toBe(true));
  return { models, threads, conversations, core, shell, notices };
}

const claude = (threadId: string, turnId: string, message: unknown) => act(() => bridge.emit("claude-event", { threadId, turnId, message }));
const delta = (text: string) => ({ type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text } } });
const started = { type: "stream_event", event: { type: "message_start", message: { id: "msg-1" } } };
const result = (text: string) => ({ type: "result", subtype: "success", is_error: false, result: text });

async function type(text: string) {
  const box = screen.getByRole("textbox", { name: "Message" });
  fireEvent.change(box, { target: { value: text } });
  await act(async () => {
    fireEvent.keyDown(box, { key: "Enter" });
  });
}

async function openThread(name: string) {
  await act(async () => {
    fireEvent.click(await screen.findByText(name));
  });
  await waitFor(() => expect(screen.getByRole("heading", { level: 2, name })).toBeTruthy());
}

describe("a new conversation with Claude", { timeout: 30_000 }, () => {
  it("starts from the new-thread composer, streams the answer and ends Ready with the thread listed", async () => {
    const { threads, core } = await setup();
    fireEvent.change(screen.getByRole("combobox", { name: "Thread provider" }), { target: { value: "claude" } });
    await type("Summarise the README");
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(options).toMatchObject({ cwd: CHATS, prompt: "Summarise the README", model: "claude-fable-5", permission: "ask", resume: false });
    const threadId = options.threadId as string;
    expect(threads.getState().openThreadId).toBe(threadId);
    expect(screen.getByText("You")).toBeTruthy();
    expect(screen.getByText("Summarise the README", { selector: ".thread-title" })).toBeTruthy();

    await claude(threadId, "turn-1", started);
    expect(screen.getByRole("status").textContent).toBe("Working");
    await claude(threadId, "turn-1", { type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "thinking_delta", thinking: "Reading it." } } });
    await claude(threadId, "turn-1", delta("The README "));
    await waitFor(() => expect(document.querySelector(".tl-pill[data-state=running]")).not.toBeNull());
    await claude(threadId, "turn-1", delta("explains the build."));
    await claude(threadId, "turn-1", result("The README explains the build."));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Ready"));
    await waitFor(() => expect(screen.getByRole("button", { name: /^Work completed/ })).toBeTruthy());
    expect(screen.getAllByText("The README explains the build.").length).toBeGreaterThan(0);
    expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", true);
    // The transcript reaches the core, so the conversation is there after a restart.
    await waitFor(async () => expect((await core.fullRead("claude", threadId))?.messages.map((message) => message.text)).toEqual(["Summarise the README", "The README explains the build."]));
    expect(within(screen.getByRole("complementary", { name: "Sidebar" })).getByText("Summarise the README")).toBeTruthy();
  });

  it("a provider that cannot start here stops at its readiness check and keeps the text", async () => {
    await setup();
    fireEvent.change(screen.getByRole("combobox", { name: "Thread provider" }), { target: { value: "openai" } });
    await type("Hello");
    expect(screen.getByRole("alert").textContent).toBe("Set up the model runtime before starting this prompt.");
    expect(bridge.callsOf("claude_turn_start")).toEqual([]);
    expect((screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement).value).toBe("Hello");
  });

  it("a refused start leaves the new thread again and shows why", async () => {
    bridge.failOnce("claude_turn_start", "TAVRIN_NOT_DISPATCHED: Claude Zedi could not start.");
    const { threads } = await setup();
    fireEvent.change(screen.getByRole("combobox", { name: "Thread provider" }), { target: { value: "claude" } });
    await type("Hello");
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Claude Zedi could not start."));
    expect(threads.getState().openThreadId).toBeNull();
    expect((screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement).value).toBe("Hello");
  });
});

describe("attachments go with the message they were attached to", { timeout: 30_000 }, () => {
  const attach = (key: string) => {
    // A chosen image is sent as its durable copy, a chosen file as itself.
    bridge.answer("persist_image_attachment", "/data/attachments/screen.png");
    act(() => attachmentStore.addPaths(key, ["/home/u/Desktop/screen.png", "/home/u/notes/plan.txt"], () => undefined));
  };
  const sent = [
    { path: "/data/attachments/screen.png", kind: "image" },
    { path: "/home/u/notes/plan.txt", kind: "file" },
  ];
  const chips = () => screen.queryAllByRole("button", { name: /^Remove attachment / }).map((button) => button.getAttribute("aria-label"));

  it("in the first message of a new conversation, leaving the composer once the start is taken", async () => {
    const { threads, conversations } = await setup();
    fireEvent.change(screen.getByRole("combobox", { name: "Thread provider" }), { target: { value: "claude" } });
    attach(`new:${CHATS}`);
    expect(chips()).toEqual(["Remove attachment screen.png", "Remove attachment plan.txt"]);
    await type("What is on this screen?");
    await waitFor(() => expect(bridge.callsOf("claude_turn_start")).toHaveLength(1));
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(options.attachments).toEqual(sent);
    const threadId = threads.getState().openThreadId!;
    expect(conversations.task(threadId)?.messages[0]?.attachments?.map((item) => item.path)).toEqual(["/data/attachments/screen.png"]);
    expect(attachmentStore.items(`new:${CHATS}`)).toEqual([]);
  });

  it("in a new turn of an existing thread, as in the first message", async () => {
    await setup([claudeThread("t1", "Fix the login form")]);
    await openThread("Fix the login form");
    attach("t1");
    await type("Look at these");
    await waitFor(() => expect(bridge.callsOf("claude_turn_start")).toHaveLength(1));
    const [{ options }] = bridge.callsOf("claude_turn_start") as Array<{ options: Record<string, unknown> }>;
    expect(options.attachments).toEqual(sent);
    await waitFor(() => expect(chips()).toEqual([]));
  });

  it("in a steer of the running turn; a refused steer keeps them in the composer", async () => {
    bridge.answer("claude_turn_steer", "steer-1");
    await setup([claudeThread("t1", "Fix the login form")]);
    await openThread("Fix the login form");
    await type("Go");
    await claude("t1", "turn-1", started);
    attach("t1");
    bridge.failOnce("claude_turn_steer", "Claude could not take the message.");
    fireEvent.change(screen.getByRole("textbox", { name: "Message" }), { target: { value: "And these" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Steer" }));
    });
    await waitFor(() => expect((screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement).value).toBe("And these"));
    expect(chips()).toEqual(["Remove attachment screen.png", "Remove attachment plan.txt"]);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Steer" }));
    });
    const steers = bridge.callsOf("claude_turn_steer") as Array<{ attachments: unknown }>;
    expect(steers.map((call) => call.attachments)).toEqual([sent, sent]);
    await waitFor(() => expect(chips()).toEqual([]));
  });
});

describe("a running Claude turn", { timeout: 30_000 }, () => {
  async function running() {
    const context = await setup([claudeThread("t1", "Fix the login form"), claudeThread("t2", "Write release notes")]);
    await openThread("Fix the login form");
    await type("Go");
    await claude("t1", "turn-1", started);
    return context;
  }

  it("offers Steer, Stop and Queue while it works; a steer Claude queued can be sent now and reads as read", async () => {
    bridge.answer("claude_turn_steer", "steer-1").answer("claude_turn_deliver_steer_now", null);
    await running();
    // A message sent now waits as the next turn; with nothing typed there is nothing to queue.
    expect(screen.getByRole("button", { name: "Queue" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "Message" }), { target: { value: "Also the border" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Steer" }));
    });
    expect(bridge.callsOf("claude_turn_steer")).toEqual([{ threadId: "t1", prompt: "Also the border", attachments: [], expectedTurnId: "turn-1" }]);
    await claude("t1", "turn-1", { type: "command_lifecycle", command_uuid: "steer-1", state: "queued" });
    expect(screen.getByText("Waiting for Claude's next step")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Send now" }));
    });
    expect(bridge.callsOf("claude_turn_deliver_steer_now")).toEqual([{ threadId: "t1", expectedTurnId: "turn-1", expectedSteerId: "steer-1" }]);
    expect(screen.getByText("Delivery requested; waiting for Claude to read")).toBeTruthy();
    await claude("t1", "turn-1", { type: "command_lifecycle", command_uuid: "steer-1", state: "started" });
    expect(screen.getByText("Read by Claude")).toBeTruthy();
  });

  it("Stop cuts the turn and its end reads Stopped, not failed", async () => {
    await running();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    });
    expect(bridge.callsOf("claude_turn_kill")).toEqual([{ threadId: "t1", expectedTurnId: "turn-1", expectedStartRequestId: null }]);
    await claude("t1", "turn-1", { type: "brenvolt_exit", message: "Claude Zedi exited." });
    expect(screen.getByRole("status").textContent).toBe("Stopped");
    expect(screen.queryByRole("alert")).toBeNull();
    await waitFor(() => expect(screen.getByRole("button", { name: /^Work Stopped/ })).toBeTruthy());
  });

  it("Escape stops the open thread's turn when the setting is on; the message box and an open menu take it first", async () => {
    saveAppSettings({ ...getAppSettings(), escapeStopsRun: true });
    try {
      await running();
      fireEvent.keyDown(screen.getByRole("textbox", { name: "Message" }), { key: "Escape" });
      fireEvent.click(screen.getByRole("button", { name: "Thread actions" }));
      expect(document.activeElement).toBe(screen.getByRole("menuitem", { name: "Pin thread" }));
      fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      expect(screen.queryByRole("menu")).toBeNull();
      expect(document.activeElement).toBe(screen.getByRole("button", { name: "Thread actions" }));
      expect(bridge.callsOf("claude_turn_kill")).toEqual([]);
      await act(async () => {
        fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      });
      expect(bridge.callsOf("claude_turn_kill")).toEqual([{ threadId: "t1", expectedTurnId: "turn-1", expectedStartRequestId: null }]);
    } finally {
      saveAppSettings({ ...getAppSettings(), escapeStopsRun: false });
    }
  });

  it("Escape leaves the turn running while the setting is off", async () => {
    await running();
    await act(async () => {
      fireEvent.keyDown(document.body, { key: "Escape" });
    });
    expect(bridge.callsOf("claude_turn_kill")).toEqual([]);
    expect(screen.getByRole("status").textContent).toBe("Working");
  });

  it("a runtime that exits mid-turn shows the failure in the line, the timeline and the pill", async () => {
    await running();
    await claude("t1", "turn-1", { type: "brenvolt_exit", message: "Claude Zedi exited with status 1." });
    expect(screen.getByRole("status").textContent).toBe("Task failed");
    expect(screen.getByRole("alert").textContent).toBe("Claude Zedi exited with status 1.");
    await waitFor(() => expect(screen.getByRole("button", { name: /^Run failed/ })).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: /^Run failed/ }));
    expect(screen.getAllByText("Claude Zedi stopped unexpectedly").length).toBeGreaterThan(0);
  });
});

describe("approvals", { timeout: 30_000 }, () => {
  const ask = (requestId: string, tool: string, input: unknown) => ({ type: "control_request", request_id: requestId, request: { subtype: "can_use_tool", tool_name: tool, input } });

  it("the open thread's approval is answered inline; another thread's waits in the dialog that names it", async () => {
    const { notices } = await setup([claudeThread("t1", "Fix the login form"), claudeThread("t2", "Write release notes")]);
    await openThread("Fix the login form");
    await type("List files");
    await claude("t1", "turn-1", started);
    await claude("t1", "turn-1", ask("r1", "Bash", { command: "ls", description: "List files" }));
    const inline = screen.getByRole("group", { name: "Allow Bash?" });
    expect(within(inline).getByText("ls")).toBeTruthy();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await act(async () => {
      fireEvent.click(within(inline).getByRole("button", { name: "Allow once" }));
    });
    expect(bridge.callsOf("claude_permission_respond")).toEqual([
      { threadId: "t1", requestId: "r1", result: { behavior: "allow", updatedInput: { command: "ls", description: "List files" } } },
    ]);
    expect(screen.queryByRole("group", { name: "Allow Bash?" })).toBeNull();

    // Two requests of a thread not open: the dialog shows the first and counts the other.
    await claude("t2", "turn-9", ask("r2", "Write", { file_path: "/tmp/notes.md", content: "x" }));
    await claude("t2", "turn-9", ask("r3", "Bash", { command: "rm -rf build" }));
    const dialog = screen.getByRole("alertdialog", { name: "Allow Write?" });
    expect(within(dialog).getByText("Requested by Write release notes")).toBeTruthy();
    expect(within(dialog).getByText("1 more approval waiting")).toBeTruthy();
    expect(notices[0]).toEqual(["Tavrin Zedi needs your approval", "“Write release notes” is waiting for permission to continue."]);
    await waitFor(() => expect(within(dialog).getByRole("button", { name: "Deny" })).toHaveProperty("disabled", false));
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "Deny" }));
    });
    expect(bridge.callsOf("claude_permission_respond").at(-1)).toEqual({ threadId: "t2", requestId: "r2", result: { behavior: "deny", message: "The user denied this action." } });
    expect(screen.getByRole("alertdialog", { name: "Allow Bash?" })).toBeTruthy();
  });

  it("a question of the open thread opens the dialog and sends the answers keyed by question", async () => {
    await setup([claudeThread("t1", "Fix the login form")]);
    await openThread("Fix the login form");
    await type("Style it");
    await claude("t1", "turn-1", started);
    const questions = [
      { question: "Which colour?", options: [{ label: "Blue" }, { label: "Green" }] },
      { question: "Which size?", options: [{ label: "Small" }, { label: "Large" }] },
    ];
    await claude("t1", "turn-1", ask("q1", "AskUserQuestion", { questions }));
    const dialog = screen.getByRole("alertdialog", { name: "The agent needs your input" });
    fireEvent.click(within(dialog).getByRole("radio", { name: "Blue" }));
    expect(within(dialog).getByRole("button", { name: "Continue" })).toHaveProperty("disabled", true);
    fireEvent.click(within(dialog).getByRole("radio", { name: "Large" }));
    await waitFor(() => expect(within(dialog).getByRole("button", { name: "Continue" })).toHaveProperty("disabled", false));
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "Continue" }));
    });
    expect(bridge.callsOf("claude_permission_respond")).toEqual([
      { threadId: "t1", requestId: "q1", result: { behavior: "allow", updatedInput: { questions, answers: { "Which colour?": "Blue", "Which size?": "Large" } } } },
    ]);
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
  });

  it("an answer the runtime could not take stays with the reason; a request it forgot goes away", async () => {
    await setup([claudeThread("t1", "Fix the login form")]);
    await openThread("Fix the login form");
    await type("Go");
    await claude("t1", "turn-1", started);
    await claude("t1", "turn-1", ask("r1", "Bash", { command: "ls" }));
    bridge.failOnce("claude_permission_respond", "Could not write to Claude Zedi.");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Allow once" }));
    });
    expect(within(screen.getByRole("group", { name: "Allow Bash?" })).getByRole("alert").textContent).toBe("Could not write to Claude Zedi. You can try again.");
    bridge.failOnce("claude_permission_respond", "This Claude turn is no longer waiting for that request");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Allow once" }));
    });
    expect(screen.queryByRole("group", { name: "Allow Bash?" })).toBeNull();
    // The user is told the action was not allowed, not left to take it for done.
    expect(screen.getByRole("alert").textContent).toBe("This Claude turn is no longer waiting for that request");
  });
});

describe("events of a thread the page does not keep", { timeout: 30_000 }, () => {
  it("leave no save pending, so quitting is not held up by a transcript that cannot be saved", async () => {
    const { models } = await setup();
    await claude("thread-elsewhere", "turn-x", delta("Working"));
    await claude("thread-elsewhere", "turn-x", result("Done."));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(models.scheduler.pending()).toEqual([]);
    await expect(models.scheduler.flushAll()).resolves.toBeUndefined();
  });
});
