// Prompts: the three instruction layers with prompt profiles, the user's global instruction
// files of Claude and Codex (presets and an editor that saves to the original file), the
// project-file switches, and a preview of what an agent receives.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import {
  EDITOR_TEXTS,
  applyProfile,
  copyProfile,
  editorKey,
  fileStatusText,
  presetOf,
  profileDetail,
  profileInUse,
  providerLabel,
  readProfile,
  useQuestion,
  type FileProvider,
  type GlobalFile,
  type GlobalFileEditor,
  type PromptProfile,
} from "../../../features/instructions/globalFiles";
import { globalFiles } from "../../../features/instructions/store";
import { call } from "../../../bridge";
import { DEPENDENCIES_BLOCKED, previewDependencies, type DependencyPreview } from "../../../features/skills/preview";
import { skillsStore } from "../../../features/skills/store";
import { mentionRangeNow, subscribePromptMentionRequests, takePromptMentionRequest, type PromptMention } from "../../../features/skills/promptMention";
import { MentionField } from "../../SkillDependencies";
import { effectiveSystemPrompt } from "../../../features/settings/model";
import { useSettingsWindow } from "../context";
import { Row, Section, Status, Switch } from "../parts";
import "./PromptsPane.css";

type Layer = "all" | "codex" | "claude";

const LAYERS: Array<{ id: Layer; label: string; caption: string; placeholder: string; editor: string; rows: number }> = [
  {
    id: "all", label: "Every provider", caption: "Sent first, to every provider.", editor: "Global Tavrin Zedi prompt", rows: 7,
    placeholder: "Empty. Add instructions every agent should follow, for example: Use pnpm. Explain risky changes before making them.",
  },
  {
    id: "codex", label: "Codex", editor: "Codex prompt", rows: 6, placeholder: "Optional Codex-only instructions",
    caption: "Added after the shared instructions in Codex threads, with subscription or API billing. Editing here never changes the original file.",
  },
  {
    id: "claude", label: "Claude", editor: "Claude Zedi prompt", rows: 6, placeholder: "Optional Claude-only instructions",
    caption: "Added after the shared instructions in Claude threads, with subscription or API billing. Editing here never changes the original file.",
  },
];

const NO_PREVIEW: DependencyPreview = { state: "none" };

/** The skill dependencies of a layer's text, analysed a moment after the last keystroke, as the composer does. */
function useLayerPreview(text: string): DependencyPreview {
  const library = useSyncExternalStore(skillsStore.subscribe, skillsStore.getState);
  const [preview, setPreview] = useState<DependencyPreview>(NO_PREVIEW);
  useEffect(() => {
    if (!text.includes("@") || library.folder === null) {
      setPreview(NO_PREVIEW);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      void previewDependencies(
        { folder: library.folder, message: "", systemPrompt: text, skills: library.skills, currentFolder: () => skillsStore.getState().folder },
        (args) => call("local_skills_analyze_prompts", args as never),
      ).then((next) => live && setPreview(next));
    }, 300);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [text, library.folder, library.skills]);
  return preview;
}

function LayerDependencies({ text }: { text: string }) {
  const preview = useLayerPreview(text);
  if (preview.state === "unavailable") return <Status tone="error">{`Skill dependency preview unavailable. ${preview.error}`}</Status>;
  if (preview.state !== "blocked") return null;
  return (
    <div role="region" aria-label="Skill dependency errors">
      <Status tone="error">{DEPENDENCIES_BLOCKED}</Status>
      <ul className="settings-note">
        {preview.issues.map((issue, index) => <li key={index}>{issue.reference ? <code>{issue.reference}</code> : null} {issue.message}</li>)}
      </ul>
    </div>
  );
}

const characters = (count: number) => `${count} character${count === 1 ? "" : "s"}`;
const newId = () => (typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `profile-${Date.now()}-${Math.random().toString(16).slice(2)}`);

function useGlobalFiles() {
  return useSyncExternalStore((listener) => globalFiles.subscribe(listener), () => globalFiles.state);
}

function useEditor(editor: GlobalFileEditor | null): number {
  const [tick, setTick] = useState(0);
  useEffect(() => (editor ? editor.subscribe(() => setTick((value) => value + 1)) : undefined), [editor]);
  return tick;
}

