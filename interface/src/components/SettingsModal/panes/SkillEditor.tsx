// The editor of one skill's Markdown: loaded from the folder, saved only over the text it loaded.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { skillFileErrorText } from "../../../bridge";
import type { LibrarySkill } from "../../../features/skills/library";
import { skillsStore } from "../../../features/skills/store";
import { useSettingsWindow } from "../context";

export function SkillEditor({ skill, path, onClose }: { skill: LibrarySkill | null; path: string; onClose(): void }) {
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
  const canSave = skill !== null && original !== null && draft.trim() !== "" && changed && !saving;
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
      <div className="settings-question skill-editor" role="dialog" aria-modal="true" aria-label={`Edit ${title.current}`} onKeyDown={keys}>
        <h3 className="settings-section-title">Edit {skill ? `@${skill.name}` : title.current}</h3>
        {skill ? (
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
          <textarea ref={area} className="skill-editor-text" aria-label="Skill Markdown" rows={16} value={draft} onChange={(event) => setDraft(event.target.value)} />
        ) : null}
        <div className="settings-question-actions">
          <span className="settings-row-description">{draft.length} characters · Ctrl+Enter to save</span>
          <button type="button" className="settings-button" onClick={() => void close()}>Cancel</button>
          <button type="button" className="settings-button primary" disabled={!canSave} onClick={() => void save()}>Save skill</button>
        </div>
      </div>
    </div>
  );
}
