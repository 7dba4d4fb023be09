// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../../bridge/testing/fakeBridge";
import { defaultAppSettings } from "../../../features/settings/model";
import { requestPromptMention } from "../../../features/skills/promptMention";
import type { SettingsHost, SaveBundle } from "../context";
import { resetAccounts } from "../accounts";
import { SettingsModal } from "../SettingsModal";
import { registerBuiltInPanes } from "./index";

vi.setConfig({ testTimeout: 20_000 });

let bridge: FakeBridge;
let uninstall: () => void;

function host(): SettingsHost & { saves: SaveBundle[] } {
  const saves: SaveBundle[] = [];
  return {
    saves,
    readSettings: () => defaultAppSettings(),
    subscribeSettings: () => () => undefined,
    readProjects: () => [],
    subscribeProjects: () => () => undefined,
    readProfiles: () => [],
    subscribeProfiles: () => () => undefined,
    save(bundle) {
      saves.push(bundle);
      return null;
    },
    activeProject: () => null,
    showError: () => undefined,
    now: () => new Date(2026, 11, 15),
  };
}

const codexFile = { provider: "codex", path: "/home/u/.codex/AGENTS.md", name: "Global AGENTS.md", status: "ready", content: "CODEX-FILE-RULE", revision: "a".repeat(64), error: null };
const claudeFile = { provider: "claude", path: "/home/u/.claude/CLAUDE.md", name: "Global CLAUDE.md", status: "tooLarge", content: null, revision: null, error: "x" };

beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge.answer("audit_recent", []);
  bridge.answer("provider_auth_status", { openai: "missing", anthropic: "missing", openaiBilling: null, claudeBilling: null });
  bridge.answer("instruction_files_discover_globals", [codexFile, claudeFile]);
  bridge.unknown = () => null;
  resetAccounts();
  registerBuiltInPanes();
});
afterEach(() => {
  cleanup();
  uninstall();
});

