// The thread tools dock as data: its tabs and headers, the stored tab, the tabs registered so
// far, the keyboard's width steps and tab moves, and the page-wide open state.
import { readStoredValue, writeStoredValue } from "../../features/persistence/store";

export type TabId = "files" | "review" | "agents" | "terminal" | "checkpoints" | "worktrees" | "usage" | "tools" | "git";

export interface TabInfo {
  id: TabId;
  label: string;
  title: string;
}

export const TABS: readonly TabInfo[] = [
  { id: "files", label: "Files", title: "Project files" },
  { id: "review", label: "Review", title: "Review center" },
  { id: "agents", label: "Agents", title: "Agent control" },
  { id: "terminal", label: "Terminal", title: "Terminal" },
  { id: "checkpoints", label: "Checkpoints", title: "Checkpoints" },
  { id: "worktrees", label: "Worktrees", title: "Worktrees" },
  { id: "usage", label: "Usage", title: "Thread usage" },
  { id: "tools", label: "Tools", title: "Tools & skills" },
  { id: "git", label: "Git", title: "Git workspace" },
];

export const TAB_KEY = "zelk.studioTab";
export const DOCK_MIN = 340;
export const DOCK_MAX = 680;
export const DOCK_KEY_STEP = 16;
export const CLOSE_DELAY_MS = 320;

/** The stored tab as the dock reads it: "context" became "files"; anything unknown is "review". */
export function storedTab(value: unknown): TabId {
  if (value === "context") return "files";
  return TABS.some((tab) => tab.id === value) ? (value as TabId) : "review";
}

/** The tab to show: the wanted one when registered, else the first registered tab. */
export function shownTab(wanted: TabId, registered: readonly TabId[]): TabId | null {
  const ordered = TABS.map((tab) => tab.id).filter((id) => registered.includes(id));
  return ordered.includes(wanted) ? wanted : (ordered[0] ?? null);
}

export const clampDock = (width: number): number => Math.min(DOCK_MAX, Math.max(DOCK_MIN, width));

/** The width a key sets on the separator: ArrowLeft widens, ArrowRight narrows, Home and End the bounds. */
export function dockWidthForKey(key: string, width: number): number | null {
  switch (key) {
    case "ArrowLeft": return clampDock(width + DOCK_KEY_STEP);
    case "ArrowRight": return clampDock(width - DOCK_KEY_STEP);
    case "Home": return DOCK_MIN;
    case "End": return DOCK_MAX;
    default: return null;
  }
}

/** The width during a drag: the pointer's travel (leftwards widens) over the page zoom. */
export const dockWidthForDrag = (start: number, dx: number, zoom: number): number => clampDock(start - dx / (zoom > 0 ? zoom : 1));

/** The tab a key in the vertical tab list moves to; both directions wrap. */
export function tabForKey(key: string, current: TabId, tabs: readonly TabId[]): TabId | null {
  const index = tabs.indexOf(current);
  if (tabs.length === 0) return null;
  switch (key) {
    case "ArrowDown":
    case "ArrowRight": return tabs[(index + 1) % tabs.length];
    case "ArrowUp":
    case "ArrowLeft": return tabs[(index - 1 + tabs.length) % tabs.length];
    case "Home": return tabs[0];
    case "End": return tabs[tabs.length - 1];
    default: return null;
  }
}

/** Where a Git route opens the Git tab: a view, the control to focus, and its sequence number. */
export interface GitRoute {
  view: "changes" | "history" | "pulls";
  control: string | null;
  sequence: number;
}

export interface DockState {
  open: boolean;
  tab: TabId;
  route: GitRoute | null;
}

/** Whether the dock is open and which tab it shows; the tab is stored. */
export class DockStore {
  #state: DockState | null = null;
  #listeners = new Set<() => void>();
  #blocked: () => boolean = () => false;

  constructor(
    private readonly read: () => unknown = () => readStoredValue<unknown>(TAB_KEY, null),
    private readonly write: (tab: TabId) => void = (tab) => writeStoredValue(TAB_KEY, tab),
  ) {}

  /** The stored tab is read on first use, after the saved state was hydrated. */
  getState = (): DockState => (this.#state ??= { open: false, tab: storedTab(this.read()), route: null });

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  /** While it answers true (a dictation records) opening does nothing. */
  setOpenBlocker(blocked: () => boolean): void {
    this.#blocked = blocked;
  }

  #set(patch: Partial<DockState>): void {
    this.#state = { ...this.getState(), ...patch };
    for (const listener of [...this.#listeners]) listener();
  }

  #routes = 0;

  /** Opens the dock, at a tab when one is given (the tab is stored); a Git route opens the Git tab. */
  open(tab?: TabId, route?: Omit<GitRoute, "sequence">): void {
    if (this.#blocked()) return;
    if (route) tab = "git";
    if (tab) this.select(tab);
    this.#set({ open: true, ...(route ? { route: { ...route, sequence: ++this.#routes } } : {}) });
  }

  /** Choosing another tab drops the Git route. */
  select(tab: TabId): void {
    this.write(tab);
    this.#set({ tab, ...(tab !== this.getState().tab ? { route: null } : {}) });
  }

  close(): void {
    this.#set({ open: false, route: null });
  }

  /** The project changed: the Git route no longer applies. */
  dropRoute(): void {
    if (this.getState().route) this.#set({ route: null });
  }

  toggle(): void {
    if (this.getState().open) this.close();
    else this.open();
  }
}

export const dockStore = new DockStore();
