// The skill-dependency preview of a draft: what the core's analysis says the draft would load,
// and whether it blocks the send.
import { bridgeConfigs, type LibrarySkill } from "./library";

export interface DependencyIssue {
  code: string;
  message: string;
  chain: string[];
  reference: string | null;
  sourcePath: string | null;
}

export type DependencyPreview =
  | { state: "none" }
  | { state: "ready" }
  | { state: "blocked"; issues: DependencyIssue[] }
  | { state: "unavailable"; error: string };

export const PREVIEW_INVALID = "The skill dependency preview report was invalid.";
export const PREVIEW_FOLDER_CHANGED = "The selected skills folder changed while checking references. Try again.";
export const DEPENDENCIES_BLOCKED = "Turn blocked by skill dependencies";
export const UNSUPPORTED_DOCUMENT_HINT =
  "Only UTF-8 .md, .markdown, and .txt reference documents can be included by this dependency loader. Convert unsupported files to text; PDF or Word extraction is not available. Ordinary attachments are separate.";

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

/** The report's issues, or null when it is not a report. */
export function reportIssues(report: unknown): DependencyIssue[] | null {
  if (!isObject(report) || !Array.isArray(report.issues)) return null;
  const issues: DependencyIssue[] = [];
  for (const entry of report.issues) {
    if (!isObject(entry) || typeof entry.message !== "string") return null;
    issues.push({
      code: text(entry.vazi) ?? "",
      message: entry.message,
      chain: Array.isArray(entry.chain) ? entry.chain.filter((part): part is string => typeof part === "string") : [],
      reference: text(entry.reference),
      sourcePath: text(entry.sourcePath),
    });
  }
  return issues;
}

/** A skill previewed as the root of the analysis: its path and its unsaved text. */
export interface PreviewRoot {
  path: string;
  content: string;
}

/**
 * Analyses a draft against the library; without "@" (and without a previewed root) nothing is
 * asked and the preview is empty. A previewed root is configured even when switched off, so the
 * analysis knows its path.
 */
export async function previewDependencies(
  request: { folder: string | null; message: string; systemPrompt: string; skills: readonly LibrarySkill[]; currentFolder(): string | null; root?: PreviewRoot | null },
  analyze: (args: Record<string, unknown>) => Promise<unknown>,
): Promise<DependencyPreview> {
  const { folder, message, systemPrompt } = request;
  const root = request.root ?? null;
  if (folder === null || (root === null && !(message.includes("@") || systemPrompt.includes("@")))) return { state: "none" };
  const configured = request.skills.filter((skill) => skill.enabled || skill.path === root?.path);
  let report: unknown;
  try {
    report = await analyze({
      folder,
      message,
      systemPrompt,
      skills: bridgeConfigs(configured),
      mentionSource: null,
      ...(root ? { rootSkillPath: root.path, rootSkillContent: root.content } : {}),
    });
  } catch (error) {
    return { state: "unavailable", error: typeof error === "string" ? error : error instanceof Error ? error.message : String(error) };
  }
  if (request.currentFolder() !== folder) return { state: "unavailable", error: PREVIEW_FOLDER_CHANGED };
  const issues = reportIssues(report);
  if (issues === null) return { state: "unavailable", error: PREVIEW_INVALID };
  return issues.length > 0 ? { state: "blocked", issues } : { state: "ready" };
}

const ANNOUNCED_ISSUES = 3;
const ANNOUNCED_ISSUE_LENGTH = 200;

/**
 * What a screen reader hears when the preview changes: the failure, the first issues of a
 * blocked draft, or that a blocked draft is clear again; null when there is nothing to say.
 */
export function previewAnnouncement(previous: DependencyPreview, next: DependencyPreview): string | null {
  if (next.state === "unavailable") return `Skill dependency preview unavailable: ${next.error}`;
  if (next.state === "blocked") {
    const first = next.issues.slice(0, ANNOUNCED_ISSUES).map((issue) => {
      const said = issue.chain.length > 0 ? `${issue.message} ${issue.chain.join(" to ")}` : issue.message;
      return said.length > ANNOUNCED_ISSUE_LENGTH ? `${said.slice(0, ANNOUNCED_ISSUE_LENGTH)}…` : said;
    });
    const more = next.issues.length - first.length;
    return `${DEPENDENCIES_BLOCKED}. ${first.join(". ")}${more > 0 ? `. ${more} more errors; inspect the dependency notice.` : ""}`;
  }
  return previous.state === "blocked" ? "Skill dependencies ready." : null;
}
