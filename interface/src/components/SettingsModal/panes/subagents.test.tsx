// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../../bridge/testing/fakeBridge";
import { newDestination, typedName, uniqueId } from "../../../features/agents/crewEditing";
import { guidanceStates } from "../../../features/agents/modelGuidance";
import { DEFAULT_OPENAI_MODEL, defaultAppSettings, type AppSettings } from "../../../features/settings/model";
import { resetAccounts } from "../accounts";
import type { SaveBundle, SettingsHost } from "../context";
import { SettingsModal } from "../SettingsModal";

vi.setConfig({ testTimeout: 20_000 });

let bridge: FakeBridge;
let uninstall: () => void;

function host(settings: Partial<AppSettings> = {}, projects: Array<Record<string, unknown>> = []): SettingsHost & { saves: SaveBundle[] } {
  const saves: SaveBundle[] = [];
  return {
    saves,
    readSettings: () => ({ ...defaultAppSettings(), ...settings }),
    subscribeSettings: () => () => undefined,
    readProjects: () => projects.map((project) => ({ id: String(project.id), ...project })),
    subscribeProjects: () => () => undefined,
    readProfiles: () => [],
    subscribeProfiles: () => () => undefined,
    save: (bundle) => {
      saves.push(bundle);
      return null;
    },
    activeProject: () => null,
    showError: () => undefined,
    readiness: () => ({ openAiSignedIn: true, claudeReady: true, codexRuntimeAvailable: true, openRouterReady: true, lmStudioReady: true, cursorReady: true }),
    now: () => new Date(2026, 0, 5, 12),
  };
}

beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge.unknown = () => null;
  bridge.answer("audit_recent", []);
  resetAccounts();
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  uninstall();
});

const addDestination = (name: string, provider = "claude") => {
  fireEvent.change(screen.getAllByLabelText("Sub-agent name")[0], { target: { value: name } });
  fireEvent.change(screen.getAllByLabelText("Sub-agent provider")[0], { target: { value: provider } });
  fireEvent.click(screen.getAllByRole("button", { name: "Add sub-agent" })[0]);
};

