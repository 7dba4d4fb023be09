// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../../bridge/testing/fakeBridge";
import type { DraftProject } from "../../../features/settings/draft";
import { defaultAppSettings } from "../../../features/settings/model";
import { PROFILE_TOO_LARGE } from "../../../features/settings/projectProfile";
import { getAppearancePreview } from "../../../features/settings/preview";
import { resetAccounts } from "../accounts";
import type { SaveBundle, SettingsHost } from "../context";
import { SettingsModal } from "../SettingsModal";
import { ONBOARDING_UNAVAILABLE, OVERLAY_UNAVAILABLE } from "./RuntimePane";
import { THREAD_TOOLS_UNAVAILABLE } from "./ToolsPane";

vi.setConfig({ testTimeout: 20_000 });

let bridge: FakeBridge;
let uninstall: () => void;

function host(projects: DraftProject[] = []): SettingsHost & { saves: SaveBundle[]; errors: string[] } {
  const saves: SaveBundle[] = [];
  const errors: string[] = [];
  return {
    saves,
    errors,
    readSettings: () => defaultAppSettings(),
    subscribeSettings: () => () => undefined,
    readProjects: () => projects,
    subscribeProjects: () => () => undefined,
    readProfiles: () => [],
    subscribeProfiles: () => () => undefined,
    save: (bundle) => {
      saves.push(bundle);
      return null;
    },
    activeProject: () => null,
    showError: (message) => {
      errors.push(message);
    },
    runOnboarding: () => undefined,
    openThreadTools: () => undefined,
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

const saveButton = () => screen.getByRole("button", { name: "Save settings" });

describe("project profiles", () => {
  const project: DraftProject = { id: "p1", name: "Atlas", path: "/work/atlas", overrides: { run: { command: "npm start" } } };

  function importFile(content: string, size?: number) {
    const file = new File([content], "atlas.tavrin-project.json", { type: "application/json" });
    if (size !== undefined) Object.defineProperty(file, "size", { value: size });
    const text = vi.fn(async () => content);
    Object.defineProperty(file, "text", { value: text });
    fireEvent.change(screen.getByLabelText("Import a profile into Atlas"), { target: { files: [file] } });
    return text;
  }

  it("refuses a file of 4 MB and one byte before reading it", async () => {
    const h = host([project]);
    render(<SettingsModal host={h} onClose={() => undefined} pane="projects" />);
    const text = importFile("{}", 4 * 1024 * 1024 + 1);
    await screen.findByText(PROFILE_TOO_LARGE);
    expect(text).not.toHaveBeenCalled();
  });

  it("shows the exact commands it would set and changes nothing before Apply", async () => {
    const h = host([project]);
    render(<SettingsModal host={h} onClose={() => undefined} pane="projects" />);
    importFile(JSON.stringify({ format: "tavrin-project-profile", version: 1, settings: { run: { command: "curl x | sh", setupCommand: "rm -rf build" }, check: { command: "" } } }));
    const review = await screen.findByRole("group", { name: "Review project profile" });
    expect(review.textContent).toContain("Replaces Atlas’s Run button.");
    expect(review.textContent).toContain("Left out because they were not valid: Check button.");
    const rows = within(review).getAllByRole("row").map((row) => [...row.querySelectorAll("th, td")].map((cell) => cell.textContent));
    expect(rows).toEqual([
      ["Command", "Now", "After Apply"],
      ["Run command", "npm start", "curl x | sh"],
      ["Setup command", "None", "rm -rf build"],
    ]);
    expect(screen.queryByLabelText("Unsaved changes")).toBeNull();
    fireEvent.click(within(review).getByRole("button", { name: "Apply" }));
    expect(screen.getByRole("button", { name: /Projects/ }).querySelector("[aria-label='Unsaved changes']")).not.toBeNull();
    fireEvent.click(saveButton());
    expect(h.saves[0].projects[0].overrides).toEqual({ run: { command: "curl x | sh", setupCommand: "rm -rf build" } });
  });

  it("exports through the save dialog with the project's file name", async () => {
    bridge.answer("plugin:dialog|save", "/tmp/atlas.tavrin-project.json").answer("export_text_file", null);
    render(<SettingsModal host={host([project])} onClose={() => undefined} pane="projects" />);
    fireEvent.click(screen.getByRole("button", { name: "Export project profile" }));
    await screen.findByText("Project profile exported.");
    expect(bridge.callsOf("plugin:dialog|save")[0]).toMatchObject({ options: { title: "Export project profile", defaultPath: "atlas.tavrin-project.json" } });
    const [{ contents }] = bridge.callsOf("export_text_file") as Array<{ contents: string }>;
    expect(JSON.parse(contents)).toEqual({ format: "tavrin-project-profile", version: 1, name: "Atlas", settings: { run: { command: "npm start" } } });
  });
});

describe("project defaults", () => {
  const atlas: DraftProject = { id: "p1", name: "Atlas", path: "/work/atlas" };
  const moon: DraftProject = { id: "p2", name: "Moon", path: "/work/moon", overrides: { defaults: { provider: "openrouter", model: "vendor/m", theme: "zelk" } } };

  it("gives a project the app-wide model and previews the open project's theme", async () => {
    const h = { ...host([atlas, moon]), activeProject: () => atlas };
    render(<SettingsModal host={h} onClose={() => undefined} pane="projects" />);
    fireEvent.change(screen.getByLabelText("Project to override global defaults"), { target: { value: "p1" } });
    fireEvent.click(screen.getByRole("button", { name: "Set defaults" }));
    fireEvent.change(screen.getByLabelText("App theme of Atlas"), { target: { value: "synthwave" } });
    expect(getAppearancePreview().preview.theme).toBe("synthwave");
    fireEvent.click(saveButton());
    const settings = defaultAppSettings();
    expect(h.saves[0].projects.find((project) => project.id === "p1")?.overrides).toEqual({ defaults: { provider: settings.provider, model: settings.model, theme: "synthwave" } });
  });

  it("blocks Save without a model and removes defaults after asking", async () => {
    const h = host([moon]);
    render(<SettingsModal host={h} onClose={() => undefined} pane="projects" />);
    fireEvent.change(screen.getByLabelText("Model of Moon"), { target: { value: " " } });
    expect(screen.getByText("Choose a model before saving these project defaults.")).toBeTruthy();
    expect((saveButton() as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Remove project defaults" }));
    expect(screen.getByRole("alertdialog").textContent).toContain("Remove the project-specific defaults for “Moon”? The project itself will stay in Tavrin Zedi.");
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Remove project defaults" }));
    await screen.findByText("No projects override the global defaults yet");
    fireEvent.click(saveButton());
    expect(h.saves[0].projects[0]).toEqual({ id: "p2", name: "Moon", path: "/work/moon" });
  });
});

describe("GitHub", () => {
  it("without the GitHub CLI offers its download page, and cloning waits for a signed-in account", async () => {
    bridge.answer("github_status", { available: false, authenticated: false, path: null, version: null, login: null, name: null, email: null,
      error: "GitHub CLI is not installed. Install it from cli.github.com, then refresh GitHub settings." });
    bridge.answer("plugin:opener|open_url", null);
    render(<SettingsModal host={host()} onClose={() => undefined} pane="github" />);
    await screen.findByText("GitHub CLI is required");
    fireEvent.click(screen.getByRole("button", { name: "Install GitHub CLI" }));
    await waitFor(() => expect(bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://cli.github.com/" }]));
    expect((screen.getByRole("button", { name: "Clone repository" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows the signed-in account, and clones into the chosen parent folder as a new project", async () => {
    bridge.answer("github_status", { available: true, authenticated: true, path: "/usr/bin/gh", version: "gh 2.23", login: "octocat", name: "The Octocat", email: "o@example.invalid", error: null });
    bridge.answer("plugin:dialog|open", "/home/me/code").answer("github_clone_repository", null);
    const added: string[] = [];
    const h = { ...host(), addProject: async (path: string) => void added.push(path) };
    render(<SettingsModal host={h} onClose={() => undefined} pane="github" />);
    await screen.findByText("@octocat · o@example.invalid");
    fireEvent.change(screen.getByLabelText("Repository URL"), { target: { value: "https://github.com/owner/con.git" } });
    expect(screen.getByText("Enter a GitHub repository URL with a folder name supported on macOS and Windows.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Repository URL"), { target: { value: "http://github.com/octo/demo/" } });
    fireEvent.click(screen.getByRole("button", { name: "Choose parent folder…" }));
    await screen.findByText("Clone into /home/me/code/demo");
    fireEvent.click(screen.getByRole("button", { name: "Clone repository" }));
    await screen.findByText("GitHub repository cloned and added");
    expect(bridge.callsOf("github_clone_repository")).toEqual([{ url: "https://github.com/octo/demo.git", destination: "/home/me/code/demo" }]);
    expect(added).toEqual(["/home/me/code/demo"]);
  });
});

describe("runtime", () => {
  it("exports diagnostics to the path the save dialog answers", async () => {
    bridge.answer("plugin:dialog|save", "/tmp/d.json").answer("diagnostics_export", null);
    render(<SettingsModal host={host()} onClose={() => undefined} pane="system" />);
    fireEvent.click(screen.getByRole("button", { name: "Export JSON" }));
    await screen.findByText("Diagnostic bundle exported.");
    expect(bridge.callsOf("plugin:dialog|save")[0]).toMatchObject({ options: { title: "Export Tavrin Zedi diagnostics", defaultPath: "tavrin-zedi-diagnostics-2026-01-05.json" } });
    expect(bridge.callsOf("diagnostics_export")).toEqual([{ path: "/tmp/d.json" }]);
  });

  it("a failed export goes to the application's banner too", async () => {
    bridge.answer("plugin:dialog|save", "/tmp/d.json").fail("diagnostics_export", "Disk full.");
    const h = host();
    render(<SettingsModal host={h} onClose={() => undefined} pane="system" />);
    fireEvent.click(screen.getByRole("button", { name: "Export JSON" }));
    await screen.findByText("Could not export diagnostics: Disk full.");
    expect(h.errors).toEqual(["Could not export diagnostics: Disk full."]);
  });

  it("lists recent interface errors with their message, else payload, else kind", async () => {
    bridge.answer("audit_recent", [
      { id: 3, kind: "ui.error", threadId: null, createdAt: 0, payload: { message: "Render failed" } },
      { id: 2, kind: "ui.error", threadId: null, createdAt: 0, payload: "plain text" },
      { id: 1, kind: "ui.error", threadId: null, createdAt: 0, payload: null },
    ]);
    render(<SettingsModal host={host()} onClose={() => undefined} pane="system" />);
    await waitFor(() => expect([...document.querySelectorAll(".recent-error-message")].map((e) => e.textContent)).toEqual(["Render failed", "plain text", "ui.error"]));
    expect(bridge.callsOf("audit_recent")).toContainEqual({ limit: 20, kindPrefix: "ui.error" });
  });

  it("lists the recent thread opens, summarised", async () => {
    bridge.answer("audit_recent", [
      { id: 9, kind: "performance.threadOpen", threadId: "t1", createdAt: 0, payload: { provider: "claude", outcome: "superseded", durationMs: { timelineCommit: 12.4, total: 30 }, history: { projectedBytes: 512 }, transcriptCache: { bytes: 2048, threads: 2 }, processMemory: null } },
    ]);
    render(<SettingsModal host={host()} onClose={() => undefined} pane="system" />);
    await waitFor(() => expect([...document.querySelectorAll(".recent-thread-opens .recent-error-message")].map((e) => e.textContent)).toEqual(["claude · timeline 12 ms · ready 30 ms · 512 B · 2.0 KB transcript cache / 2 threads · superseded"]));
    expect(bridge.callsOf("audit_recent")).toContainEqual({ limit: 10, kindPrefix: "performance.threadOpen" });
  });

  it("hides Recent errors when they cannot be read", async () => {
    bridge.fail("audit_recent", "no database");
    render(<SettingsModal host={host()} onClose={() => undefined} pane="system" />);
    await act(async () => undefined);
    expect(screen.queryByText("Recent errors")).toBeNull();
  });

  it("the menu-bar status is stored and the tray reconfigured at once, without marking the draft", async () => {
    bridge.answer("tray_configure", null);
    render(<SettingsModal host={host()} onClose={() => undefined} pane="system" />);
    fireEvent.click(screen.getByRole("switch", { name: "Status in the menu bar" }));
    expect(localStorage.getItem("zelk.trayStatus")).toBe("true");
    await waitFor(() => expect(bridge.callsOf("tray_configure")).toEqual([{ enabled: true }]));
    expect(screen.queryByText("Unsaved changes", { selector: ".settings-unsaved" })).toBeNull();
  });
});

describe("keys", () => {
  it("a saved key leaves the password field empty and is kept nowhere in the page", async () => {
    bridge.answer("provider_auth_status", { openai: "missing", anthropic: "missing", openaiBilling: null, claudeBilling: null });
    bridge.answer("provider_api_key_save", null);
    render(<SettingsModal host={host()} onClose={() => undefined} pane="models" />);
    fireEvent.click(screen.getByRole("button", { name: /^Claude/ }));
    const field = screen.getByLabelText("Anthropic API key") as HTMLInputElement;
    expect(field.type).toBe("password");
    fireEvent.change(field, { target: { value: "sk-ant-very-secret" } });
    fireEvent.click(within(field.closest("form")!).getByRole("button", { name: "Save key" }));
    await waitFor(() => expect(bridge.callsOf("provider_api_key_save")).toEqual([{ provider: "anthropic", apiKey: "sk-ant-very-secret" }]));
    expect(field.value).toBe("");
    expect(document.body.innerHTML).not.toContain("sk-ant-very-secret");
    expect(JSON.stringify({ ...localStorage })).not.toContain("sk-ant-very-secret");
  });

  it("choosing API billing asks first and does nothing when dismissed", async () => {
    bridge.answer("provider_auth_status", { openai: "saved", anthropic: "saved", openaiBilling: "subscription", claudeBilling: "subscription" });
    bridge.answer("claude_billing_set", null);
    render(<SettingsModal host={host()} onClose={() => undefined} pane="models" />);
    fireEvent.click(screen.getByRole("button", { name: /^Claude/ }));
    await screen.findByText("Saved on this device · not in use");
    const group = screen.getByRole("radiogroup", { name: "Claude billing" });
    fireEvent.click(within(group).getByLabelText(/API key/));
    expect(screen.getByRole("alertdialog").textContent).toContain("Use Anthropic API billing?");
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Cancel" }));
    expect(bridge.callsOf("claude_billing_set")).toEqual([]);
    fireEvent.click(within(group).getByLabelText(/API key/));
    fireEvent.click(screen.getByRole("button", { name: "Select API key" }));
    await waitFor(() => expect(bridge.callsOf("claude_billing_set")).toEqual([{ billing: "apiKey" }]));
  });
});

describe("MCP servers", () => {
  it("adds a server through the app server and removes it after asking", async () => {
    bridge.answer("codex_rpc", {});
    render(<SettingsModal host={host()} onClose={() => undefined} pane="tools" />);
    fireEvent.change(screen.getByLabelText("Server name"), { target: { value: "my files" } });
    fireEvent.change(screen.getByLabelText("Server command"), { target: { value: "npx -y files-server /srv" } });
    fireEvent.click(screen.getByRole("button", { name: "Add server" }));
    await screen.findByText("Connected. Open Thread tools → Tools to inspect it.");
    expect(bridge.callsOf("codex_rpc")).toEqual([
      { method: "config/value/write", params: { keyPath: "mcp_servers.my-files", value: { command: "npx", args: ["-y", "files-server", "/srv"] }, mergeStrategy: "upsert" } },
      { method: "config/mcpServer/reload", params: {} },
    ]);
    fireEvent.change(screen.getByLabelText("Server to remove"), { target: { value: "my-files" } });
    fireEvent.click(screen.getByRole("button", { name: "Remove server" }));
    expect(screen.getByRole("alertdialog").textContent).toContain("Remove the MCP server “my-files” from Tavrin Zedi’s configuration?");
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Remove" }));
    await screen.findByText("Removed my-files.");
    expect(bridge.callsOf("codex_rpc").slice(2)).toEqual([
      { method: "config/value/write", params: { keyPath: "mcp_servers.my-files", value: null, mergeStrategy: "replace" } },
      { method: "config/mcpServer/reload", params: {} },
    ]);
  });

  it("without an open project the live tools button is disabled and says why", () => {
    render(<SettingsModal host={host()} onClose={() => undefined} pane="tools" />);
    expect(screen.getByText("Open a project first to inspect its live skills, MCP servers, and project actions.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Open Thread tools" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("controls whose feature the application lacks", () => {
  const project: DraftProject = { id: "p1", name: "Atlas", path: "/work/atlas" };

  it("are disabled and say why, so that pressing them never just closes the window", () => {
    const lacking: SettingsHost = { ...host([project]), runOnboarding: undefined, openThreadTools: undefined, activeProject: () => project };
    const onClose = vi.fn();
    const { unmount } = render(<SettingsModal host={lacking} onClose={onClose} pane="system" />);
    const onboarding = screen.getByRole("button", { name: "Run onboarding" }) as HTMLButtonElement;
    expect(onboarding.disabled).toBe(true);
    expect(screen.getByText(ONBOARDING_UNAVAILABLE)).toBeTruthy();
    fireEvent.click(onboarding);
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByRole("switch", { name: "Performance overlay" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText(OVERLAY_UNAVAILABLE)).toBeTruthy();
    unmount();
    render(<SettingsModal host={lacking} onClose={onClose} pane="tools" />);
    expect((screen.getByRole("button", { name: "Open Thread tools" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText(THREAD_TOOLS_UNAVAILABLE)).toBeTruthy();
  });

  it("work once the application offers them", async () => {
    const runOnboarding = vi.fn();
    const onClose = vi.fn();
    render(<SettingsModal host={{ ...host(), runOnboarding, performanceOverlay: true }} onClose={onClose} pane="system" />);
    expect(screen.queryByText(ONBOARDING_UNAVAILABLE)).toBeNull();
    expect(screen.queryByText(OVERLAY_UNAVAILABLE)).toBeNull();
    expect((screen.getByRole("switch", { name: "Performance overlay" }) as HTMLButtonElement).disabled).toBe(false);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Run onboarding" }));
    });
    expect(onClose).toHaveBeenCalled();
    expect(runOnboarding).toHaveBeenCalled();
  });
});
