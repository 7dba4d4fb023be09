// Projects: Git initialisation, automatic titles, and project profiles to export and import.
import { useRef, useState, useSyncExternalStore } from "react";
import { call } from "../../../bridge/commands";
import { saveDialog } from "../../../bridge/dialogs";
import { errorText } from "../../../bridge/errors";
import { editSettings, type DraftProject } from "../../../features/settings/draft";
import {
  applyProfile,
  commandChanges,
  exportProjectProfile,
  parseProjectProfile,
  PROFILE_MAX_BYTES,
  PROFILE_TOO_LARGE,
  profileFileName,
  SECTION_NAMES,
  type ImportedProfile,
  type SectionId,
} from "../../../features/settings/projectProfile";
import { CHAT_FONTS, EFFORT_SLIDERS, PROVIDERS, THEMES, type Provider } from "../../../features/settings/model";
import { fontLibrary } from "../../../features/settings/fonts";
import { newestLuna, titleModelHint } from "../../../features/settings/titleModel";
import { useProviderConnected, useProviderModels } from "./ModelsPane";
import { useSettingsWindow } from "../context";
import { Row, Section, Status, Switch } from "../parts";

type Overrides = Record<string, unknown> | undefined;
const nameOf = (project: DraftProject) => (typeof project.name === "string" ? project.name : project.id);