describe("the Sub-agents pane", () => {
  it("adds destinations with unique ids, keeps the limit within the enabled ones and saves the crew", async () => {
    const window = host();
    render(<SettingsModal pane="agents" host={window} onClose={() => undefined} />);
    await screen.findByText("Reusable sub-agent setup");
    fireEvent.click(screen.getByRole("button", { name: "Edit defaults" }));
    addDestination("Reviewer!");
    addDestination("reviewer");
    addDestination("fast", "cursor");
    const list = screen.getAllByRole("list", { name: "Sub-agent destinations" })[0];
    expect(within(list).getAllByRole("listitem").map((item) => item.getAttribute("data-destination"))).toEqual(["reviewer", "reviewer-2", "fast"]);
    fireEvent.click(screen.getByRole("switch", { name: "Allow sub-agent spawning" }));
    const more = screen.getByRole("button", { name: "More at once" });
    fireEvent.click(more);
    fireEvent.click(more);
    fireEvent.click(more);
    expect(screen.getByLabelText("Max running at once").textContent).toBe("3");
    expect((more as HTMLButtonElement).disabled).toBe(true);
    // Turning one destination off lowers a limit it no longer fits.
    fireEvent.click(screen.getByRole("switch", { name: "Enable fast" }));
    expect(screen.getByLabelText("Max running at once").textContent).toBe("2");
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    const saved = window.saves.at(-1)!.settings;
    expect(saved.subagentsEnabled).toBe(true);
    expect(saved.subagentMax).toBe(2);
    expect(saved.childAgents.targets.map((target) => [target.id, target.provider, target.enabled])).toEqual([["reviewer", "claude", true], ["reviewer-2", "claude", true], ["fast", "cursor", false]]);
  });

  it("flags a destination that cannot run and edits one in its form", async () => {
    render(<SettingsModal pane="agents" host={host({ childAgents: { enabled: true, targets: [newDestination("openrouter", "router", new Set(), 0)] } })} onClose={() => undefined} />);
    await screen.findByText("Reusable sub-agent setup");
    fireEvent.click(screen.getByRole("button", { name: "Edit defaults" }));
    expect(screen.getByText("OpenRouter needs a fully qualified model, for example `x-ai/grok-4.5`.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Configure router" }));
    fireEvent.change(screen.getByLabelText("Model"), { target: { value: "x-ai/grok-4.5" } });
    expect(screen.queryByText("OpenRouter needs a fully qualified model, for example `x-ai/grok-4.5`.")).toBeNull();
    fireEvent.change(screen.getByLabelText("Reasoning"), { target: { value: "agent" } });
    expect(screen.getByText(/Main agent decides · up to High/)).toBeTruthy();
  });

  it("creates presets up to 12 and applies one to the defaults", async () => {
    const presets = Array.from({ length: 11 }, (_, i) => ({ id: `p${i}`, name: `Preset ${i}`, policy: { enabled: false, maxConcurrent: 1, childAgents: { enabled: true, targets: [] } } }));
    const window = host({ childAgentPresets: presets });
    render(<SettingsModal pane="agents" host={window} onClose={() => undefined} />);
    await screen.findByText("11 of 12");
    fireEvent.click(screen.getByRole("button", { name: "Create preset" }));
    fireEvent.change(screen.getByLabelText("Preset name"), { target: { value: "Review crew" } });
    fireEvent.click(screen.getByRole("button", { name: "Create and configure" }));
    expect(screen.getByText("12 of 12")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Create preset" }) as HTMLButtonElement).disabled).toBe(true);
    const preset = screen.getAllByRole("listitem").find((item) => item.getAttribute("data-preset") === "review-crew")!;
    fireEvent.click(within(preset).getByRole("button", { name: "Apply" }));
    fireEvent.click(within(preset).getByRole("button", { name: "Chats & project defaults" }));
    expect(screen.getByText("Review crew is now the sub-agent setup for Chats & project defaults.")).toBeTruthy();
  });

  it("applies a preset to a project without a setup of its own, then resets it to the chat defaults", async () => {
    const presets = [{ id: "review", name: "Review", policy: { enabled: true, maxConcurrent: 1, childAgents: { enabled: true, targets: [newDestination("claude", "reviewer", new Set(), 0)] } } }];
    const window = host({ childAgentPresets: presets }, [{ id: "harbour", name: "harbour", path: "/p/harbour" }]);
    render(<SettingsModal pane="agents" host={window} onClose={() => undefined} />);
    const preset = (await screen.findAllByRole("listitem")).find((item) => item.getAttribute("data-preset") === "review")!;
    fireEvent.click(within(preset).getByRole("button", { name: "Apply" }));
    fireEvent.click(within(preset).getByRole("button", { name: "harbour" }));
    expect(screen.getByText("Review is now the sub-agent setup for harbour.")).toBeTruthy();
    fireEvent.click(within(preset).getByRole("button", { name: "Apply" }));
    fireEvent.click(within(preset).getByRole("button", { name: "Reset harbour to chat defaults" }));
    expect(screen.getByText("harbour now uses Chats & project defaults.")).toBeTruthy();
    fireEvent.click(within(preset).getByRole("button", { name: "Apply" }));
    fireEvent.click(within(preset).getByRole("button", { name: "harbour" }));
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    expect(window.saves.at(-1)!.projects[0].overrides).toMatchObject({ subagents: { enabled: true, maxConcurrent: 1, childAgents: { targets: [{ id: "reviewer" }] } } });
  });

  it("edits a project's own setup, and gives it back to the app defaults", async () => {
    const window = host({}, [{ id: "harbour", name: "harbour", path: "/p/harbour", overrides: { run: { command: "make" } } }]);
    render(<SettingsModal pane="agents" host={window} onClose={() => undefined} />);
    await screen.findByText("Reusable sub-agent setup");
    fireEvent.click(screen.getByRole("button", { name: "Edit defaults" }));
    fireEvent.change(screen.getByLabelText("Edit defaults for"), { target: { value: "harbour" } });
    addDestination("reviewer");
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    const saved = window.saves.at(-1)!;
    expect(saved.projects[0].overrides).toMatchObject({ run: { command: "make" }, subagents: { enabled: false, maxConcurrent: 1, childAgents: { targets: [{ id: "reviewer" }] } } });
    expect(saved.settings.childAgents.targets).toEqual([]);
  });

  it("removes a project's own setup with Use app defaults", async () => {
    const window = host({}, [{ id: "harbour", name: "harbour", path: "/p/harbour", overrides: { subagents: { enabled: true, maxConcurrent: 1, childAgents: { enabled: true, targets: [] } } } }]);
    render(<SettingsModal pane="agents" host={window} onClose={() => undefined} />);
    await screen.findByText("Reusable sub-agent setup");
    fireEvent.click(screen.getByRole("button", { name: "Edit defaults" }));
    fireEvent.change(screen.getByLabelText("Edit defaults for"), { target: { value: "harbour" } });
    fireEvent.click(screen.getByRole("button", { name: "Use app defaults for this project" }));
    expect(screen.getByText("harbour now uses Chats & project defaults.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    expect(window.saves.at(-1)!.projects[0].overrides).toBeUndefined();
  });

  it("adds model guidance from the provider's model list, refuses a second entry for the same model and saves the notes", async () => {
    const window = host({ subagentModelGuidance: [{ provider: "openai", model: DEFAULT_OPENAI_MODEL, note: "Quick edits." }] });
    render(<SettingsModal pane="agents" host={window} onClose={() => undefined} />);
    await screen.findByText("Notes for parent agents · 1 of 40");
    // The entry shows the model's label from the list, then its id.
    const saved = screen.getByText("Quick edits.").closest("li")!;
    expect(within(saved).getByText("Sol")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add model" }));
    // The first provider and model without guidance: OpenAI's first listed model.
    expect((screen.getByLabelText("Guidance provider") as HTMLSelectElement).value).toBe("openai");
    const models = screen.getByLabelText("Guidance model") as HTMLSelectElement;
    expect(models.value).toBe("gpt-6-astra");
    const options = [...models.options].map((option) => [option.value, option.disabled]);
    expect(options).toEqual([["gpt-6-astra", false], [DEFAULT_OPENAI_MODEL, true], ["gpt-5.6-terra", false], ["gpt-5.6-luna", false]]);
    expect(models.options[1].textContent).toContain("Already has guidance");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(screen.getByText("Describe when and how to use this model.")).toBeTruthy();
    fireEvent.change(models, { target: { value: DEFAULT_OPENAI_MODEL } });
    expect(screen.getByText(`OpenAI ${DEFAULT_OPENAI_MODEL} already has guidance. Choose another model, or edit that entry instead.`)).toBeTruthy();
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Guidance provider"), { target: { value: "claude" } });
    expect((screen.getByLabelText("Guidance model") as HTMLSelectElement).value).toBe("claude-fable-5");
    fireEvent.change(screen.getByLabelText("Guidance model"), { target: { value: "claude-sonnet-5" } });
    fireEvent.change(screen.getByLabelText("When and how to use it"), { target: { value: "  Careful   review.  " } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    expect(window.saves.at(-1)!.settings.subagentModelGuidance).toEqual([
      { provider: "openai", model: DEFAULT_OPENAI_MODEL, note: "Quick edits." }, { provider: "claude", model: "claude-sonnet-5", note: "Careful review." },
    ]);
  });

  it("offers LM Studio's listed models in the guidance form and says when the server lists none", async () => {
    let listed: unknown = { data: [] };
    bridge.answer("list_lmstudio_models", () => listed);
    const window = host({ subagentModelGuidance: [] });
    render(<SettingsModal pane="agents" host={window} onClose={() => undefined} />);
    fireEvent.click(await screen.findByRole("button", { name: "Add model" }));
    fireEvent.change(screen.getByLabelText("Guidance provider"), { target: { value: "lmstudio" } });
    expect(await screen.findByText("No LM Studio models are available. Start the server and refresh in Settings.")).toBeTruthy();
    expect(screen.queryByLabelText("Guidance model")).toBeNull();
    cleanup();
    resetAccounts();
    listed = { data: [{ id: "qwen-coder" }, { id: "llama-local" }] };
    render(<SettingsModal pane="agents" host={host({ subagentModelGuidance: [] })} onClose={() => undefined} />);
    fireEvent.click(await screen.findByRole("button", { name: "Add model" }));
    fireEvent.change(screen.getByLabelText("Guidance provider"), { target: { value: "lmstudio" } });
    const models = await screen.findByLabelText("Guidance model") as HTMLSelectElement;
    // The list arrives after the switch: the form keeps the empty model until one is chosen.
    expect([...models.options].map((option) => option.value)).toEqual(["", "llama-local", "qwen-coder"]);
    expect(models.value).toBe("");
    // A searchable list: the search narrows it.
    fireEvent.change(screen.getByLabelText("Search Guidance model"), { target: { value: "qwen" } });
    expect([...models.options].map((option) => option.value).filter(Boolean)).toEqual(["qwen-coder"]);
  });

  it("adds, disables and deletes custom agent profiles, storing each change at once", async () => {
    const window = host();
    render(<SettingsModal pane="agents" host={window} onClose={() => undefined} />);
    fireEvent.click(await screen.findByRole("button", { name: "Custom agent profiles" }));
    const add = screen.getByRole("button", { name: "Add custom agent" }) as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText("Agent name"), { target: { value: "  reviewer " } });
    expect(add.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Specialist instructions"), { target: { value: " Review every diff for missing tests. " } });
    fireEvent.click(add);
    const stored = () => bridge.callsOf("state_write").map((call) => call as { key: string; value: unknown }).filter((call) => call.key === "zelk.customAgents").at(-1)?.value;
    await vi.waitFor(() => expect(stored()).toMatchObject([{ name: "reviewer", instructions: "Review every diff for missing tests.", description: "Review every diff for missing tests.", enabled: true }]));
    fireEvent.click(screen.getByRole("switch", { name: "Disable reviewer" }));
    await vi.waitFor(() => expect(stored()).toMatchObject([{ name: "reviewer", enabled: false }]));
    expect(window.saves).toEqual([]);
  });
});

describe("model guidance rules", () => {
  it("marks entries that would not be saved, in order", () => {
    const entries = [
      { provider: "claude" as const, model: "opus", note: "a" }, { provider: "claude" as const, model: "opus", note: "b" },
      { provider: "openai" as const, model: "", note: "c" }, { provider: "cursor" as const, model: "auto", note: "   " },
      ...Array.from({ length: 40 }, (_, i) => ({ provider: "openrouter" as const, model: `x/m${i}`, note: "n" })),
    ];
    const states = guidanceStates(entries);
    expect(states.slice(0, 4)).toEqual([null, "Not saved: another entry already covers this model", "Not saved: choose a model", "Not saved: add instructions"]);
    expect(states.filter((state) => state === null)).toHaveLength(40);
    expect(states.at(-1)).toBe("Not saved: over the 40-model limit");
  });
});

describe("crew editing rules", () => {
  it.each([
    ["Reviewer One", "reviewer-one"], ["--x", "x"], ["a  b!!c", "a-b-c"], ["ÄBC", "bc"],
  ])("types %j as %j", (typed, expected) => {
    expect(typedName(typed)).toBe(expected);
  });

  it("makes ids unique, then falls back to a time suffix", () => {
    const taken = new Set(["reviewer", ...Array.from({ length: 98 }, (_, i) => `reviewer-${i + 2}`)]);
    expect(uniqueId("reviewer", new Set(["reviewer"]), "agent", 0)).toBe("reviewer-2");
    expect(uniqueId("reviewer", taken, "agent", 36 ** 3)).toBe("reviewer-1000");
    expect(uniqueId("!!!", new Set(), "crew-preset", 0)).toBe("crew-preset");
  });
});
