// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/testing/fakeBridge";
import type { DraftProject } from "../../features/settings/draft";
import { defaultAppSettings, type AppSettings } from "../../features/settings/model";
import { getAppearancePreview } from "../../features/settings/preview";
import { appUpdater } from "../../features/settings/updates";
import type { SaveBundle, SettingsHost } from "./context";
import { registerSettingsPane } from "./registry";
import { SettingsModal } from "./SettingsModal";
import { resetAccounts } from "./accounts";

// The whole window renders in each test; under a full parallel run that can pass 5 s.
vi.setConfig({ testTimeout: 20_000 });

let bridge: FakeBridge;
let uninstall: () => void;

interface MemoryHost extends SettingsHost {
  saves: SaveBundle[];
  setSettings(next: AppSettings): void;
  refusal: string | null;
  errors: string[];
}

function memoryHost(projects: DraftProject[] = []): MemoryHost {
  let settings = defaultAppSettings();
  const listeners = new Set<() => void>();
  const host: MemoryHost = {
    saves: [],
    refusal: null,
    errors: [],
    readSettings: () => settings,
    subscribeSettings: (listener) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    setSettings(next) {
      settings = next;
      listeners.forEach((listener) => listener());
    },
    readProjects: () => projects,
    subscribeProjects: () => () => undefined,
    readProfiles: () => [],
    subscribeProfiles: () => () => undefined,
    save(bundle) {
      if (host.refusal) return host.refusal;
      host.saves.push(bundle);
      return null;
    },
    activeProject: () => null,
    showError: (message) => void host.errors.push(message),
    runOnboarding: vi.fn(),
    openThreadTools: vi.fn(),
    now: () => new Date(2026, 11, 15),
  };
  return host;
}

beforeEach(() => {
  ({ bridge, uninstall } = installFakeBridge());
  bridge.answer("audit_recent", []);
  bridge.answer("provider_auth_status", { openai: "missing", anthropic: "missing", openaiBilling: null, claudeBilling: null });
  bridge.unknown = () => null;
  resetAccounts();
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  uninstall();
  vi.useRealTimers();
});

function open(props: Partial<Parameters<typeof SettingsModal>[0]> = {}) {
  const host = (props.host as MemoryHost | undefined) ?? memoryHost();
  const onClose = vi.fn();
  render(<SettingsModal host={host} onClose={onClose} pane="general" {...props} />);
  return { host, onClose };
}

const search = () => screen.getByRole("searchbox", { name: "Search settings" });
const nav = () => within(screen.getByRole("navigation", { name: "Settings sections" }));
const saveButton = () => screen.getByRole("button", { name: "Save settings" }) as HTMLButtonElement;
const question = () => screen.queryByRole("alertdialog");
const escape = () => fireEvent.keyDown(window, { key: "Escape" });

