// "Download Anthropic & OpenAI skills": the reviewed publisher skills, where each comes from and
// what it needs, loaded when the section is first opened.
import { useState, useSyncExternalStore } from "react";
import { call, invoke } from "../../../bridge";
import { catalogEntryState, catalogMatches, publisherLabel, readCatalog, removedCopy, sourceUrl, type CatalogEntry, type CatalogEntryState } from "../../../features/skills/catalog";
import { installKey, skillsStore } from "../../../features/skills/store";

type Loaded = { state: "idle" } | { state: "loading" } | { state: "failed"; error: string } | { state: "ready"; entries: CatalogEntry[] };

const errorText = (error: unknown): string => (typeof error === "string" ? error : error instanceof Error ? error.message : String(error));

const RESTORE_FAILED = "Could not restore this skill. Rescan your folder and try again.";

function CatalogEntryRow({ entry, state, folder, busy, acting, onAct }: {
  entry: CatalogEntry;
  state: CatalogEntryState;
  folder: string | null;
  busy: boolean;
  acting: boolean;
  onAct(run: () => Promise<void>, restoring?: string): void;
}) {
  const [error, setError] = useState<string | null>(null);
  const skills = useSyncExternalStore(skillsStore.subscribe, skillsStore.getState);
  const remembered = folder ? skills.installFailures[installKey(folder, entry.id)] ?? null : null;
  const install = () => onAct(async () => {
    setError(null);
    await skillsStore.installOfficial(entry.id);
  });
  const restore = () => onAct(async () => {
    setError(null);
    const path = removedCopy(entry.id, skills.removed);
    if (path === null || (await skillsStore.restore(path)) !== null) setError(RESTORE_FAILED);
  }, entry.id);
  const publisher = publisherLabel(entry.publisher);
  const openSource = () => {
    setError(null);
    invoke("plugin:opener|open_url", { url: sourceUrl(entry) }).catch((failure: unknown) => setError(errorText(failure)));
  };
  return (
    <li className="skill-catalog-entry" data-catalog-id={entry.id}>
      <div className="skill-catalog-head">
        <span className="skill-catalog-title">{entry.title}</span>
        <span className="skill-catalog-publisher" title={`Distributed in ${publisher}'s public repository ${entry.repository}`}>{publisher}</span>
        {entry.requirements ? (
          <details className="skill-catalog-requirements">
            <summary aria-label={`Requirements for ${entry.title}`}>Requirements</summary>
            <div className="skill-catalog-popover" role="note">
              <p>{entry.requirements}</p>
              <p><strong>Tools</strong> Installing adds only this skill’s files, not its tools. When you use it, the model can install the tools it needs if your permission settings allow.</p>
              <p><strong>Accounts</strong> Sign-ins, API keys and other credentials are never set up for you. Connect them yourself.</p>
            </div>
          </details>
        ) : null}
      </div>
      <span className="skill-description">{entry.description}</span>
      <span className="skill-path">{entry.notes}</span>
      {state === "modified" ? <span className="skill-modified-note">Modified locally. Installing an original copy keeps your existing files and turns the modified skill off.</span> : null}
      {error ?? remembered ? <span className="settings-error" role="alert">{error ?? remembered}</span> : null}
      <div className="skill-catalog-foot">
        <button type="button" className="settings-button" aria-label={`${entry.repository} source for ${entry.title}`} title={`Open the pinned source on GitHub (${entry.revision.slice(0, 12)})`} onClick={openSource}>
          {entry.repository}
        </button>
        <span className="skill-path">{entry.license}</span>
        {state === "installed" ? (
          <button type="button" className="settings-button skill-catalog-action" disabled>Installed</button>
        ) : state === "removed" ? (
          <button type="button" className="settings-button skill-catalog-action" disabled={busy || acting} onClick={restore}>Restore skill</button>
        ) : (
          <button type="button" className="settings-button primary skill-catalog-action" disabled={busy || acting || folder === null} onClick={install}>
            {state === "installing" ? "Installing…" : state === "modified" ? "Install original copy" : "Install"}
          </button>
        )}
      </div>
    </li>
  );
}

