// A turn refused because the user's own instructions mention a skill that cannot be loaded:
// which of the instruction layers holds that mention, and the request that opens the Prompts
// pane on it.
import { mentionRanges } from "./highlight";

/** The instruction layers the Prompts pane edits, by its tab ids. */
export type PromptLayer = "all" | "codex" | "claude";

export interface PromptLayerTexts {
  systemPrompt: string;
  codexSystemPrompt: string;
  claudeSystemPrompt: string;
}

/** Where a refused mention stands: the layer, the "@name" range in it and the layer's text then. */
export interface PromptMention {
  layer: PromptLayer;
  name: string;
  start: number;
  end: number;
  text: string;
}

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);

export function layerText(texts: PromptLayerTexts, layer: PromptLayer): string {
  return layer === "all" ? texts.systemPrompt : layer === "codex" ? texts.codexSystemPrompt : texts.claudeSystemPrompt;
}

/**
 * The skills mentioned in the system prompt that a dependency report's issues hang on, in the
 * order of the issues: an issue's chain starts at the mention it was reached from.
 */
export function systemMentionNames(report: unknown): string[] {
  if (!isObject(report) || !Array.isArray(report.issues) || !Array.isArray(report.roots)) return [];
  const system = new Set(
    report.roots.filter((root): root is Json => isObject(root) && root.channel === "system" && typeof root.name === "string")
      .map((root) => (root.name as string).toLowerCase()),
  );
  const names: string[] = [];
  for (const issue of report.issues) {
    if (!isObject(issue) || typeof issue.rootName !== "string") continue;
    const name = issue.rootName.toLowerCase();
    if (system.has(name) && !names.includes(name)) names.push(name);
  }
  return names;
}

/**
 * The first of `names` mentioned in a layer a turn of `provider` carries: the shared layer, then
 * the provider's own. A layer counts only while its text is part of the turn's base prompt (a
 * project's prompt that replaces the layers, or a workflow's own prompt, leaves them out).
 */
export function locatePromptMention(texts: PromptLayerTexts, provider: string, basePrompt: string, names: readonly string[]): PromptMention | null {
  const own: PromptLayer[] = provider === "claude" ? ["claude"] : provider === "openai" ? ["codex"] : [];
  const layers: PromptLayer[] = ["all", ...own];
  for (const name of names) {
    const wanted = new Set([name.toLowerCase()]);
    for (const layer of layers) {
      const text = layerText(texts, layer);
      if (text.trim() === "" || !basePrompt.includes(text.trim())) continue;
      const range = mentionRanges(text, wanted)[0];
      if (range) return { layer, name: range.name, start: range.start, end: range.end, text };
    }
  }
  return null;
}

/** The range to select for a mention in the layer's text as it is now: where it stood, else its first mention. */
export function mentionRangeNow(text: string, mention: PromptMention): { start: number; end: number } | null {
  const ranges = mentionRanges(text, new Set([mention.name]));
  return ranges.find((range) => range.start === mention.start) ?? ranges[0] ?? null;
}

// ----- The request that opens the Prompts pane on a mention -----

let pending: PromptMention | null = null;
const listeners = new Set<() => void>();

/** Asks the Prompts pane to show the mention (the application opens the pane). */
export function requestPromptMention(mention: PromptMention): void {
  pending = mention;
  for (const listener of [...listeners]) listener();
}

/** Takes the waiting request, if any. */
export function takePromptMentionRequest(): PromptMention | null {
  const taken = pending;
  pending = null;
  return taken;
}

export function subscribePromptMentionRequests(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}