export function PromptsPane() {
  const { draft, update, confirm, open } = useSettingsWindow();
  const settings = draft.settings;
  const profiles = draft.profiles.map(readProfile).filter((profile): profile is PromptProfile => profile !== null);
  const files = useGlobalFiles();
  // Mentions of the library's enabled skills are highlighted in the editors.
  const library = useSyncExternalStore(skillsStore.subscribe, skillsStore.getState);
  const skillNames = useMemo(() => library.skills.filter((skill) => skill.enabled).map((skill) => skill.name), [library.skills]);
  const [layer, setLayer] = useState<Layer>("all");
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [managing, setManaging] = useState(false);
  const [previewProvider, setPreviewProvider] = useState<"openai" | "claude" | "other" | null>(null);
  // A request from a refused turn shows the layer that mentions the skill, the mention selected.
  const [shownMention, setShownMention] = useState<PromptMention | null>(null);
  const editorField = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const take = () => {
      const mention = takePromptMentionRequest();
      if (!mention) return;
      setLayer(mention.layer);
      setShownMention(mention);
    };
    take();
    return subscribePromptMentionRequests(take);
  }, []);
  useLayoutEffect(() => {
    const field = editorField.current;
    if (!shownMention || !field || layer !== shownMention.layer) return;
    setShownMention(null);
    const range = mentionRangeNow(field.value, shownMention);
    field.focus();
    if (!range) return;
    field.setSelectionRange(range.start, range.end);
    // The selected line is scrolled into the field's view.
    const line = field.value.slice(0, range.start).split("\n").length - 1;
    const height = parseFloat(getComputedStyle(field).lineHeight) || 18;
    field.scrollTop = Math.max(0, line * height - field.clientHeight / 2);
  }, [shownMention, layer]);

  useEffect(() => {
    if (!files.loaded && !files.loading) void globalFiles.refresh();
    // Hiding the pane saves every editor at once.
    return () => void globalFiles.flushAll();
  }, []);

  const presets = files.files.map(presetOf).filter((preset): preset is PromptProfile => preset !== null);
  const chosen = profiles.find((profile) => profileInUse(settings, profile)) ?? presets.find((preset) => profileInUse(settings, preset));
  const layerText = (id: Layer) => (id === "all" ? settings.systemPrompt : id === "codex" ? settings.codexSystemPrompt : settings.claudeSystemPrompt);
  const setLayerText = (id: Layer, text: string) =>
    update((state) => ({
      ...state,
      settings: { ...state.settings, ...(id === "all" ? { systemPrompt: text } : id === "codex" ? { codexSystemPrompt: text } : { claudeSystemPrompt: text }) },
    }));
  const choose = (profile: PromptProfile) => update((state) => ({ ...state, settings: applyProfile(state.settings, profile) }));
  const addProfile = (profile: PromptProfile) => update((state) => ({ ...state, profiles: [...state.profiles, { ...profile }] }));

  function saveAsProfile() {
    const trimmed = name.trim();
    if (trimmed === "") return;
    const profile: PromptProfile = { id: newId(), name: trimmed, prompt: settings.systemPrompt, codexPrompt: settings.codexSystemPrompt, claudePrompt: settings.claudeSystemPrompt };
    update((state) => ({ ...state, profiles: [...state.profiles, { ...profile }], settings: { ...state.settings, promptProfileId: profile.id } }));
    setNaming(false);
    setName("");
  }

  async function deleteProfile(profile: PromptProfile) {
    if (!(await confirm({ message: `Delete the prompt profile “${profile.name}”?`, confirm: "Delete", danger: true }))) return;
    update((state) => ({
      ...state,
      profiles: state.profiles.filter((entry) => entry.id !== profile.id),
      settings: state.settings.promptProfileId === profile.id ? { ...state.settings, promptProfileId: "" } : state.settings,
    }));
  }

  const sizeOf = (text: string) => (text.trim() === "" ? "none" : characters(text.length));
  const baseSize = settings.systemPrompt.trim() === "" ? "Empty" : characters(settings.systemPrompt.length);
  const projectFiles = settings.projectInstructionsEnabled && settings.projectClaudeInstructionsEnabled
    ? "AGENTS.md and CLAUDE.md"
    : settings.projectInstructionsEnabled ? "AGENTS.md" : settings.projectClaudeInstructionsEnabled ? "CLAUDE.md" : "Off";

  return (
    <div className="settings-pane prompts-pane">
      <Section title="Your instructions">
        <Row
          title="Prompt profile"
          control={
            <select
              className="settings-select"
              aria-label="Prompt profile"
              value={chosen?.id ?? ""}
              onChange={(event) => {
                const profile = [...profiles, ...presets].find((entry) => entry.id === event.target.value);
                if (profile) choose(profile);
              }}
            >
              <option value="">{profiles.length === 0 ? "No saved profiles" : "Custom"}</option>
              {profiles.map((profile) => (
                <option key={profile.id} value={profile.id}>{`${profile.name} — ${profileDetail(profile)}`}</option>
              ))}
              {presets.map((preset) => (
                <option key={preset.id} value={preset.id}>{`${preset.name} — Global file preset`}</option>
              ))}
            </select>
          }
        >
          {profiles.length === 0 ? <p className="settings-note">Save your instructions as a profile to switch between sets.</p> : null}
          {naming ? (
            <div className="settings-inline">
              <input
                className="settings-input"
                aria-label="Profile name"
                placeholder="Profile name"
                autoFocus
                value={name}
                onChange={(event) => setName(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter") saveAsProfile();
                  if (event.key === "Escape") {
                    event.stopPropagation();
                    event.preventDefault();
                    setNaming(false);
                  }
                }}
              />
              <button type="button" className="settings-button primary" disabled={name.trim() === ""} onClick={saveAsProfile}>Save all three layers</button>
            </div>
          ) : (
            <button type="button" className="settings-button" onClick={() => setNaming(true)}>Save as profile</button>
          )}
        </Row>
        <div className="prompt-layer-tabs" role="tablist" aria-label="Instruction layer">
          {LAYERS.map((entry, index) => (
            <button
              key={entry.id}
              type="button"
              role="tab"
              aria-selected={layer === entry.id}
              className={`settings-tab${layer === entry.id ? " active" : ""}`}
              onClick={() => setLayer(entry.id)}
              onKeyDown={(event) => {
                if (event.key === "ArrowRight" || event.key === "ArrowLeft") {
                  const next = LAYERS[(index + (event.key === "ArrowRight" ? 1 : LAYERS.length - 1)) % LAYERS.length];
                  setLayer(next.id);
                }
              }}
            >
              {entry.label}
              {layerText(entry.id).trim() !== "" ? <span className="prompt-layer-mark" aria-label="has instructions"> •</span> : null}
            </button>
          ))}
        </div>
        {LAYERS.filter((entry) => entry.id === layer).map((entry) => (
          <div key={entry.id} className="prompt-layer" role="tabpanel">
            <p className="settings-note">{entry.caption}</p>
            <MentionField
              ref={editorField}
              className="prompt-editor"
              aria-label={entry.editor}
              rows={entry.rows}
              placeholder={entry.placeholder}
              value={layerText(entry.id)}
              names={skillNames}
              onChange={(event) => setLayerText(entry.id, event.target.value)}
            />
            <p className="settings-note">Type @ to mention a skill from your Skills folder.</p>
            <LayerDependencies text={layerText(entry.id)} />
            {entry.id !== "all" ? (
              <GlobalFileList
                provider={entry.id === "codex" ? "codex" : "claude"}
                settingsUse={(profile) => profileInUse(settings, profile)}
                onUse={async (file, preset) => {
                  const label = providerLabel(file.provider);
                  if (await confirm({ message: useQuestion(file), confirm: `Use for ${label}` })) choose(preset);
                }}
                onCopy={(profile) => {
                  addProfile(profile);
                  setNote("Copy added to your profiles. Save Settings to keep it.");
                }}
              />
            ) : null}
          </div>
        ))}
        {note ? <Status tone="success">{note}</Status> : null}
      </Section>
      <Section title="Project files">
        <Row title="Read instruction files from each project" description="Off by default. Applies to future turns.">
          <div className="settings-inline">
            <Switch label="AGENTS.md" checked={settings.projectInstructionsEnabled} onChange={(checked) => update((state) => ({ ...state, settings: { ...state.settings, projectInstructionsEnabled: checked } }))} />
            <span>AGENTS.md</span>
            <Switch label="CLAUDE.md" checked={settings.projectClaudeInstructionsEnabled} onChange={(checked) => update((state) => ({ ...state, settings: { ...state.settings, projectClaudeInstructionsEnabled: checked } }))} />
            <span>CLAUDE.md</span>
          </div>
          <p className="settings-note">
            Files are read fresh from the project root (or the thread’s isolated worktree) for every provider. A non-empty AGENTS.override.md takes precedence over AGENTS.md. CLAUDE.md falls back to .claude/CLAUDE.md. The combined limit is 32 KB. Nested folders and file imports are not read.
          </p>
        </Row>
      </Section>
      <Section title="What the agent receives">
        <Row title="Your instructions" description={`${baseSize} · Codex ${sizeOf(settings.codexSystemPrompt)} · Claude ${sizeOf(settings.claudeSystemPrompt)}`} />
        <Row title="Project instructions" description="Set beside a project’s name. They replace or add to yours." />
        <Row title="Project files" description={projectFiles} />
        <Row title="Memory" control={<button type="button" className="settings-button" onClick={() => open("memory")}>Learned preferences</button>} />
        <div className="settings-inline">
          <span>Preview your instructions</span>
          {(["openai", "claude", "other"] as const).map((provider) => (
            <button key={provider} type="button" className="settings-button" aria-pressed={previewProvider === provider} onClick={() => setPreviewProvider(previewProvider === provider ? null : provider)}>
              {provider === "openai" ? "Codex" : provider === "claude" ? "Claude" : "Other providers"}
            </button>
          ))}
        </div>
        {previewProvider ? (
          <div>
            <textarea
              className="settings-input"
              readOnly
              aria-label="Your combined instructions"
              rows={6}
              placeholder="Nothing yet. Your instructions are empty for this provider."
              value={effectiveSystemPrompt(settings, previewProvider === "other" ? "cursor" : previewProvider)}
            />
            <p className="settings-note">Project instructions, project files and Memory are added per project when a turn starts. Tavrin Zedi also sends its own operating guidance for tools and delegation.</p>
          </div>
        ) : null}
        <button type="button" className="settings-button" onClick={() => setManaging(!managing)}>{managing ? "Done" : `Manage profiles (${profiles.length})`}</button>
        {managing ? (
          <ul className="prompt-profiles">
            {profiles.map((profile) => (
              <li key={profile.id} className="settings-inline">
                <span>{profile.name}</span>
                {profileInUse(settings, profile) ? <span className="settings-note">In use</span> : null}
                {profile.source ? <span className="settings-note">{profile.source.path}</span> : null}
                <button type="button" className="settings-button danger" aria-label={`Delete ${profile.name}`} onClick={() => void deleteProfile(profile)}>Delete</button>
              </li>
            ))}
          </ul>
        ) : null}
      </Section>
    </div>
  );
}