describe("search", () => {
  it("lists the row for max warn; Enter opens its pane and highlights it", async () => {
    open({ pane: "system" });
    fireEvent.change(search(), { target: { value: "max warn" } });
    const results = screen.getByRole("button", { name: /Warn before using Max reasoning/ });
    expect(within(results).getByText("Interface")).toBeTruthy();
    fireEvent.keyDown(search(), { key: "Enter" });
    await waitFor(() => {
      const title = screen.getAllByText("Warn before using Max reasoning").find((element) => element.classList.contains("settings-row-title"));
      expect(title?.closest(".settings-row")?.classList.contains("settings-highlight")).toBe(true);
    });
    expect(screen.getByRole("heading", { level: 2, name: "Interface" })).toBeTruthy();
  });

  it("says nothing matches when one term occurs nowhere, and Escape clears the search without closing", () => {
    const { onClose } = open();
    fireEvent.change(search(), { target: { value: "warn zebra" } });
    expect(screen.getByText("Nothing matches “warn zebra”.")).toBeTruthy();
    fireEvent.keyDown(search(), { key: "Escape" });
    expect((search() as HTMLInputElement).value).toBe("");
    escape();
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("filters the navigation to the matching panes", () => {
    open();
    fireEvent.change(search(), { target: { value: "official channels" } });
    expect(nav().getAllByRole("button").map((button) => button.textContent)).toEqual(["Updates"]);
  });
});

describe("dots, previews and closing", () => {
  it("a theme card previews at once, marks Interface, and Escape asks before discarding", async () => {
    const { onClose } = open();
    fireEvent.click(screen.getByRole("radio", { name: /Light Tavrin/ }));
    expect(getAppearancePreview().preview.theme).toBe("light-tavrin");
    const interfaceItem = nav().getByRole("button", { name: /Interface/ });
    expect(within(interfaceItem).getByLabelText("Unsaved changes")).toBeTruthy();
    expect(within(nav().getByRole("button", { name: /Runtime/ })).queryByLabelText("Unsaved changes")).toBeNull();
    expect(screen.getByText("Unsaved changes", { selector: ".settings-unsaved" })).toBeTruthy();

    escape();
    expect(question()?.textContent).toContain("Discard unsaved settings changes?");
    fireEvent.click(screen.getByRole("button", { name: "Keep editing" }));
    expect(onClose).not.toHaveBeenCalled();
    escape();
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    await waitFor(() => expect(onClose).toHaveBeenCalledOnce());
  });

  it("closing clears every preview", () => {
    open();
    fireEvent.click(screen.getByRole("radio", { name: /^Zelk/ }));
    cleanup();
    expect(getAppearancePreview()).toEqual({ preview: {}, settingsOpen: false });
  });

  it("Escape does nothing while a guarded dialog (a skill removal) is open", () => {
    registerSettingsPane({ id: "skills", view: () => <div role="dialog" data-escape-guard aria-label="Remove skill?" /> });
    const { onClose } = open({ pane: "skills" });
    escape();
    expect(onClose).not.toHaveBeenCalled();
    expect(question()).toBeNull();
  });

  it("follows saved settings changed elsewhere while untouched", () => {
    const host = memoryHost();
    open({ host, pane: "system" });
    act(() => host.setSettings({ ...defaultAppSettings(), notificationsEnabled: false }));
    expect(screen.getByRole("switch", { name: "Desktop notifications" }).getAttribute("aria-checked")).toBe("false");
    expect(screen.queryByText("Unsaved changes", { selector: ".settings-unsaved" })).toBeNull();
  });
});

describe("saving", () => {
  it("a timeout of 0 marks Runtime invalid and disables Save; switching off stores 0", () => {
    const { host } = open({ pane: "system" });
    fireEvent.change(screen.getByRole("textbox", { name: "Timeout in minutes" }), { target: { value: "0" } });
    expect(saveButton().disabled).toBe(true);
    expect(within(nav().getByRole("button", { name: /Runtime/ })).getByLabelText("Unsaved changes")).toBeTruthy();
    expect(screen.getAllByText("Enter a whole number of minutes, 1 or more.").length).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole("switch", { name: "Automatically stop terminal commands" }));
    expect(screen.getByText("No automatic timeout")).toBeTruthy();
    fireEvent.click(saveButton());
    expect(host.saves[0].settings.terminalTimeoutMinutes).toBe(0);
  });

  it("switching the timeout back on restores 5 after an invalid text", () => {
    const { host } = open({ pane: "system" });
    fireEvent.change(screen.getByRole("textbox", { name: "Timeout in minutes" }), { target: { value: "x" } });
    fireEvent.click(screen.getByRole("switch", { name: "Automatically stop terminal commands" }));
    fireEvent.click(screen.getByRole("switch", { name: "Automatically stop terminal commands" }));
    expect((screen.getByRole("textbox", { name: "Timeout in minutes" }) as HTMLInputElement).value).toBe("5");
    fireEvent.click(saveButton());
    expect(host.saves[0].settings.terminalTimeoutMinutes).toBe(5);
  });

  it("hands the normalised record to the application and closes; a refusal writes nothing and stays", () => {
    const host = memoryHost();
    host.refusal = "Sub-agent preparation is running; try again when it finishes.";
    const { onClose } = open({ host });
    fireEvent.click(screen.getByRole("radio", { name: /Synthwave/ }));
    fireEvent.click(saveButton());
    expect(screen.getByRole("alert").textContent).toBe(host.refusal);
    expect(host.saves).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
    host.refusal = null;
    fireEvent.click(saveButton());
    expect(host.saves[0].settings.theme).toBe("synthwave");
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("asks about an unsaved model-guidance entry; Keep editing goes back to it", async () => {
    registerSettingsPane({ id: "agents", view: () => <div className="settings-row"><div className="settings-row-title">Model guidance</div></div> });
    const { host, onClose } = open({ pane: "general" });
    // The sub-agents pane marks its half-typed entry through the draft.
    const { useSettingsWindow } = await import("./context");
    function Marker() {
      const api = useSettingsWindow();
      return <button type="button" onClick={() => api.update((state) => ({ ...state, unsavedGuidance: true }))}>mark</button>;
    }
    registerSettingsPane({ id: "memory", view: Marker });
    fireEvent.click(nav().getByRole("button", { name: /Memory/ }));
    fireEvent.click(screen.getByRole("button", { name: "mark" }));
    expect(within(nav().getByRole("button", { name: /Sub-agents/ })).getByLabelText("Unsaved changes")).toBeTruthy();
    fireEvent.click(saveButton());
    expect(question()?.textContent).toContain("Save settings without your unsaved model guidance entry?");
    fireEvent.click(screen.getByRole("button", { name: "Keep editing" }));
    await waitFor(() => expect(screen.getByRole("heading", { level: 2, name: "Sub-agents" })).toBeTruthy());
    expect(host.saves).toEqual([]);
    fireEvent.click(saveButton());
    fireEvent.click(screen.getByRole("button", { name: "Save without it" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(host.saves).toHaveLength(1);
  });
});

describe("opening", () => {
  it("opens Updates instead of Interface while an application update is available", async () => {
    bridge.answer("plugin:updater|check", { rid: 1, version: "9.0.0" });
    bridge.answer("developer_runtime_updates", { claude: {}, codex: {} });
    await appUpdater.check();
    open({ pane: "general" });
    expect(screen.getByRole("heading", { level: 2, name: "Updates" })).toBeTruthy();
    expect(within(nav().getByRole("button", { name: /Updates/ })).getByLabelText("Update available")).toBeTruthy();
    cleanup();
    open({ pane: "general", initialDraft: { theme: "atari" } });
    expect(screen.getByRole("heading", { level: 2, name: "Interface" })).toBeTruthy();
    expect(getAppearancePreview().preview.theme).toBe("atari");
  });

  it("a pane without content shows its title and description only", () => {
    open({ pane: "workflows" });
    expect(screen.getByRole("heading", { level: 2, name: "Workflows" })).toBeTruthy();
    expect(screen.getByText("Multi-step agent recipes and one-click project actions.")).toBeTruthy();
  });
});
