// Skills: the chosen folder of Markdown skills, the library's names and switches, the editor,
// removal and restoration, and the form that writes a new skill into the folder.
import { Fragment, useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent, type ReactNode } from "react";
import { publisherLabel } from "../../../features/skills/catalog";
import { skillNameOf, type LibrarySkill } from "../../../features/skills/library";
import { openRequestStep, SKILLS_PANE_POLL_MS, skillsStore } from "../../../features/skills/store";
import { useSettingsWindow } from "../context";
import { Row, Section, Switch } from "../parts";
import { SkillCatalog } from "./SkillCatalog";
import { SkillEditor, type SkillEditorHandle } from "./SkillEditor";
import { useDialog } from "../../../ui/dialogs";

const useSkills = () => useSyncExternalStore(skillsStore.subscribe, skillsStore.getState);

/** The text with each case-insensitive occurrence of the search marked. */
function Marked({ text, needle }: { text: string; needle: string }) {
  if (needle === "") return <>{text}</>;
  const lower = text.toLowerCase();
  const parts: ReactNode[] = [];
  let at = 0;
  for (let found = lower.indexOf(needle); found >= 0; found = lower.indexOf(needle, at)) {
    parts.push(<Fragment key={parts.length}>{text.slice(at, found)}</Fragment>);
    parts.push(<mark key={parts.length} className="skill-search-mark">{text.slice(found, found + needle.length)}</mark>);
    at = found + needle.length;
  }
  parts.push(<Fragment key={parts.length}>{text.slice(at)}</Fragment>);
  return <>{parts}</>;
}

const supporting = (count: number) => (count > 0 ? ` · ${count} supporting Markdown file${count === 1 ? "" : "s"}` : "");

function RemoveDialog({ skill, onClose }: { skill: LibrarySkill; onClose(): void }) {
  useDialog("skill-removal");
  const cancel = useRef<HTMLButtonElement>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => cancel.current?.focus(), []);
  const act = async (deleteFile: boolean) => {
    const failure = await skillsStore.remove(skill.path, deleteFile);
    if (failure) setError(failure);
    else onClose();
  };
  return (
    <div className="settings-question-backdrop" onMouseDown={(event) => event.stopPropagation()}>
      <div className="settings-question" role="alertdialog" aria-modal="true" aria-label={`Remove @${skill.name}?`}>
        <p className="settings-question-text">Remove @{skill.name}?</p>
        <p className="settings-row-description">
          Choose whether to leave {skill.relativePath} in your skills folder or permanently delete that source file too. Other package and supporting files are always kept.
        </p>
        {error ? <p className="settings-error" role="alert">{error}</p> : null}
        <div className="settings-question-actions">
          <button type="button" ref={cancel} className="settings-button" onClick={onClose}>Cancel</button>
          <button type="button" className="settings-button" onClick={() => void act(false)}>Remove from Tavrin Zedi</button>
          <button type="button" className="settings-button danger" onClick={() => void act(true)}>Delete source file too</button>
        </div>
      </div>
    </div>
  );
}