function GlobalFileList({ provider, settingsUse, onUse, onCopy }: {
  provider: FileProvider;
  settingsUse(profile: PromptProfile): boolean;
  onUse(file: GlobalFile, preset: PromptProfile): void;
  onCopy(profile: PromptProfile): void;
}) {
  const files = useGlobalFiles();
  const fileName = provider === "codex" ? "AGENTS.md" : "CLAUDE.md";
  const current = files.files.filter((file) => file.provider === provider);
  const kept = [...globalFiles.editors.values()].filter((editor) => editor.file.provider === provider && !current.some((file) => editorKey(file) === editor.key));
  return (
    <div className="global-files">
      <div className="settings-inline">
        <span className="settings-row-title">{`Global ${fileName} on this computer`}</span>
        <button type="button" className="settings-button" disabled={files.loading} onClick={() => void globalFiles.refresh()}>Refresh files</button>
      </div>
      {files.error ? (
        <Status tone="error">{files.error}{files.files.length > 0 ? " Showing cached snapshots from the last successful discovery; refresh before using one." : ""}</Status>
      ) : null}
      {current.length === 0 && kept.length === 0 ? (
        <p className="settings-note">{files.loaded ? `No global ${fileName} found. Create one, then refresh.` : "Looking for your global instruction file…"}</p>
      ) : null}
      {current.map((file) => (
        <GlobalFileEntry key={editorKey(file)} file={file} cached={files.error !== null} settingsUse={settingsUse} onUse={onUse} onCopy={onCopy} />
      ))}
      {kept.map((editor) => (
        <GlobalFileEntry key={editor.key} file={editor.file} previous cached={false} settingsUse={settingsUse} onUse={onUse} onCopy={onCopy} />
      ))}
    </div>
  );
}

