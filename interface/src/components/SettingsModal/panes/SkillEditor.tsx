// The editor of one skill's Markdown: loaded from the folder, saved only over the text it loaded,
// with its skill mentions marked and its dependencies checked as the draft changes.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type MutableRefObject } from "react";
import { invoke, skillFileErrorText } from "../../../bridge";
import { publisherLabel } from "../../../features/skills/catalog";
import type { LibrarySkill } from "../../../features/skills/library";
import { skillsStore } from "../../../features/skills/store";
import { MentionField, SkillDependencyAnnouncer, SkillDependencyNotice, useSkillPreview } from "../../SkillDependencies";
import { useSettingsWindow } from "../context";
import { useDialog } from "../../../ui/dialogs";

export interface SkillEditorHandle {
  /** Whether the draft differs from the text it loaded. */
  dirty(): boolean;
  focus(): void;
}

export function SkillEditor({ skill, path, names, onClose, handle }: { skill: LibrarySkill | null; path: string; names: readonly string[]; onClose(): void; handle?: MutableRefObject<SkillEditorHandle | null> }) {
  useDialog("skill-editor");
  const [original, setOriginal] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const title = useRef(skill ? `@${skill.name}` : "skill");
  const area = useRef<HTMLTextAreaElement>(null);
  const window = useSettingsWindow();

  useEffect(() => {
    let live = true;
    setError(null);
    skillsStore.read(path).then(
      (text) => {
        if (!live) return;
        setOriginal(text);
        setDraft(text);
        queueMicrotask(() => area.current?.focus());
      },
      (failure) => live && setError(skillFileErrorText(failure)),
    );
    return () => {
      live = false;
    };
  }, [path, attempt]);

  const changed = original !== null && draft !== original;
  useEffect(() => {
    if (!handle) return undefined;
    handle.current = { dirty: () => changed, focus: () => area.current?.focus() };
    return () => {
      handle.current = null;
    };
  }, [handle, changed]);

  // The draft is previewed as the root skill once its text is loaded and while it is listed.
  const root = useMemo(() => (original !== null && skill !== null ? { path, content: draft } : null), [original, skill, path, draft]);
  const preview = useSkillPreview("", root);

  // A downloaded package is read-only: shown with where it comes from, never saved.
  const source = skill?.source ?? null;
  const canSave = source === null && skill !== null && original !== null && draft.trim() !== "" && changed && !saving;
  const close = async () => {
    if (changed && !(await window.confirm({ message: "Discard your unsaved skill changes?", confirm: "Discard", danger: true }))) return;
    onClose();
  };
  const save = async () => {
    if (!canSave || original === null) return;
    setSaving(true);
    try {
      await skillsStore.update(path, draft, original);
      onClose();
    } catch (failure) {
      setError(typeof failure === "string" ? failure : skillFileErrorText(failure));
      setSaving(false);
    }
  };
  const keys = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      void close();
    } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      void save();
    }
  };

  return (
    <div className="settings-question-backdrop" onMouseDown={(event) => event.target === event.currentTarget && void close()}>
      <div className="settings-question skill-editor" role="dialog" aria-modal="true" aria-label={`${skill?.source ? "View" : "Edit"} ${title.current}`} onKeyDown={keys}>
        <h3 className="settings-section-title">{source ? "View" : "Edit"} {skill ? `@${skill.name}` : title.current}</h3>
        {source ? (
          <>
            <p className="settings-row-description">Downloaded package · read-only preview. Enable, rename or remove it from your skills list.</p>
            <dl className="skill-source">
              <dt>Source</dt>
              <dd>{publisherLabel(source.publisher)}</dd>
              <dt>Repository</dt>
              <dd>
                <button type="button" className="settings-button" onClick={() => void invoke("plugin:opener|open_url", { url: source.url }).catch((failure: unknown) => setError(String(failure)))}>
                  {source.repository}
                </button>
              </dd>
              <dt>License</dt>
              <dd>{source.license}</dd>
              <dt>Revision</dt>
              <dd>{source.revision}</dd>
              {source.modified ? (
                <>
                  <dt>Status</dt>
                  <dd>This installed package has been modified locally.</dd>
                </>
              ) : null}
            </dl>
          </>
        ) : skill ? (
          <p className="settings-row-description">Saving updates {skill.relativePath} and refreshes the skill used by Tavrin Zedi.</p>
        ) : (
          <p className="settings-error" role="alert">This source is no longer in the Skills library. Your draft is still here; copy it before closing, or restore the source and refresh.</p>
        )}
        {original === null && !error ? <p role="status">Loading skill Markdown…</p> : null}
        {error ? (
          <p className="settings-error" role="alert">
            {error} {original === null ? <button type="button" className="settings-button" onClick={() => setAttempt((n) => n + 1)}>Retry</button> : null}
          </p>
        ) : null}
        {original !== null ? (
          <>
            {source ? <span className="skill-read-only">Read-only</span> : null}
            <MentionField ref={area} className="skill-editor-text" aria-label="Skill Markdown" rows={16} value={draft} names={names} spellCheck={false} readOnly={source !== null} onChange={(event) => setDraft(event.target.value)} />
          </>
        ) : null}
        <SkillDependencyNotice preview={preview} />
        <SkillDependencyAnnouncer preview={preview} />
        <div className="settings-question-actions">
          <span className="settings-row-description">{draft.length} characters{source ? "" : " · Ctrl+Enter to save"}</span>
          <button type="button" className="settings-button" onClick={() => void close()}>{source ? "Close" : "Cancel"}</button>
          {source ? null : <button type="button" className="settings-button primary" disabled={!canSave} onClick={() => void save()}>Save skill</button>}
        </div>
      </div>
    </div>
  );
}
