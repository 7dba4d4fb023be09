// The "Settings" window: navigation with search, the pane of the moment, and a footer that
// saves the draft or says what is unsaved. Loaded on demand.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { setAppearancePreview, setSettingsOpen } from "../../features/settings/preview";
import type { AppearanceOverride } from "../../features/settings/appearance";
import { draftDirtyPanes, openDraft, mergeOutside, saveBlocked, settingsToSave, timeoutInvalid, type DraftState } from "../../features/settings/draft";
import type { AppSettings } from "../../features/settings/model";
import { onlyMatch, PANE_GROUPS, searchSettings, type PaneId, type PaneInfo, type PaneRow } from "../../features/settings/panes";
import { appUpdater, runtimeUpdates } from "../../features/settings/updates";
import type { ConfirmRequest, SettingsHost, SettingsWindowApi } from "./context";
import { SettingsWindowContext } from "./context";
import { paneRegistration, registeredPanes } from "./registry";
import { registerBuiltInPanes } from "./panes";
import { ConfirmDialog } from "./ConfirmDialog";
import { DISCARD_QUESTION, GUIDANCE_QUESTION } from "./questions";
import { globalFiles } from "../../features/instructions/store";
import "./SettingsModal.css";
import { useDialog } from "../../ui/dialogs";

registerBuiltInPanes();

const HIGHLIGHT_MS = 1_600;
const FIND_FRAMES = 30;

export interface SettingsModalProps {
  pane?: PaneId;
  initialDraft?: Partial<AppSettings>;
  host: SettingsHost;
  onClose(): void;
}

const APPEARANCE_KEYS = ["theme", "effortSlider", "chatFont"] as const;

function initialPreview(host: SettingsHost, saved: AppSettings, initial: Partial<AppSettings>): AppearanceOverride {
  const project = (host.activeProject()?.overrides as { defaults?: Record<string, unknown> } | undefined)?.defaults ?? {};
  const preview: AppearanceOverride = { uiScale: saved.uiScale };
  for (const key of APPEARANCE_KEYS) {
    const value = initial[key] ?? (typeof project[key] === "string" ? (project[key] as string) : undefined) ?? saved[key];
    preview[key] = value;
  }
  return preview;
}

/** Finds the row within a few frames (the pane may still be rendering), centres and marks it. */
function highlightRow(root: HTMLElement | null, row: PaneRow): void {
  let frames = 0;
  const look = () => {
    if (!root) return;
    const byId = row.id ? root.querySelector<HTMLElement>(`#${CSS.escape(row.id)}`) : null;
    const byTitle = [...root.querySelectorAll<HTMLElement>(".settings-pane-body h3, .settings-pane-body h4, .settings-row-title")].find(
      (element) => element.textContent?.trim() === row.label,
    );
    const title = byId ?? byTitle;
    const target = title && !byId ? (title.closest<HTMLElement>(".settings-row, .settings-section") ?? title) : title;
    if (target) {
      target.scrollIntoView?.({ block: "center" });
      target.classList.add("settings-highlight");
      setTimeout(() => target.classList.remove("settings-highlight"), HIGHLIGHT_MS);
      return;
    }
    frames += 1;
    if (frames < FIND_FRAMES) requestAnimationFrame(look);
  };
  // The first look right after the pane has rendered; the next ones frame by frame.
  setTimeout(look, 0);
}