function GlobalFileEntry({ file, previous = false, cached, settingsUse, onUse, onCopy }: {
  file: GlobalFile;
  previous?: boolean;
  cached: boolean;
  settingsUse(profile: PromptProfile): boolean;
  onUse(file: GlobalFile, preset: PromptProfile): void;
  onCopy(profile: PromptProfile): void;
}) {
  const { confirm } = useSettingsWindow();
  const [preview, setPreview] = useState(false);
  const [reloadError, setReloadError] = useState<string | null>(null);
  const [, setToggles] = useState(0);
  const editor = globalFiles.editor(file);
  useEditor(editor);
  const preset = presetOf(file);
  const label = providerLabel(file.provider);
  const shownName = file.name.replace(/^Global /, "");
  const size = file.status === "ready" && file.content !== null ? characters(file.content.length) : fileStatusText(file);
  const editorTrouble = editor !== null && (editor.phase !== "idle" || editor.dirty || editor.failure !== null || editor.reloadRequired);
  const inUse = preset !== null && settingsUse(preset);

  async function reload() {
    if (editor?.dirty && !(await confirm({ message: EDITOR_TEXTS.reloadQuestion, confirm: "Reload from disk", danger: true }))) return;
    setReloadError(editor ? await editor.reload() : null);
  }

  async function discard() {
    if (!(await confirm({ message: EDITOR_TEXTS.discardQuestion, confirm: "Discard editor draft", danger: true }))) return;
    editor?.discard();
  }

  return (
    <div className="global-file" data-path={file.path}>
      <div className="settings-row-title">{previous ? `Previous ${shownName} · draft retained` : `Your global ${shownName}`}</div>
      <p className="settings-note">{cached ? "Cached snapshot · " : ""}{preset ? "Available as a local preset" : fileStatusText(file)}</p>
      {preset ? <p className="settings-note">{size}</p> : null}
      <div className="settings-inline">
        {preset ? (
          <>
            <button type="button" className="settings-button" onClick={() => setPreview(!preview)}>{preview ? "Hide" : "Preview"}</button>
            {inUse ? (
              <span className="settings-note prompt-in-use">In use</span>
            ) : (
              <button type="button" className="settings-button" disabled={cached || previous || editorTrouble} onClick={() => onUse(file, preset)}>{`Use for ${label}`}</button>
            )}
            <button type="button" className="settings-button" title="Save a copy as a prompt profile" onClick={() => onCopy(copyProfile(preset, newId()))}>Save copy</button>
          </>
        ) : null}
        {editor ? (
          <button type="button" className="settings-button" onClick={() => {
            editor.open = !editor.open;
            if (!editor.open) void editor.flush();
            setToggles((value) => value + 1);
          }}>{editor.open ? "Hide file editor" : "Edit original file"}</button>
        ) : null}
      </div>
      {preview && preset ? (
        <textarea className="settings-input" readOnly rows={6} aria-label={`${cached ? "Cached instructions" : "Instructions"} from ${file.path}`} value={file.content ?? ""} />
      ) : null}
      {editor && editor.open ? (
        <div className="global-file-editor">
          <textarea
            className="settings-input"
            rows={8}
            aria-label={`Edit original ${label} ${shownName}`}
            readOnly={editor.readOnly}
            value={editor.draft}
            onChange={(event) => editor.edit(event.target.value)}
            onBlur={() => void editor.flush()}
          />
          <p className="settings-note">Edits save automatically to the original file. Settings Cancel does not undo file edits. App-specific provider prompts and saved copies change only when you choose a preset.</p>
          <p className="settings-note global-file-status" role="status">{editor.statusLine}</p>
          {editor.message ? <Status tone="error">{editor.message}</Status> : null}
          {reloadError ? <Status tone="error">{reloadError}</Status> : null}
          {editor.failure !== null || editor.reloadRequired || !editor.current ? (
            <div className="settings-inline">
              {editor.canRetry ? <button type="button" className="settings-button" onClick={() => void editor.retry()}>Retry save</button> : null}
              <button type="button" className="settings-button" onClick={() => void reload()}>Reload from disk</button>
              <button type="button" className="settings-button" onClick={() => onCopy({ id: newId(), name: `Draft of ${preset?.name ?? `Global ${label} ${shownName}`}`, prompt: "", codexPrompt: file.provider === "codex" ? editor.draft : "", claudePrompt: file.provider === "claude" ? editor.draft : "" })}>Save draft as copy</button>
              <button type="button" className="settings-button" onClick={() => void discard()}>Discard editor draft</button>
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