function SkillRow({ skill, needle, onEdit, onRemove, onReveal }: { skill: LibrarySkill; needle: string; onEdit(): void; onRemove(): void; onReveal(): void }) {
  const [renaming, setRenaming] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const save = () => {
    const failure = skillsStore.rename(skill.path, renaming ?? "");
    setError(failure);
    if (!failure) setRenaming(null);
  };
  const keys = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      setRenaming(null);
      setError(null);
    } else if (event.key === "Enter") {
      event.preventDefault();
      save();
    }
  };
  return (
    <li className="skill-row" data-skill-path={skill.path}>
      <Switch checked={skill.enabled} label={`${skill.enabled ? "Disable" : "Enable"} ${skill.name}`} onChange={() => skillsStore.toggle(skill.path)} />
      <div className="skill-row-text">
        {renaming !== null ? (
          <span className="skill-rename">
            @<input aria-label={`Invocation name for ${skill.fileName}`} value={renaming} autoFocus onChange={(event) => setRenaming(event.target.value)} onKeyDown={keys} />
            <button type="button" className="settings-button primary" onClick={save}>Save skill name</button>
            <button type="button" className="settings-button" onClick={() => (setRenaming(null), setError(null))}>Cancel skill rename</button>
          </span>
        ) : (
          <span className="skill-name">
            @<Marked text={skill.name} needle={needle} />
            {skill.source ? (
              <span className="skill-publisher" title={`Distributed by ${publisherLabel(skill.source.publisher)}`} aria-label={`Distributed by ${publisherLabel(skill.source.publisher)}`}>
                {publisherLabel(skill.source.publisher)}
              </span>
            ) : null}
            {skill.source?.modified ? <span className="skill-modified"> Modified locally</span> : null}
            {skill.enabled ? null : <span className="skill-off"> Off</span>}
          </span>
        )}
        {error ? <span className="settings-error" role="alert">{error}</span> : null}
        <span className="skill-description">{skill.description ? <Marked text={skill.description} needle={needle} /> : "No description in this file yet."}</span>
        <span className="skill-path">
          {skill.relativePath.slice(0, skill.relativePath.length - skill.fileName.length)}
          <Marked text={skill.fileName} needle={needle} />
          {supporting(skill.supportingMarkdownCount)}
        </span>
      </div>
      <div className="skill-row-actions">
        {skill.source ? (
          <button type="button" className="settings-button" aria-label="View downloaded skill (read-only) and source details" title="View downloaded skill (read-only) and source details" onClick={onEdit}>View</button>
        ) : (
          <button type="button" className="settings-button" aria-label="Edit skill Markdown in Tavrin Zedi" title="Edit skill Markdown in Tavrin Zedi" onClick={onEdit}>Edit</button>
        )}
        <button type="button" className="settings-button" aria-label="Change the app-only invocation name" title="Change the app-only invocation name" onClick={() => setRenaming(skill.name)}>Rename</button>
        <button type="button" className="settings-button" aria-label="Show source file" title="Show source file" onClick={onReveal}>Show</button>
        <button type="button" className="settings-button danger" aria-label="Remove skill" title="Remove skill" onClick={onRemove}>Remove</button>
      </div>
    </li>
  );
}

function NewSkillForm({ onDone }: { onDone(message: string | null): void }) {
  const [name, setName] = useState("");
  const [instructions, setInstructions] = useState("");
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const invoked = skillNameOf(name);
  const ready = name.trim() !== "" && instructions.trim() !== "" && !creating;
  const submit = async () => {
    if (!ready) return;
    setCreating(true);
    const created = await skillsStore.create(name, instructions);
    setCreating(false);
    if (!created.ok) {
      setError(created.error || "Could not create this skill. Check the details and try again.");
      return;
    }
    onDone(`Created “${name.trim()}” in your skills folder.`);
  };
  const keys = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      onDone(null);
    } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      void submit();
    }
  };
  return (
    <form className="skill-form" aria-label="New Markdown skill" onSubmit={(event) => (event.preventDefault(), void submit())} onKeyDown={keys}>
      <h4 className="settings-row-title">New Markdown skill</h4>
      <p className="settings-row-description">Tavrin Zedi writes the file into your skills folder. You can edit it here or in any Markdown editor afterward.</p>
      <label className="skill-field">
        <span>Skill name</span>
        <input value={name} placeholder="release-check" autoFocus onChange={(event) => setName(event.target.value)} />
        <span className="settings-row-description">{invoked ? `Invoked as @${invoked}` : "Letters and numbers only — spaces become dashes."}</span>
      </label>
      <label className="skill-field">
        <span>Instructions</span>
        <textarea rows={5} value={instructions} placeholder="Describe when to use this skill and the steps the model should follow…" onChange={(event) => setInstructions(event.target.value)} />
        <span className="settings-row-description">Enter starts a new line. Press Ctrl+Enter to create.</span>
      </label>
      {error ? <p className="settings-error" role="alert">{error}</p> : null}
      <div className="settings-question-actions">
        <button type="button" className="settings-button" onClick={() => onDone(null)}>Cancel</button>
        <button type="submit" className="settings-button primary" disabled={!ready}>Create skill</button>
      </div>
    </form>
  );
}