export function SkillCatalog({ folder }: { folder: string | null }) {
  const [open, setOpen] = useState(false);
  const library = useSyncExternalStore(skillsStore.subscribe, skillsStore.getState);
  const [acting, setActing] = useState(false);
  // The entry whose hidden copy is being restored: it shows as installing meanwhile.
  const [restoring, setRestoring] = useState<string | null>(null);
  const act = (run: () => Promise<void>, restoringId?: string) => {
    if (acting) return;
    setActing(true);
    setRestoring(restoringId ?? null);
    void run().finally(() => {
      setActing(false);
      setRestoring(null);
    });
  };
  const stateOf = (entry: CatalogEntry): CatalogEntryState =>
    catalogEntryState(entry.id, library.skills, library.removed, restoring === entry.id || (library.installing?.folder === folder && library.installing?.id === entry.id));
  const [loaded, setLoaded] = useState<Loaded>({ state: "idle" });
  const [query, setQuery] = useState("");
  const load = async () => {
    setLoaded({ state: "loading" });
    try {
      setLoaded({ state: "ready", entries: readCatalog(await call("local_skills_catalog", {})) });
    } catch (error) {
      setLoaded({ state: "failed", error: errorText(error) });
    }
  };
  const toggle = () => {
    setOpen(!open);
    if (!open && loaded.state === "idle") void load();
  };
  const entries = loaded.state === "ready" ? loaded.entries : [];
  const shown = entries.filter((entry) => catalogMatches(entry, query));
  return (
    <section className="settings-section skill-catalog">
      <button type="button" className="skill-catalog-toggle" aria-expanded={open} onClick={toggle}>
        <span className="settings-section-title">Download Anthropic &amp; OpenAI skills</span>
        <span className="settings-section-description">Curated packages with their source and license</span>
      </button>
      {open ? (
        <div className="settings-section-body">
          <p className="settings-row-description">
            Pinned packages from public Anthropic and OpenAI repositories, installed complete into your skills folder. Tags show the distributing repository; notes name any third-party author and what a skill needs.
          </p>
          {folder === null ? (
            <p className="settings-row-description">
              Choose a skills folder before installing.{" "}
              <button type="button" className="settings-button" onClick={() => void skillsStore.chooseFolder()}>Choose folder to install skills</button>
            </p>
          ) : null}
          {loaded.state === "loading" ? <p role="status">Loading available skills…</p> : null}
          {loaded.state === "failed" ? (
            <p className="settings-error" role="alert">
              {loaded.error} <button type="button" className="settings-button" onClick={() => void load()}>Retry skill catalog</button>
            </p>
          ) : null}
          {loaded.state === "ready" ? (
            <>
              <div className="skill-search">
                <input type="search" aria-label="Search Anthropic and OpenAI skills" placeholder="Search Anthropic and OpenAI skills" value={query} onChange={(event) => setQuery(event.target.value)} />
                {query ? <button type="button" className="settings-button" aria-label="Clear downloadable skill search" onClick={() => setQuery("")}>Clear</button> : null}
              </div>
              <p className="settings-row-description skill-catalog-count">{query.trim() ? `${shown.length} of ${entries.length} shown` : `${entries.filter((entry) => stateOf(entry) === "installed").length} of ${entries.length} in your folder`}</p>
              {shown.length > 0 ? (
                <ul className="skill-list" aria-label="Downloadable skills">
                  {shown.map((entry) => (
                    <CatalogEntryRow key={entry.id} entry={entry} state={stateOf(entry)} folder={folder} busy={library.busy} acting={acting} onAct={act} />
                  ))}
                </ul>
              ) : (
                <p className="skill-empty">{query.trim() ? "No downloadable skills match your search." : "No downloadable skills are available."}</p>
              )}
            </>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}
