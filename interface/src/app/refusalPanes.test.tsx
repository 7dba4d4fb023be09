// @vitest-environment jsdom
// A start refused for a provider that is not ready opens the settings pane that mends it, and
// its line goes when the user turns to another workspace or thread.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/testing/fakeBridge";
import { MemoryStorage } from "../bridge/testing/memoryStorage";
import { ConversationStore } from "../features/chat/conversationStore";
import { DraftStore } from "../features/chat/drafts";
import type { ChatModels } from "../features/chat/instances";
import { FakeTranscriptCore } from "../features/chat/testing/fakeTranscriptCore";
import { ThreadsModel } from "../features/chat/threadsModel";
import { TranscriptSaveScheduler } from "../features/chat/transcriptScheduler";
import { TranscriptStore } from "../features/chat/transcripts";
import { resetProviderAccounts } from "../features/providers/instances";
import { App } from "./App";

vi.setConfig({ testTimeout: 30_000 });

const CHATS = "/home/u/.local/share/tavrin/chats";
const PROJECT = "/home/u/src/atlas";

let bridge: FakeBridge;
let uninstall: () => void;

beforeAll(() => {
  const target = window as unknown as { PointerEvent?: typeof MouseEvent };
  if (!target.PointerEvent) target.PointerEvent = class extends MouseEvent {};
});
beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge.unknown = () => null;
  // A fresh profile: no model runtime, no Claude Zedi, no Cursor Agent.
  bridge.answer("audit_recent", []).answer("codex_runtime_status", { available: false }).answer("claude_runtime_status", { available: false }).answer("cursor_runtime_status", { available: false });
  resetProviderAccounts();
});
afterEach(() => {
  cleanup();
  uninstall();
});

function renderApp() {
  const storage = new MemoryStorage([["zelk.workspaceMode", "chat"]]);
  const conversations = new ConversationStore({ scheduleFrame: (run) => (queueMicrotask(run), () => undefined) });
  const transcripts = new TranscriptStore(new FakeTranscriptCore());
  const threads = new ThreadsModel({ conversations, transcripts, storage, normalChatWorkspace: async () => CHATS, localThreadList: async () => [], confirm: () => true });
  const scheduler = new TranscriptSaveScheduler({ save: (id) => threads.saveTranscript(id), setDirty: () => undefined, report: () => undefined });
  const drafts = new DraftStore({ ...storage, flush: async () => undefined }, { set: () => 0, clear: () => undefined }, () => () => undefined);
  const models: ChatModels = { conversations, transcripts, scheduler, threads, drafts };
  render(<App models={models} />);
  return threads;
}

async function send(text: string) {
  fireEvent.change(screen.getByRole("textbox", { name: "Message" }), { target: { value: text } });
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
  });
}

const paneTitle = () => document.querySelector(".settings-pane-title")?.textContent;
const lineError = () => document.querySelector(".view-line-error")?.textContent ?? null;

it.each([
  ["OpenAI, the default provider, without its runtime opens Runtime", null, "Set up the model runtime before starting this prompt.", "Runtime"],
  ["Claude without Claude Zedi opens Models & accounts", "claude", "Install Claude Zedi, then sign in or add an Anthropic API key before using the Claude provider.", "Models & accounts"],
])("%s", async (_name, provider, error, pane) => {
  const threads = renderApp();
  await waitFor(() => expect(threads.getState().list.workspacePath).toBe(CHATS));
  fireEvent.change(screen.getByRole("combobox", { name: "Thread provider" }), { target: { value: provider ?? "openai" } });
  await send("Hello");
  expect(lineError()).toBe(error);
  // The window's code loads on demand, which can take a while on a cold transform cache.
  await waitFor(() => expect(paneTitle()).toBe(pane), { timeout: 15_000 });
  expect(document.querySelector(".settings-nav-item[aria-current=page]")?.textContent).toContain(pane);
});

it("the refusal's line goes when another workspace is selected, and when a thread opens", async () => {
  const threads = renderApp();
  await waitFor(() => expect(threads.getState().list.workspacePath).toBe(CHATS));
  fireEvent.change(screen.getByRole("combobox", { name: "Thread provider" }), { target: { value: "openai" } });
  await send("Hello");
  expect(lineError()).toBe("Set up the model runtime before starting this prompt.");
  await act(async () => void (await threads.addProject(PROJECT)));
  expect(lineError()).toBeNull();

  await send("Hello again");
  expect(lineError()).toBe("Set up the model runtime before starting this prompt.");
  act(() => threads.rememberThread({ id: "c1", name: "Atlas plan", preview: "plan", cwd: PROJECT, updatedAt: 1, modelProvider: "claude" }));
  bridge.answer("local_transcript_page_read", { thread: null, messages: [], activities: [], nextCursor: null });
  await act(async () => void (await threads.openThread("c1")));
  expect(threads.getState().openThreadId).toBe("c1");
  expect(lineError()).toBeNull();
});
