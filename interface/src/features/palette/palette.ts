// The command palette as data: its entries (commands, thread tools, Git views, workflows,
// projects and threads), the matching of a query against them, their grouping and the
// selection the arrow keys move.

export type DockTabId = "files" | "review" | "agents" | "terminal" | "checkpoints" | "worktrees" | "usage" | "tools" | "git";
export type GitView = "changes" | "history" | "pulls";

export type PaletteAction =
  | { kind: "newThread" }
  | { kind: "openSettings" }
  | { kind: "dockTab"; tab: DockTabId }
  | { kind: "gitRoute"; view: GitView; control: string | null }
  | { kind: "workflow"; id: string }
  | { kind: "project"; id: string }
  | { kind: "thread"; id: string };

export type PaletteGroup = "Commands" | "Git" | "Workflows" | "Projects" | "Threads";
export const GROUPS: readonly PaletteGroup[] = ["Commands", "Git", "Workflows", "Projects", "Threads"];

export interface PaletteEntry {
  id: string;
  label: string;
  detail: string;
  group: PaletteGroup;
  icon: string;
  aliases: readonly string[];
  action: PaletteAction;
}

export interface PaletteWorkflow {
  id: string;
  name: string;
  enabled: boolean;
  /** The project's name, or null for "Choose a project" / "Any project" as `anyProject` says. */
  projectName: string | null;
  anyProject: boolean;
  steps: number;
}

export interface PaletteSources {
  projectOpen: boolean;
  /** The Git tab is registered, so its routes can be followed. */
  gitRoutes: boolean;
  workflows: readonly PaletteWorkflow[];
  projects: ReadonlyArray<{ id: string; name: string; path: string }>;
  threads: ReadonlyArray<{ id: string; name: string | null; preview: string }>;
}

const TOOL_ENTRIES: ReadonlyArray<[DockTabId, string, string]> = [
  ["files", "Browse project files", "Navigate, preview, search, and attach files"],
  ["review", "Review working changes", "Inspect and approve the current diff"],
  ["terminal", "Open project terminal", "Run commands in the active project folder"],
  ["agents", "Open agent control", "Watch and manage delegated work"],
  ["checkpoints", "Open checkpoints", "Restore, reapply, accept, and preview saved project states"],
  ["worktrees", "Open worktrees", "Review, apply, merge, recover, and clean up isolated branches"],
  ["usage", "Open thread usage", "Conversation cost estimates, tokens, current context, and request details"],
  ["git", "Open Git workspace", "Changes, commits, branches, pull requests, and history"],
  ["tools", "Open tools & skills", "Project actions, skills, and MCP servers"],
];

const GIT_ENTRIES: ReadonlyArray<[string, string, GitView, string | null, string]> = [
  ["git-changes", "Git: Changes", "changes", null, "Staged, unstaged and new files · stage, unstage, diff"],
  ["git-commit", "Git: Commit…", "changes", "commit", "Write a commit message · nothing is committed until you press Commit"],
  ["git-branch", "Git: Switch or create branch…", "changes", "branch", "Checkout · new branch · branch menu"],
  ["git-fetch", "Git: Fetch…", "changes", "fetch", "Go to Fetch · downloads remote status when pressed; files unchanged"],
  ["git-pull", "Git: Pull (fast-forward)…", "changes", "pull", "Go to Pull · update from the tracked branch when pressed"],
  ["git-push", "Git: Push…", "changes", "push", "Go to Push · upload committed work when pressed · publish"],
  ["git-pulls", "Git: Pull requests", "pulls", "pullRequestSearch", "PR · browse, search, checks, reviews, merge"],
  ["git-history", "Git: History", "history", null, "Commit log for the current branch"],
];

const stepCount = (steps: number) => `${steps} step${steps === 1 ? "" : "s"}`;

