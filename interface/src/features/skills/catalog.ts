// The official skills the application offers for installation, as `local_skills_catalog`
// answers them: their texts, where they come from, and the search over them.

export interface CatalogEntry {
  id: string;
  publisher: "anthropic" | "openai";
  title: string;
  description: string;
  repository: string;
  path: string;
  revision: string;
  license: string;
  notes: string;
  requirements: string | null;
}

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const str = (value: unknown): string => (typeof value === "string" ? value : "");

/** The catalogue's entries; records without an id are dropped. */
export function readCatalog(value: unknown): CatalogEntry[] {
  return (Array.isArray(value) ? value : []).filter(isObject).flatMap((entry) => {
    const id = str(entry.id);
    if (id === "") return [];
    return [{
      id,
      publisher: entry.publisher === "anthropic" ? "anthropic" : "openai",
      title: str(entry.title),
      description: str(entry.description),
      repository: str(entry.repository),
      path: str(entry.path),
      revision: str(entry.revision),
      license: str(entry.license),
      notes: str(entry.notes),
      requirements: typeof entry.requirements === "string" ? entry.requirements : null,
    }];
  });
}

export const publisherLabel = (publisher: string): string => (publisher === "anthropic" ? "Anthropic" : "OpenAI");

/** The package's folder on GitHub at its pinned revision. */
export function sourceUrl(entry: Pick<CatalogEntry, "repository" | "revision" | "path">): string {
  const path = entry.path.split("/").map(encodeURIComponent).join("/");
  return `https://github.com/${entry.repository}/tree/${entry.revision}/${path}`;
}

/** Whether the search (letter case ignored) finds the entry's title, description, publisher, notes or requirements. */
export function catalogMatches(entry: CatalogEntry, query: string): boolean {
  const needle = query.trim().toLowerCase();
  if (needle === "") return true;
  return [entry.title, entry.description, publisherLabel(entry.publisher), entry.publisher, entry.notes, entry.requirements ?? ""].some((text) =>
    text.toLowerCase().includes(needle),
  );
}

/** Where an entry stands against the library: being installed, a clean copy listed, a copy changed on disk, a copy hidden, or none. */
export type CatalogEntryState = "installing" | "installed" | "modified" | "removed" | "available";

interface CopyOf {
  path: string;
  source?: { catalogId: string; modified: boolean } | null;
}

export function catalogEntryState(id: string, skills: readonly CopyOf[], removed: readonly CopyOf[], installing: boolean): CatalogEntryState {
  if (installing) return "installing";
  const copies = (list: readonly CopyOf[]) => list.filter((skill) => skill.source?.catalogId === id);
  if (copies(skills).some((skill) => !skill.source?.modified)) return "installed";
  if ([...copies(skills), ...copies(removed)].some((skill) => skill.source?.modified)) return "modified";
  if (copies(removed).length > 0) return "removed";
  return "available";
}

/** The hidden copy of an entry that "Restore skill" brings back. */
export function removedCopy(id: string, removed: readonly CopyOf[]): string | null {
  return removed.find((skill) => skill.source?.catalogId === id && !skill.source.modified)?.path ?? null;
}