function Review({ project, profile, onApply, onCancel }: { project: DraftProject; profile: ImportedProfile; onApply(): void; onCancel(): void }) {
  const replaced = (Object.keys(profile.sections) as SectionId[]).map((id) => SECTION_NAMES[id]);
  const changes = commandChanges(project.overrides as Overrides, profile);
  return (
    <div className="profile-review" role="group" aria-label="Review project profile">
      <p className="profile-review-line">Replaces {nameOf(project)}’s {replaced.join(", ")}.</p>
      {profile.invalid.length > 0 ? <p className="profile-review-line warning">Left out because they were not valid: {profile.invalid.map((id) => SECTION_NAMES[id]).join(", ")}.</p> : null}
      {changes.length > 0 ? (
        <table className="profile-commands">
          <thead>
            <tr>
              <th scope="col">Command</th>
              <th scope="col">Now</th>
              <th scope="col">After Apply</th>
            </tr>
          </thead>
          <tbody>
            {changes.map((change) => (
              <tr key={change.label}>
                <th scope="row">{change.label}</th>
                <td><code>{change.current || "None"}</code></td>
                <td><code>{change.imported || "None"}</code></td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <div className="settings-inline">
        <button type="button" className="settings-button" onClick={onCancel}>Cancel</button>
        <button type="button" className="settings-button primary" onClick={onApply}>Apply</button>
      </div>
    </div>
  );
}

function ProfileRow({ project }: { project: DraftProject }) {
  const { update } = useSettingsWindow();
  const input = useRef<HTMLInputElement>(null);
  const [pending, setPending] = useState<ImportedProfile | null>(null);
  const [status, setStatus] = useState<{ tone: "success" | "error"; text: string } | null>(null);

  async function read(file: File | undefined) {
    setStatus(null);
    setPending(null);
    if (!file) return;
    // The size first: a large file is never read into the page.
    if (file.size > PROFILE_MAX_BYTES) {
      setStatus({ tone: "error", text: PROFILE_TOO_LARGE });
      return;
    }
    const parsed = parseProjectProfile(await file.text());
    if (!parsed.ok) setStatus({ tone: "error", text: parsed.error });
    else setPending(parsed.profile);
  }

  function apply() {
    if (!pending) return;
    const profile = pending;
    update((state) => ({ ...state, projects: state.projects.map((entry) => (entry.id === project.id ? { ...entry, overrides: applyProfile(entry.overrides as Overrides, profile) } : entry)) }));
    setPending(null);
    setStatus({ tone: "success", text: "Profile applied to the draft. Save settings to keep it." });
  }

  async function exportProfile() {
    setStatus(null);
    const text = exportProjectProfile(nameOf(project), project.overrides as Overrides);
    if (new TextEncoder().encode(text).length > PROFILE_MAX_BYTES) {
      setStatus({ tone: "error", text: PROFILE_TOO_LARGE });
      return;
    }
    try {
      const path = await saveDialog({ title: "Export project profile", defaultPath: profileFileName(nameOf(project)), filters: [{ name: "Project profile", extensions: ["json"] }] });
      if (!path) return;
      await call("export_text_file", { path, contents: text });
      setStatus({ tone: "success", text: "Project profile exported." });
    } catch (error) {
      setStatus({ tone: "error", text: errorText(error) });
    }
  }

  return (
    <Row
      title={nameOf(project)}
      description={typeof project.path === "string" ? project.path : undefined}
      control={
        <div className="settings-inline">
          <button type="button" className="settings-button" onClick={() => void exportProfile()}>Export project profile</button>
          <button type="button" className="settings-button" onClick={() => input.current?.click()}>Import…</button>
          <input
            ref={input}
            type="file"
            accept=".json,application/json"
            hidden
            aria-label={`Import a profile into ${nameOf(project)}`}
            onChange={(event) => {
              void read(event.target.files?.[0]);
              event.target.value = "";
            }}
          />
        </div>
      }
    >
      {pending ? <Review project={project} profile={pending} onApply={apply} onCancel={() => setPending(null)} /> : null}
      {status ? <Status tone={status.tone}>{status.text}</Status> : null}
    </Row>
  );
}

const subscribeFonts = (listener: () => void) => fontLibrary.subscribe(listener);
const listFonts = () => fontLibrary.list();

type Defaults = { provider: string; model: string; theme?: string; effortSlider?: string; chatFont?: string };
const defaultsOf = (project: DraftProject): Defaults | null => {
  const defaults = (project.overrides as { defaults?: unknown } | undefined)?.defaults;
  return defaults && typeof defaults === "object" ? (defaults as Defaults) : null;
};
const PROVIDER_LABELS: Record<Provider, string> = { openai: "OpenAI", claude: "Claude", cursor: "Cursor", openrouter: "OpenRouter", lmstudio: "LM Studio" };

function withDefaults(project: DraftProject, defaults: Defaults | null): DraftProject {
  const overrides = { ...((project.overrides as Record<string, unknown> | undefined) ?? {}) };
  if (defaults) overrides.defaults = defaults;
  else delete overrides.defaults;
  const next: DraftProject = { ...project, overrides };
  if (Object.keys(overrides).length === 0) delete (next as { overrides?: unknown }).overrides;
  return next;
}

function ProjectDefaultsRow({ project }: { project: DraftProject }) {
  const { update, host, preview, confirm, draft } = useSettingsWindow();
  const defaults = defaultsOf(project)!;
  const provider = (PROVIDERS as readonly string[]).includes(defaults.provider) ? (defaults.provider as Provider) : "openai";
  const models = useProviderModels(provider);
  const active = host.activeProject()?.id === project.id;
  const set = (patch: Partial<Defaults>) => {
    const next: Defaults = { ...defaults, ...patch };
    for (const key of ["theme", "effortSlider", "chatFont"] as const) if (next[key] === undefined || next[key] === "") delete next[key];
    update((state) => ({ ...state, projects: state.projects.map((entry) => (entry.id === project.id ? withDefaults(entry, next) : entry)) }));
    // The open project's look follows its defaults at once.
    if (active && ("theme" in patch || "effortSlider" in patch || "chatFont" in patch))
      preview({ theme: next.theme ?? draft.settings.theme, effortSlider: next.effortSlider ?? draft.settings.effortSlider, chatFont: next.chatFont ?? draft.settings.chatFont });
  };
  const remove = async () => {
    const sure = await confirm({ message: `Remove the project-specific defaults for “${nameOf(project)}”? The project itself will stay in Tavrin Zedi.`, confirm: "Remove project defaults", danger: true });
    if (!sure) return;
    update((state) => ({ ...state, projects: state.projects.map((entry) => (entry.id === project.id ? withDefaults(entry, null) : entry)) }));
    if (active) preview({ theme: draft.settings.theme, effortSlider: draft.settings.effortSlider, chatFont: draft.settings.chatFont });
  };
  const known = models.some((entry) => entry.id === defaults.model);
  // A stored font this list does not know (a custom one removed since) shows as the system font.
  const customFonts = useSyncExternalStore(subscribeFonts, listFonts);
  const fontKnown = defaults.chatFont === undefined || CHAT_FONTS.some((font) => font.id === defaults.chatFont) || customFonts.some((font) => `custom:${font.id}` === defaults.chatFont);
  return (
    <Row
      title={nameOf(project)}
      description={typeof project.path === "string" ? project.path : undefined}
      control={<button type="button" className="settings-button" onClick={() => void remove()}>Remove project defaults</button>}
    >
      <div className="project-defaults" aria-label={`Defaults of ${nameOf(project)}`}>
        <label className="settings-field">Provider
          <select className="settings-select" aria-label={`Provider of ${nameOf(project)}`} value={provider} onChange={(event) => {
            const next = event.target.value as Provider;
            set({ provider: next, model: next === provider ? defaults.model : "" });
          }}>
            {PROVIDERS.map((entry) => <option key={entry} value={entry}>{PROVIDER_LABELS[entry]}</option>)}
          </select>
        </label>
        <label className="settings-field">Model
          {models.length > 0 ? (
            <select className="settings-select" aria-label={`Model of ${nameOf(project)}`} value={defaults.model} onChange={(event) => set({ model: event.target.value })}>
              <option value="" disabled>Choose a model…</option>
              {defaults.model && !known ? <option value={defaults.model}>{defaults.model} — Current saved model</option> : null}
              {models.map((entry) => <option key={entry.id} value={entry.id}>{entry.label}</option>)}
            </select>
          ) : (
            <input className="settings-input" aria-label={`Model of ${nameOf(project)}`} maxLength={160} placeholder="vendor/model-name" spellCheck={false} value={defaults.model} onChange={(event) => set({ model: event.target.value })} />
          )}
        </label>
        <label className="settings-field">App theme
          <select className="settings-select" aria-label={`App theme of ${nameOf(project)}`} value={defaults.theme ?? ""} onChange={(event) => set({ theme: event.target.value || undefined })}>
            <option value="">Use global theme</option>
            {THEMES.map((theme) => <option key={theme.id} value={theme.id}>{theme.name}</option>)}
          </select>
        </label>
        <label className="settings-field">Effort slider
          <select className="settings-select" aria-label={`Effort slider of ${nameOf(project)}`} value={defaults.effortSlider ?? ""} onChange={(event) => set({ effortSlider: event.target.value || undefined })}>
            <option value="">Use global slider</option>
            {EFFORT_SLIDERS.map((style) => <option key={style.id} value={style.id}>{style.name}</option>)}
          </select>
        </label>
        <label className="settings-field">Chat font
          <select className="settings-select" aria-label={`Chat font of ${nameOf(project)}`} value={fontKnown ? defaults.chatFont ?? "" : "system"} onChange={(event) => set({ chatFont: event.target.value || undefined })}>
            <option value="">Use global font</option>
            {CHAT_FONTS.map((font) => <option key={font.id} value={font.id}>{font.name}</option>)}
            {customFonts.map((font) => <option key={font.id} value={`custom:${font.id}`}>{font.name}</option>)}
          </select>
        </label>
      </div>
      {defaults.model.trim() === "" ? <Status tone="error">Choose a model before saving these project defaults.</Status> : null}
    </Row>
  );
}

function ProjectDefaults() {
  const { draft, update } = useSettingsWindow();
  const [adding, setAdding] = useState("");
  const listed = draft.projects.filter((project) => defaultsOf(project));
  const others = draft.projects.filter((project) => !defaultsOf(project));
  const add = () => {
    const project = others.find((entry) => entry.id === adding);
    if (!project) return;
    const settings = draft.settings;
    update((state) => ({ ...state, projects: state.projects.map((entry) => (entry.id === project.id ? withDefaults(entry, { provider: settings.provider, model: settings.model }) : entry)) }));
    setAdding("");
  };
  if (draft.projects.length === 0) {
    return (
      <Section title="Project defaults">
        <Row title="Add a project first" description="Projects come from the sidebar. Once one exists, give it its own provider, model, app theme, effort-slider theme, or chat font here." />
      </Section>
    );
  }
  return (
    <Section title="Project defaults">
      {listed.length === 0 ? <Row title="No projects override the global defaults yet" description="Add a project below to give it its own provider, model, app theme, effort-slider theme, or chat font." /> : listed.map((project) => <ProjectDefaultsRow key={project.id} project={project} />)}
      <Row
        title="Choose a project to override global defaults"
        description={others.length === 0 ? "Every existing project already has project-specific defaults." : undefined}
        control={others.length === 0 ? undefined : (
          <div className="settings-inline">
            <select className="settings-select" aria-label="Project to override global defaults" value={adding} onChange={(event) => setAdding(event.target.value)}>
              <option value="">Choose a project…</option>
              {others.map((project) => <option key={project.id} value={project.id}>{nameOf(project)}</option>)}
            </select>
            <button type="button" className="settings-button" disabled={adding === ""} onClick={add}>Set defaults</button>
          </div>
        )}
      />
      <p className="settings-muted">Looking for project instructions? Open that project’s chat, then choose Project instructions beside the project name at the top of the window.</p>
    </Section>
  );
}

const TITLE_PROVIDER_NAMES: Record<Provider, string> = { openai: "OpenAI", claude: "Claude", cursor: "Cursor", openrouter: "OpenRouter", lmstudio: "LM Studio" };
const TITLE_PROVIDER_DETAILS: Record<Provider, string> = {
  openai: "Codex · subscription or API key",
  claude: "Claude Zedi · subscription or API key",
  cursor: "Cursor subscription",
  openrouter: "API model routing",
  lmstudio: "Local models",
};

/** The provider and model that name new threads, with what they resolve to now. */
function TitleModelRows() {
  const { draft, update, open } = useSettingsWindow();
  const settings = draft.settings;
  const provider = settings.threadTitleProvider;
  const choices = useProviderModels(provider);
  const connected = useProviderConnected(provider);
  const luna = provider === "openai" ? newestLuna(choices.map((entry) => entry.id)) : null;
  const { hint, openModels } = titleModelHint({
    providerName: TITLE_PROVIDER_NAMES[provider], isOpenAi: provider === "openai", chosen: settings.threadTitleModel, connected, hasChoices: choices.length > 0, luna,
  });
  const listId = "title-model-choices";
  return (
    <>
      <Row
        title="Title provider"
        description={TITLE_PROVIDER_DETAILS[provider]}
        control={
          <select className="settings-select" aria-label="Title provider" value={provider} onChange={(event) => {
            const next = event.target.value as Provider;
            // A new provider starts without a model: OpenAI then names threads with its newest Luna,
            // the others wait for a choice from the list under the field.
            update((state) => editSettings(state, { threadTitleProvider: next, threadTitleModel: "" }));
          }}>
            {PROVIDERS.map((entry) => <option key={entry} value={entry}>{TITLE_PROVIDER_NAMES[entry]}</option>)}
          </select>
        }
      />
      <Row
        title="Title model"
        description={hint}
        control={
          <>
            <input className="settings-input" aria-label="Title model" list={listId} maxLength={160} value={settings.threadTitleModel}
              placeholder={provider === "openai" ? "Luna (automatic)" : choices.length > 0 ? "Choose a model…" : "vendor/model-name"} spellCheck={false}
              onChange={(event) => update((state) => editSettings(state, { threadTitleModel: event.target.value }))} />
            <datalist id={listId}>
              {choices.map((entry) => <option key={entry.id} value={entry.id}>{entry.label}</option>)}
            </datalist>
            {openModels ? <button type="button" className="settings-button" onClick={() => open("models")}>Open Models & accounts</button> : null}
          </>
        }
      />
    </>
  );
}

export function ProjectsPane() {
  const { draft, update } = useSettingsWindow();
  const settings = draft.settings;
  return (
    <div className="settings-pane projects-pane">
      <Section title="New project threads">
        <Row
          title="Automatically initialize Git for new project threads"
          description="Create a Git repository in a project folder that has none, so checkpoints and changes work."
          control={<Switch label="Automatically initialize Git for new project threads" checked={settings.automaticGitInitialization} onChange={(value) => update((state) => editSettings(state, { automaticGitInitialization: value }))} />}
        />
        <Row
          title="Automatic thread titles"
          description="Name new threads from their first message with a small model."
          control={<Switch label="Automatic thread titles" checked={settings.automaticThreadTitles} onChange={(value) => update((state) => editSettings(state, { automaticThreadTitles: value }))} />}
        />
        <TitleModelRows />
      </Section>
      <ProjectDefaults />
      <Section title="Project profiles" description="Share a project’s provider, model and look, instructions, Run and Check commands and sub-agent settings as a file.">
        {draft.projects.length === 0 ? <p className="settings-muted">Add a project to export or import its profile.</p> : draft.projects.map((project) => <ProfileRow key={project.id} project={project} />)}
      </Section>
    </div>
  );
}
