// The skill-dependency preview of a draft, shared by the composer and the skill editor: the
// analysis a moment after the last change, the notice that lists what blocks the draft, and the
// line a screen reader hears once per change.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { call } from "../../bridge";
import { requestSkillOpen, skillsStore } from "../../features/skills/store";
import {
  DEPENDENCIES_BLOCKED,
  previewAnnouncement,
  previewDependencies,
  UNSUPPORTED_DOCUMENT_HINT,
  type DependencyPreview,
  type PreviewRoot,
} from "../../features/skills/preview";
import "./SkillDependencies.css";

const PREVIEW_DELAY_MS = 300;
const NO_PREVIEW: DependencyPreview = { state: "none" };

/** The draft's skill dependencies, analysed 300 ms after the last change. */
export function useSkillPreview(text: string, root: PreviewRoot | null = null): DependencyPreview {
  const library = useSyncExternalStore(skillsStore.subscribe, skillsStore.getState);
  const [preview, setPreview] = useState<DependencyPreview>(NO_PREVIEW);
  const shown = useRef(preview);
  shown.current = preview;
  const rootPath = root?.path ?? null;
  const rootContent = root?.content ?? null;
  useEffect(() => {
    if ((rootPath === null && !text.includes("@")) || library.folder === null) {
      // A draft without "@" is the common case: it costs no render at all.
      if (shown.current !== NO_PREVIEW) setPreview(NO_PREVIEW);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      void previewDependencies(
        {
          folder: library.folder,
          message: text,
          systemPrompt: "",
          skills: library.skills,
          currentFolder: () => skillsStore.getState().folder,
          root: rootPath !== null && rootContent !== null ? { path: rootPath, content: rootContent } : null,
        },
        (args) => call("local_skills_analyze_prompts", args as never),
      ).then((next) => live && setPreview((current) => (JSON.stringify(current) === JSON.stringify(next) ? current : next)));
    }, PREVIEW_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [text, rootPath, rootContent, library.folder, library.skills]);
  return preview;
}

/** A polite live region that says each change of the preview once. */
export function SkillDependencyAnnouncer({ preview }: { preview: DependencyPreview }) {
  const previous = useRef<DependencyPreview>(NO_PREVIEW);
  const [said, setSaid] = useState("");
  useEffect(() => {
    const line = previewAnnouncement(previous.current, preview);
    previous.current = preview;
    if (line !== null) setSaid(line);
  }, [preview]);
  return (
    <p className="skill-dependencies-announcer" aria-live="polite" aria-atomic="true">
      {said}
    </p>
  );
}

/** The notice of a blocked or failed preview; a listed skill that holds an issue can be opened. */
export function SkillDependencyNotice({ preview, onOpenSkill }: { preview: DependencyPreview; onOpenSkill?: (path: string) => void }) {
  const library = useSyncExternalStore(skillsStore.subscribe, skillsStore.getState);
  if (preview.state === "unavailable") {
    return (
      <div className="composer-dependencies" role="region" aria-label="Skill dependency errors" tabIndex={0}>
        <p className="composer-dependencies-title">Skill dependency preview unavailable</p>
        <p>{preview.error}</p>
      </div>
    );
  }
  if (preview.state !== "blocked") return null;
  const open = onOpenSkill ?? requestSkillOpen;
  return (
    <div className="composer-dependencies" role="region" aria-label="Skill dependency errors" tabIndex={0}>
      <p className="composer-dependencies-title">{DEPENDENCIES_BLOCKED}</p>
      <p>Fix every reference below before sending. No partial skill context will be sent.</p>
      <ul>
        {preview.issues.map((issue, index) => {
          const source = issue.sourcePath;
          const listed = source !== null && library.skills.some((skill) => skill.path === source);
          return (
            <li key={index}>
              {issue.reference ? <code>{issue.reference}</code> : null} {issue.message}
              {issue.chain.length > 0 ? <span className="composer-dependencies-chain"> {issue.chain.join(" → ")}</span> : null}
              {source && listed ? (
                <button type="button" className="composer-dependencies-path skill-dependencies-open" title="Open this skill in the editor" onClick={() => open(source)}>
                  {source}
                </button>
              ) : source ? (
                <span className="composer-dependencies-path"> {source}</span>
              ) : null}
              {issue.code === "unsupported-document" ? <span> {UNSUPPORTED_DOCUMENT_HINT}</span> : null}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
