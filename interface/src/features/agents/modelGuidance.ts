// Model guidance: notes that tell parent agents when to use which model of their crew. The
// settings keep at most 40 entries, one per provider and model, each with a note; the pane
// edits one entry at a time and shows why an entry would not be saved.
import type { ModelGuidance, Provider } from "../settings/model";
import { PROVIDER_LABELS } from "./crewEditing";

export const GUIDANCE_LIMIT = 40;
export const NOTE_LIMIT = 400;
/** The order "Add model" looks for a provider and model without guidance. */
export const GUIDANCE_PROVIDER_ORDER: Provider[] = ["openai", "openrouter", "lmstudio", "claude", "cursor"];

export const NO_MODEL_STATE = "Not saved: choose a model";
export const NO_NOTE_STATE = "Not saved: add instructions";
export const DUPLICATE_STATE = "Not saved: another entry already covers this model";
export const OVER_LIMIT_STATE = "Not saved: over the 40-model limit";
export const CHOOSE_MODEL = "Choose a model.";
export const LIMIT_REACHED = "You have reached the 40-model limit.";
export const LIMIT_NOTE = "You have reached the 40-model limit. Edit or remove an entry to make room.";
export const DESCRIBE_USE = "Describe when and how to use this model.";
export const DISCARD_QUESTION = "Discard your unsaved model guidance changes?";
export const alreadyCovered = (provider: Provider, model: string) =>
  `${PROVIDER_LABELS[provider]} ${model} already has guidance. Choose another model, or edit that entry instead.`;

/** A note as it is saved: control characters out, white space collapsed, at most 400 characters. */
export function cleanGuidanceNote(value: string): string {
  const cleaned = value.replace(/[\u0000-\u0008\u000e-\u001f]/g, "").replace(/\s+/g, " ").trim();
  return [...cleaned].slice(0, NOTE_LIMIT).join("");
}

const identity = (provider: string, model: string) => `${provider}\u0000${model.trim()}`;

/** Why each entry, in order, would not be saved; null for an entry that is saved. */
export function guidanceStates(entries: readonly ModelGuidance[]): Array<string | null> {
  const seen = new Set<string>();
  let saved = 0;
  return entries.map((entry) => {
    if (entry.model.trim() === "") return NO_MODEL_STATE;
    if (cleanGuidanceNote(entry.note) === "") return NO_NOTE_STATE;
    const key = identity(entry.provider, entry.model);
    if (seen.has(key)) return DUPLICATE_STATE;
    seen.add(key);
    if (saved >= GUIDANCE_LIMIT) return OVER_LIMIT_STATE;
    saved += 1;
    return null;
  });
}

/** The provider and model a new entry starts with: the first without guidance, else the first, else Claude's default. */
export function firstFreeModel(entries: readonly ModelGuidance[], choices: (provider: Provider) => string[]): { provider: Provider; model: string } {
  const taken = new Set(entries.map((entry) => identity(entry.provider, entry.model)));
  let first: { provider: Provider; model: string } | null = null;
  for (const provider of GUIDANCE_PROVIDER_ORDER) {
    for (const model of choices(provider)) {
      first ??= { provider, model };
      if (!taken.has(identity(provider, model))) return { provider, model };
    }
  }
  return first ?? { provider: "claude", model: choices("claude")[0] ?? "" };
}

export interface GuidanceForm {
  provider: Provider;
  model: string;
  note: string;
}

/**
 * What keeps the form from saving: a duplicate or the limit (shown at once, Save disabled),
 * or a missing model or note (shown after a Save attempt). `editing` is the edited entry's
 * index, or null for a new entry.
 */
export function formProblem(form: GuidanceForm, entries: readonly ModelGuidance[], editing: number | null): { now: string | null; onSave: string | null } {
  const key = identity(form.provider, form.model);
  const duplicate = form.model.trim() !== "" && entries.some((entry, index) => index !== editing && identity(entry.provider, entry.model) === key);
  if (duplicate) return { now: alreadyCovered(form.provider, form.model.trim()), onSave: null };
  if (editing === null && entries.length >= GUIDANCE_LIMIT) return { now: LIMIT_REACHED, onSave: null };
  if (form.model.trim() === "") return { now: null, onSave: CHOOSE_MODEL };
  if (cleanGuidanceNote(form.note) === "") return { now: null, onSave: DESCRIBE_USE };
  return { now: null, onSave: null };
}

/**
 * The list after a valid Save: a new entry appended, or the edited one replaced. The edited
 * entry is found by its content when the list moved meanwhile.
 */
export function savedGuidance(entries: readonly ModelGuidance[], form: GuidanceForm, editing: { index: number; entry: ModelGuidance } | null): ModelGuidance[] {
  const entry: ModelGuidance = { provider: form.provider, model: form.model.trim(), note: cleanGuidanceNote(form.note) };
  if (editing === null) return [...entries, entry];
  const same = (candidate: ModelGuidance) => candidate.provider === editing.entry.provider && candidate.model === editing.entry.model && candidate.note === editing.entry.note;
  const index = same(entries[editing.index] ?? { provider: "claude", model: "\u0000", note: "" }) ? editing.index : entries.findIndex(same);
  if (index < 0) return [...entries, entry];
  return entries.map((candidate, at) => (at === index ? entry : candidate));
}

/** The entries the registration hands the parent agent: the saved ones. */
export function guidanceForAgents(entries: readonly ModelGuidance[]): Array<{ provider: string; model: string; note: string }> {
  const states = guidanceStates(entries);
  return entries.filter((_entry, index) => states[index] === null).map((entry) => ({ provider: entry.provider, model: entry.model.trim(), note: cleanGuidanceNote(entry.note) }));
}