describe("the Prompts pane", () => {
  it("keeps the layers as a profile, and a Codex file preset changes only the Codex layer", async () => {
    const application = host();
    render(<SettingsModal host={application} onClose={vi.fn()} pane="prompts" />);
    fireEvent.change(screen.getByRole("textbox", { name: "Global Tavrin Zedi prompt" }), { target: { value: "Use pnpm." } });
    fireEvent.click(screen.getByRole("button", { name: "Save as profile" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Profile name" }), { target: { value: "Work" } });
    fireEvent.click(screen.getByRole("button", { name: "Save all three layers" }));
    fireEvent.click(screen.getByRole("tab", { name: /Codex/ }));
    await waitFor(() => expect(screen.getByText("Your global AGENTS.md")).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "Use for Codex" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(dialog.getAttribute("aria-label")).toContain("Its instructions will be sent with future Codex requests after you save Settings.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Use for Codex" }));
    await waitFor(() => expect(screen.getByText("In use")).toBeTruthy());
    fireEvent.click(screen.getByRole("tab", { name: /Claude/ }));
    await waitFor(() => expect(screen.getByText("This file exceeds the 32 KB limit. Shorten it, then refresh.")).toBeTruthy());
    expect(screen.queryByRole("button", { name: "Use for Claude" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await waitFor(() => expect(application.saves).toHaveLength(1));
    const saved = application.saves[0];
    expect(saved.settings).toMatchObject({ systemPrompt: "Use pnpm.", codexSystemPrompt: "CODEX-FILE-RULE", claudeSystemPrompt: "" });
    expect(saved.profiles).toEqual([expect.objectContaining({ name: "Work", prompt: "Use pnpm.", codexPrompt: "", claudePrompt: "" })]);
    expect(saved.settings.promptProfileId).toMatch(/^global-instruction:openai:/);
  });
});

describe("a request to show a refused mention", () => {
  it("opens the layer's tab with the mention selected, where it stands in the text now", async () => {
    const claudeSystemPrompt = "Prefer small diffs.\nAlways apply @review first.";
    const application = { ...host(), readSettings: () => ({ ...defaultAppSettings(), systemPrompt: "Use pnpm.", claudeSystemPrompt }) };
    // The text moved on since the refusal: the mention is found again.
    requestPromptMention({ layer: "claude", name: "review", start: 3, end: 10, text: "Use @review." });
    render(<SettingsModal host={application} onClose={vi.fn()} pane="prompts" />);
    const field = await screen.findByRole("textbox", { name: "Claude Zedi prompt" }) as HTMLTextAreaElement;
    expect(screen.getByRole("tab", { name: /Claude/ }).getAttribute("aria-selected")).toBe("true");
    await waitFor(() => expect(document.activeElement).toBe(field));
    const at = claudeSystemPrompt.indexOf("@review");
    expect([field.selectionStart, field.selectionEnd]).toEqual([at, at + "@review".length]);
    // The request is taken once: opening the pane again starts on the shared layer.
    cleanup();
    render(<SettingsModal host={application} onClose={vi.fn()} pane="prompts" />);
    expect(screen.getByRole("tab", { name: /Every provider/ }).getAttribute("aria-selected")).toBe("true");
  });
});

describe("the Memory pane", () => {
  it("switches learning on with a chosen model and announces it", async () => {
    let stored: Record<string, unknown> | null = null;
    bridge.answer("preference_learning_list", () => ({ scopes: stored ? [stored] : [], creationRevision: stored ? 1 : 0 }));
    bridge.answer("claude_models", { models: [{ value: "opus" }] });
    bridge.answer("preference_learning_save", (args: { scopeKey: string; value: Record<string, unknown> }) => {
      stored = { ...args.value, scopeKey: args.scopeKey, revision: ((stored?.revision as number | undefined) ?? 0) + 1 };
      return stored;
    });
    render(<SettingsModal host={host()} onClose={vi.fn()} pane="memory" />);
    const switchButton = await screen.findByRole("switch", { name: "Automatically learn preferences" });
    expect((switchButton as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(screen.getByRole("option", { name: "opus" })).toBeTruthy());
    fireEvent.change(screen.getByRole("combobox", { name: "Learning model" }), { target: { value: "opus" } });
    await waitFor(() => expect((screen.getByRole("switch", { name: "Automatically learn preferences" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("switch", { name: "Automatically learn preferences" }));
    await waitFor(() => expect(screen.getByText("Preference learning enabled for App.")).toBeTruthy());
    expect(stored).toMatchObject({ enabled: true, model: "opus", provider: "claude", revision: 2 });
  });

  it("offers a search above eight scopes, keeping the chosen one listed", async () => {
    bridge.answer("preference_learning_list", { scopes: [{ scopeKey: "project:gone", revision: 1, enabled: false, provider: "claude", model: "", markdown: "- Old.", checkpoints: {} }], creationRevision: 1 });
    bridge.answer("claude_models", { models: [] });
    const names = ["orchard", "meadow", "pear-tree", "brook", "hedge", "barn", "well", "pond"];
    const many = { ...host(), readProjects: () => names.map((name, index) => ({ id: `p${index}`, name, path: `/home/u/${name}` })) };
    render(<SettingsModal host={many} onClose={vi.fn()} pane="memory" />);
    const scope = await screen.findByRole("combobox", { name: "Scope" }, { timeout: 10_000 });
    await waitFor(() => expect(within(scope).getAllByRole("option")).toHaveLength(10));
    const search = screen.getByRole("searchbox", { name: "Search scopes" });
    fireEvent.change(search, { target: { value: "PEAR" } });
    expect(within(scope).getAllByRole("option").map((option) => option.textContent)).toEqual(["App — All projects and chats", "pear-tree — Only this project's chats"]);
    fireEvent.change(search, { target: { value: "removed" } });
    expect(within(scope).getAllByRole("option").map((option) => option.textContent)).toEqual(["App — All projects and chats", "Removed project · gone — Saved preferences · project no longer listed"]);
  }, 30_000);

  it("shows no search for eight scopes or fewer", async () => {
    bridge.answer("preference_learning_list", { scopes: [], creationRevision: 0 });
    bridge.answer("claude_models", { models: [] });
    const few = { ...host(), readProjects: () => Array.from({ length: 7 }, (_, index) => ({ id: `p${index}`, name: `p${index}`, path: `/home/u/p${index}` })) };
    render(<SettingsModal host={few} onClose={vi.fn()} pane="memory" />);
    const scope = await screen.findByRole("combobox", { name: "Scope" }, { timeout: 10_000 });
    // The registry is the page's own: until this load answers, it still lists the scopes the test
    // before it loaded.
    await waitFor(() => expect(within(scope).getAllByRole("option")).toHaveLength(8));
    expect(screen.queryByRole("searchbox", { name: "Search scopes" })).toBeNull();
  }, 30_000);
});