/** Every entry the palette offers, in the order it lists them. */
export function paletteEntries(sources: PaletteSources): PaletteEntry[] {
  const entries: PaletteEntry[] = [
    { id: "new-thread", label: "New thread", detail: "Start in the active workspace", group: "Commands", icon: "plus", aliases: [], action: { kind: "newThread" } },
    { id: "open-settings", label: "Open settings", detail: "Models, prompts, tools, and appearance", group: "Commands", icon: "settings", aliases: [], action: { kind: "openSettings" } },
  ];
  if (sources.projectOpen) {
    for (const [tab, label, detail] of TOOL_ENTRIES) entries.push({ id: `tool-${tab}`, label, detail, group: "Commands", icon: tab, aliases: [], action: { kind: "dockTab", tab } });
    if (sources.gitRoutes) {
      for (const [id, label, view, control, detail] of GIT_ENTRIES) {
        const aliases = [id.replace(/-/g, " "), label, ...(id === "git-pulls" ? ["git pr", "git pull requests"] : [])];
        entries.push({ id, label, detail, group: "Git", icon: "git", aliases, action: { kind: "gitRoute", view, control } });
      }
    }
  }
  for (const workflow of sources.workflows) {
    if (!workflow.enabled) continue;
    const where = workflow.projectName ?? (workflow.anyProject ? "Any project" : "Choose a project");
    entries.push({ id: `workflow-${workflow.id}`, label: `Run workflow: ${workflow.name}`, detail: `${where} · ${stepCount(workflow.steps)}`, group: "Workflows", icon: "workflow", aliases: [], action: { kind: "workflow", id: workflow.id } });
  }
  for (const project of sources.projects) {
    entries.push({ id: `project-${project.id}`, label: project.name, detail: project.path, group: "Projects", icon: "folder", aliases: [], action: { kind: "project", id: project.id } });
  }
  entries.push(...threadEntries(sources.threads));
  return entries;
}

/** The threads' entries, in the order given. */
export function threadEntries(threads: PaletteSources["threads"]): PaletteEntry[] {
  return threads.map((thread) => {
    const label = thread.name?.trim() || thread.preview.trim() || "Untitled thread";
    return { id: `thread-${thread.id}`, label, detail: thread.preview.trim() || "Open thread", group: "Threads", icon: "thread", aliases: [], action: { kind: "thread", id: thread.id } };
  });
}

/** The words of a text: lower-case runs of letters and digits. */
export function wordsOf(text: string): string[] {
  return text.normalize("NFC").toLowerCase().split(/[^\p{L}\p{N}]+/u).filter(Boolean);
}

const sortedKey = (words: readonly string[]) => [...words].sort().join(" ");

// An entry's words and alias keys, worked out once per entry rather than on every keystroke.
const entryWords = new WeakMap<PaletteEntry, { words: string[]; aliases: string[] }>();
function wordsOfEntry(entry: PaletteEntry): { words: string[]; aliases: string[] } {
  let found = entryWords.get(entry);
  if (!found) {
    found = { words: [...wordsOf(entry.label), ...wordsOf(entry.detail), ...wordsOf(entry.group)], aliases: entry.aliases.map((alias) => sortedKey(wordsOf(alias))) };
    entryWords.set(entry, found);
  }
  return found;
}

/** The entries a query shows, grouped in the palette's order. */
export function matchEntries(entries: readonly PaletteEntry[], query: string): PaletteEntry[] {
  const asked = wordsOf(query);
  let shown: readonly PaletteEntry[];
  if (asked.length === 0) shown = entries;
  else {
    // A query that names an alias word for word shows only the entries with such an alias.
    const key = sortedKey(asked);
    const named = entries.filter((entry) => entry.aliases.length > 0 && wordsOfEntry(entry).aliases.includes(key));
    shown = named.length > 0 ? named : entries.filter((entry) => {
      const { words } = wordsOfEntry(entry);
      return asked.every((part) => words.some((word) => word.includes(part)));
    });
  }
  return GROUPS.flatMap((group) => shown.filter((entry) => entry.group === group));
}

/** The selection after an arrow key: down and up move by one and stop at the ends. */
export function moveSelection(index: number, key: string, count: number): number {
  if (count === 0) return 0;
  if (key === "ArrowDown") return Math.min(count - 1, index + 1);
  if (key === "ArrowUp") return Math.max(0, index - 1);
  return index;
}

export const PALETTE_PLACEHOLDER = "Search commands, projects, and threads…";
export const NO_MATCH = "No matching command";

/** Where the palette's workflows come from, and how one runs; the workflows set it. */
export interface PaletteWorkflowSource {
  list(): readonly PaletteWorkflow[];
  run(id: string): void;
}

let workflowSource: PaletteWorkflowSource = { list: () => [], run: () => undefined };
export const paletteWorkflows = (): PaletteWorkflowSource => workflowSource;
/** Sets the workflows the palette offers; the answer puts back none. */
export function setPaletteWorkflows(source: PaletteWorkflowSource): () => void {
  workflowSource = source;
  return () => {
    if (workflowSource === source) workflowSource = { list: () => [], run: () => undefined };
  };
}