export function SkillsPane() {
  const state = useSkills();
  const [query, setQuery] = useState("");
  const [adding, setAdding] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [restoring, setRestoring] = useState(false);
  const [restoreError, setRestoreError] = useState<string | null>(null);
  const [openError, setOpenError] = useState<string | null>(null);
  const [importing, setImporting] = useState(false);
  const [importError, setImportError] = useState<string | null>(null);
  const editor = useRef<SkillEditorHandle | null>(null);
  const settingsWindow = useSettingsWindow();
  const reveal = async (path: string) => setOpenError(await skillsStore.reveal(path));

  useEffect(() => {
    void skillsStore.refresh({ quiet: true });
    skillsStore.setPoll("skills-pane", SKILLS_PANE_POLL_MS);
    return () => skillsStore.setPoll("skills-pane", null);
  }, []);
  // A change of folder discards the editor.
  useEffect(() => setEditing(null), [state.folder]);

  // Another view asked to open a skill: it waits for the first scan, then opens, or focuses the
  // editor that already shows it.
  useEffect(() => {
    const request = state.openRequest;
    if (!request) return;
    const step = openRequestStep(request.path, state, editing);
    if (step === "wait") return;
    skillsStore.finishOpenRequest(request.serial);
    if (typeof step === "object") {
      setOpenError(step.error);
      return;
    }
    setOpenError(null);
    if (step === "focus") {
      setQuery("");
      editor.current?.focus();
      return;
    }
    void (async () => {
      if (editing !== null && editor.current?.dirty() && !(await settingsWindow.confirm({ message: "Discard your unsaved skill changes?", confirm: "Discard", danger: true }))) return;
      setEditing(request.path);
    })();
  }, [state, editing, settingsWindow]);

  const needle = query.trim().toLowerCase();
  const shown = useMemo(
    () => (needle === "" ? state.skills : state.skills.filter((skill) => [skill.name, skill.fileName, skill.description].some((text) => text.toLowerCase().includes(needle)))),
    [state.skills, needle],
  );
  const enabled = state.skills.filter((skill) => skill.enabled).length;
  const enabledNames = useMemo(() => state.skills.filter((skill) => skill.enabled).map((skill) => skill.name), [state.skills]);
  const editingSkill = editing ? state.skills.find((skill) => skill.path === editing) ?? null : null;
  const removingSkill = removing ? state.skills.find((skill) => skill.path === removing) ?? null : null;

  return (
    <div className="skills-pane">
      <Section title="Skills" description="Markdown instructions a model loads when a message mentions them as @name.">
        <Row
          title={state.folder ? "Skills folder" : "Choose a skills folder"}
          description={state.folder ?? "Pick any local folder containing Markdown skill files."}
          control={
            <span className="settings-row-buttons">
              {state.folder ? <button type="button" className="settings-button" disabled={state.busy} onClick={() => void skillsStore.refresh()}>Rescan</button> : null}
              {state.folder ? <button type="button" className="settings-button" onClick={() => void reveal(state.folder!)}>Show folder</button> : null}
              <button type="button" className="settings-button" onClick={() => void skillsStore.chooseFolder()}>{state.folder ? "Change" : "Choose folder"}</button>
            </span>
          }
        />
        {state.error ? <p className="settings-error" role="alert">{state.error}</p> : null}
        {openError ? <p className="settings-error" role="alert">{openError}</p> : null}
        {restoreError ? <p className="settings-error" role="alert">{restoreError}</p> : null}
        {notice ? <p className="settings-status" role="status">{notice}</p> : null}
      </Section>
      <SkillCatalog folder={state.folder} />
      {state.folder ? (
        <Section title="Your skills" description={needle ? `${shown.length} of ${state.skills.length} matching` : `${enabled} of ${state.skills.length} enabled`}>
          <div className="skill-search">
            <input type="search" aria-label="Search skills" placeholder="Search skills" value={query} onChange={(event) => setQuery(event.target.value)} />
            {query ? <button type="button" className="settings-button" aria-label="Clear skill search" onClick={() => setQuery("")}>Clear</button> : null}
            <button
              type="button"
              className="settings-button"
              disabled={importing}
              onClick={async () => {
                setImporting(true);
                setImportError(await skillsStore.importFiles());
                setImporting(false);
              }}
            >
              Import Markdown
            </button>
          </div>
          {importError ? <p className="settings-error" role="alert">{importError}</p> : null}
          {shown.length > 0 ? (
            <ul className="skill-list" aria-label="Your skills">
              {shown.map((skill) => (
                <SkillRow key={skill.path} skill={skill} needle={needle} onEdit={() => setEditing(skill.path)} onRemove={() => setRemoving(skill.path)} onReveal={() => void reveal(skill.path)} />
              ))}
            </ul>
          ) : needle ? (
            <div className="skill-empty">
              <p className="settings-row-title">No skills match “{query.trim()}”</p>
              <p className="settings-row-description">Try a shorter search, or clear it to see all {state.skills.length} detected skills.</p>
              <button type="button" className="settings-button" onClick={() => setQuery("")}>Clear search</button>
            </div>
          ) : state.scanning ? (
            <p className="skill-empty" role="status">Scanning your skills folder…</p>
          ) : (
            <div className="skill-empty">
              <p className="settings-row-title">No skills in this folder yet</p>
              <p className="settings-row-description">Import an existing Markdown file, or add your first skill below. Top-level .md files and nested SKILL.md packages are both detected.</p>
            </div>
          )}
          {state.removed.length > 0 ? (
            <div className="skill-removed">
              <p className="settings-row-title">Removed from Tavrin Zedi <span className="settings-row-description">{state.removed.length} kept on disk</span></p>
              <ul className="skill-list" aria-label="Removed from Tavrin Zedi">
                {state.removed.map((skill) => (
                  <li key={skill.path} className="skill-row">
                    <div className="skill-row-text">
                      <span className="skill-name">@{skill.name}</span>
                      <span className="skill-path">{skill.relativePath}</span>
                    </div>
                    <button
                      type="button"
                      className="settings-button"
                      disabled={restoring}
                      onClick={async () => {
                        setRestoring(true);
                        setRestoreError(await skillsStore.restore(skill.path));
                        setRestoring(false);
                      }}
                    >
                      Restore
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
          {adding ? (
            <NewSkillForm
              onDone={(message) => {
                setAdding(false);
                if (message) {
                  setQuery("");
                  setNotice(message);
                }
              }}
            />
          ) : (
            <button type="button" className="settings-button" onClick={() => (setAdding(true), setNotice(null))}>Add a new skill</button>
          )}
          <p className="settings-row-description">Top-level .md files and nested SKILL.md packages are detected. Renaming changes only the invocation name inside Tavrin Zedi.</p>
          <p className="settings-row-description">Skill dependencies are checked before each turn. A broken nested reference blocks the turn and shows its full chain. Its source changes only when you explicitly save it in the editor.</p>
        </Section>
      ) : null}
      {editing ? <SkillEditor key={editing} skill={editingSkill} path={editing} names={enabledNames} handle={editor} onClose={() => setEditing(null)} /> : null}
      {removingSkill ? <RemoveDialog skill={removingSkill} onClose={() => setRemoving(null)} /> : null}
    </div>
  );
}
