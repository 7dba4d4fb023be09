// @vitest-environment jsdom
// The settings window and the turn checks read the page's one set of provider accounts: what
// Settings finds or changes counts for the next start without a reload.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/testing/fakeBridge";
import { ConversationStore } from "../features/chat/conversationStore";
import { DraftStore } from "../features/chat/drafts";
import type { ChatModels } from "../features/chat/instances";
import { FakeTranscriptCore } from "../features/chat/testing/fakeTranscriptCore";
import { ThreadsModel } from "../features/chat/threadsModel";
import { TranscriptSaveScheduler } from "../features/chat/transcriptScheduler";
import { TranscriptStore } from "../features/chat/transcripts";
import { providerAccounts, resetProviderAccounts } from "../features/providers/instances";
import { App } from "./App";
import { MemoryStorage } from "../bridge/testing/memoryStorage";

vi.setConfig({ testTimeout: 30_000 });

const CHATS = "/home/u/.local/share/tavrin/chats";

let bridge: FakeBridge;
let uninstall: () => void;

beforeAll(() => {
  const target = window as unknown as { PointerEvent?: typeof MouseEvent };
  if (!target.PointerEvent) target.PointerEvent = class extends MouseEvent {};
});
beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge.unknown = () => null;
  bridge.answer("audit_recent", []).answer("claude_runtime_status", { available: false });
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
  const box = screen.getByRole("textbox", { name: "Message" });
  fireEvent.change(box, { target: { value: text } });
  await act(async () => {
    fireEvent.keyDown(box, { key: "Enter" });
  });
}

it("a Cursor sign-in found by the settings window is seen by the next start without a reload", async () => {
  // Cursor Agent is installed and signed in only after the check made at page start and the
  // one made again before the first start.
  bridge.answerOnce("cursor_runtime_status", { available: false }).answerOnce("cursor_runtime_status", { available: false });
  bridge.answer("cursor_runtime_status", { available: true, loggedIn: true, authVerified: true, email: "a@b.c" }).answer("cursor_models", [{ id: "auto" }]);
  const threads = renderApp();
  await waitFor(() => expect(threads.getState().list.workspacePath).toBe(CHATS));

  fireEvent.change(screen.getByRole("combobox", { name: "Thread provider" }), { target: { value: "cursor" } });
  await send("Hello");
  expect(screen.getByRole("alert").textContent).toBe("Install Cursor Agent, then sign in before using the Cursor provider.");

  fireEvent.click(screen.getByRole("button", { name: "Settings" }));
  // The window's code loads on demand, which can take a while on a cold transform cache.
  fireEvent.click(await screen.findByRole("button", { name: /^Models & accounts/ }, { timeout: 15_000 }));
  const row = await screen.findByRole("button", { name: /^Cursor/ });
  await waitFor(() => expect(row.textContent).toBe("CursorConnected"));
  expect(providerAccounts().connections.getState().cursor?.loggedIn).toBe(true);
  fireEvent.click(screen.getByRole("button", { name: "Close settings" }));

  await send("Hello");
  expect(screen.getByRole("alert").textContent).not.toBe("Install Cursor Agent, then sign in before using the Cursor provider.");
});

it("Cursor and the Codex runtime with its OpenAI account are checked once at page start", async () => {
  bridge
    .answer("cursor_runtime_status", { available: true, loggedIn: true, authVerified: true, email: "a@b.c" }).answer("cursor_models", [{ id: "auto" }])
    .answer("codex_runtime_status", { available: true, compatible: true, path: "/bin/codex" })
    .answer("codex_rpc", ({ method }: { method: string }) => (method === "account/read" ? { runtimeInstance: "rt-1", account: { type: "apiKey", email: null } } : { data: [{ id: "gpt-5" }] }));
  const threads = renderApp();
  await waitFor(() => expect(threads.getState().list.workspacePath).toBe(CHATS));
  await waitFor(() => expect(providerAccounts().openai.getState().account).toEqual({ type: "apiKey", email: null }));
  expect(providerAccounts().connections.getState().cursor?.loggedIn).toBe(true);
  expect(bridge.callsOf("cursor_runtime_status")).toHaveLength(1);
  expect(bridge.callsOf("codex_runtime_status")).toHaveLength(1);
  expect((bridge.callsOf("codex_rpc") as Array<{ method: string }>).filter((call) => call.method === "account/read")).toHaveLength(1);
});

it("without the Codex runtime the OpenAI account is not asked for", async () => {
  bridge.answer("codex_runtime_status", { available: false });
  const threads = renderApp();
  await waitFor(() => expect(threads.getState().list.workspacePath).toBe(CHATS));
  await waitFor(() => expect(providerAccounts().openai.getState().runtime?.available).toBe(false));
  expect(bridge.callsOf("codex_rpc")).toEqual([]);
});

it("the saved OpenRouter and LM Studio key flags are read at start, a failed read counting as no key", async () => {
  bridge.answer("has_openrouter_key", true).fail("has_lmstudio_key", "The OS credential store didn't respond.");
  const threads = renderApp();
  await waitFor(() => expect(threads.getState().list.workspacePath).toBe(CHATS));
  await waitFor(() => expect(providerAccounts().connections.getState().savedKeys).toEqual({ openrouter: true, lmstudio: false }));
  expect(bridge.callsOf("has_openrouter_key")).toHaveLength(1);
});