export function SettingsModal({ pane: requested = "general", initialDraft = {}, host, onClose }: SettingsModalProps) {
  useDialog("settings");
  const [draft, setDraft] = useState<DraftState>(() => openDraft(host.readSettings(), host.readProjects(), host.readProfiles(), initialDraft));
  const appUpdate = useSyncExternalStore(appUpdater.subscribe, appUpdater.getState);
  const runtimes = useSyncExternalStore(runtimeUpdates.subscribe, runtimeUpdates.getState);
  const [pane, setPane] = useState<PaneId>(() => {
    const hasAppearance = APPEARANCE_KEYS.some((key) => initialDraft[key] !== undefined) || initialDraft.uiScale !== undefined;
    return requested === "general" && !hasAppearance && appUpdater.getState().phase === "available" ? "updates" : requested;
  });
  const [query, setQuery] = useState("");
  const [question, setQuestion] = useState<(ConfirmRequest & { answer(yes: boolean): void }) | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [expandedAccount, setExpandedAccount] = useState<string | null>(null);
  const body = useRef<HTMLDivElement>(null);
  const searchBox = useRef<HTMLInputElement>(null);

  // Previews: set on opening, cleared on closing.
  useEffect(() => {
    setSettingsOpen(true);
    setAppearancePreview(initialPreview(host, host.readSettings(), initialDraft));
    return () => setSettingsOpen(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Changes made elsewhere while the window is open.
  useEffect(() => {
    const merge = () => setDraft((state) => mergeOutside(state, { settings: host.readSettings(), projects: host.readProjects(), profiles: host.readProfiles() }));
    const stops = [host.subscribeSettings(merge), host.subscribeProjects(merge), host.subscribeProfiles(merge)];
    return () => stops.forEach((stop) => stop());
  }, [host]);

  const dirty = useMemo(() => draftDirtyPanes(draft), [draft]);
  const updateDot = appUpdate.availableVersion !== null || !!runtimes.answer?.claude.updateAvailable || !!runtimes.answer?.codex.updateAvailable;

  const confirm = useCallback((request: ConfirmRequest) => new Promise<boolean>((resolve) => setQuestion({ ...request, answer: resolve })), []);
  const answer = (yes: boolean) => {
    question?.answer(yes);
    setQuestion(null);
  };

  const close = useCallback(() => onClose(), [onClose]);
  const requestClose = useCallback(async () => {
    if (dirty.size > 0 && !(await confirm({ message: DISCARD_QUESTION, confirm: "Discard", cancel: "Keep editing", danger: true }))) return;
    close();
  }, [dirty, confirm, close]);

  const api: SettingsWindowApi = {
    draft,
    update: (change) => setDraft((state) => change(state)),
    host,
    pane,
    open: (next) => setPane(next),
    preview: setAppearancePreview,
    confirm,
    close,
    expandedAccount,
    setExpandedAccount,
  };
  const apiRef = useRef(api);
  apiRef.current = api;

  // Entering a pane runs what it asks for (account refresh, update checks).
  useEffect(() => {
    paneRegistration(pane)?.onEnter?.(apiRef.current);
  }, [pane]);

  const panes = registeredPanes();
  const search = useMemo(() => searchSettings(query, panes), [query, panes]);
  const searching = query.trim() !== "";

  function choose(target: { pane: PaneInfo; row?: PaneRow }) {
    setPane(target.pane.id);
    if (target.row) {
      if (target.row.accountRow) setExpandedAccount(target.row.accountRow);
      highlightRow(body.current, target.row);
    }
  }

  function searchKey(event: ReactKeyboardEvent<HTMLInputElement>) {
    if (event.key === "Enter") {
      const match = onlyMatch(search);
      if (match) choose(match);
    } else if (event.key === "Escape" && query !== "") {
      event.stopPropagation();
      event.nativeEvent.stopImmediatePropagation();
      setQuery("");
    }
  }

  // Escape: clears the search first; never closes over a dialog of its own or another guarded one.
  useEffect(() => {
    function onKey(event: KeyboardEvent) {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      if (question) {
        answer(false);
        return;
      }
      if (query !== "") {
        setQuery("");
        return;
      }
      if (document.querySelector("[data-escape-guard], .approval-modal")) return;
      event.preventDefault();
      void requestClose();
    }
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  async function save() {
    if (saveBlocked(draft)) return;
    if (draft.unsavedGuidance) {
      const without = await confirm({ message: GUIDANCE_QUESTION, confirm: "Save without it", cancel: "Keep editing" });
      if (!without) {
        setPane("agents");
        highlightRow(body.current, { label: "Model guidance" });
        return;
      }
    }
    // Global instruction files save on their own; any editor's draft is written first.
    if (globalFiles.pending()) {
      const fileTrouble = await globalFiles.flushAll();
      if (fileTrouble) {
        setRefusal(fileTrouble);
        return;
      }
    }
    const reason = host.save({ settings: settingsToSave(draft), projects: draft.projects, profiles: draft.profiles });
    if (reason) {
      setRefusal(reason);
      return;
    }
    close();
  }

  const info = panes.find((entry) => entry.id === pane) ?? panes[0];
  const View = paneRegistration(pane)?.view;
  const blocked = saveBlocked(draft);

  return (
    <SettingsWindowContext.Provider value={api}>
      <div className="settings-backdrop" onMouseDown={(event) => event.target === event.currentTarget && void requestClose()}>
        <div className="settings-window" role="dialog" aria-modal="true" aria-labelledby="settings-title">
          <nav className="settings-nav" aria-label="Settings sections">
            <h2 id="settings-title" className="settings-title">Settings</h2>
            <input
              ref={searchBox}
              className="settings-search"
              type="search"
              placeholder="Search settings"
              aria-label="Search settings"
              value={query}
              onChange={(event) => setQuery(event.target.value)}
              onKeyDown={searchKey}
            />
            {searching ? (
              <div className="settings-results">
                {search.rows.length > 0 ? (
                  <>
                    <div className="settings-nav-group">Settings</div>
                    <ul className="settings-result-list">
                      {search.rows.map(({ pane: owner, row }) => (
                        <li key={`${owner.id}:${row.label}`}>
                          <button type="button" className="settings-result" onClick={() => choose({ pane: owner, row })}>
                            <span className="settings-result-label">{row.label}</span>
                            <span className="settings-result-pane">{owner.label}</span>
                          </button>
                        </li>
                      ))}
                    </ul>
                  </>
                ) : null}
                {search.panes.length === 0 && search.rows.length === 0 ? <p className="settings-no-results">Nothing matches “{query.trim()}”.</p> : null}
              </div>
            ) : null}
            <div className="settings-nav-groups">
              {PANE_GROUPS.map((group) => {
                const members = search.panes.filter((entry) => entry.group === group);
                if (members.length === 0) return null;
                return (
                  <div key={group} className="settings-nav-section">
                    <div className="settings-nav-group">{group}</div>
                    {members.map((entry) => (
                      <button
                        key={entry.id}
                        type="button"
                        className={`settings-nav-item${entry.id === pane ? " active" : ""}${entry.parent ? " child" : ""}`}
                        aria-current={entry.id === pane ? "page" : undefined}
                        onClick={() => setPane(entry.id)}
                      >
                        <span>{entry.label}</span>
                        {entry.id === "updates" && updateDot ? <span className="settings-dot update" title="Update available" aria-label="Update available" /> : null}
                        {dirty.has(entry.id) ? <span className="settings-dot" title="Unsaved changes" aria-label="Unsaved changes" /> : null}
                      </button>
                    ))}
                  </div>
                );
              })}
            </div>
          </nav>
          <div className="settings-main">
            <header className="settings-pane-header">
              <div className="settings-pane-heading">
                <h2 className="settings-pane-title">{info.label}</h2>
                <p className="settings-pane-description">{info.description}</p>
              </div>
              <div className="settings-pane-actions">
                {pane === "general" && draft.settings.theme !== "tavrin" ? (
                  <button type="button" className="settings-button" onClick={() => { setDraft((state) => ({ ...state, settings: { ...state.settings, theme: "tavrin" } })); setAppearancePreview({ theme: "tavrin" }); }}>
                    Default theme
                  </button>
                ) : null}
                {pane === "updates" ? (
                  <button type="button" className="settings-button" disabled={appUpdater.busy && runtimes.checking} onClick={() => { void appUpdater.check(); void runtimeUpdates.check(); }}>
                    Check all
                  </button>
                ) : null}
                <button type="button" className="icon-button close-icon settings-close" aria-label="Close settings" onClick={() => void requestClose()} />
              </div>
            </header>
            <div className="settings-pane-body" ref={body} data-pane={pane}>
              {View ? <View /> : null}
            </div>
            <footer className="settings-footer">
              <div className="settings-footer-status">
                {refusal ? <span className="settings-refusal" role="alert">{refusal}</span> : dirty.size > 0 ? <span className="settings-unsaved">Unsaved changes</span> : null}
                {timeoutInvalid(draft) ? <span className="settings-invalid">Runtime: Enter a whole number of minutes, 1 or more.</span> : null}
              </div>
              <button type="button" className="settings-button" onClick={() => void requestClose()}>Cancel</button>
              <button type="button" className="settings-button primary" disabled={blocked} onClick={() => void save()}>Save settings</button>
            </footer>
          </div>
        </div>
        {question ? <ConfirmDialog request={question} onAnswer={answer} /> : null}
      </div>
    </SettingsWindowContext.Provider>
  );
}

export default SettingsModal;
