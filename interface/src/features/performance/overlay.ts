// The performance overlay: its stored switch, shared by every reader, and its figures.
import { readStoredValue, writeStoredValue } from "../persistence/store";
import { formatBytes } from "./bytes";

export const OVERLAY_KEY = "zelk.performanceOverlay";
export const OVERLAY_TICK_MS = 500;

let shown: boolean | null = null;
const listeners = new Set<() => void>();

export const overlayShown = (): boolean => (shown ??= readStoredValue<unknown>(OVERLAY_KEY, false) === true);

/** Saved at once. */
export function setOverlayShown(value: boolean): void {
  shown = value;
  writeStoredValue(OVERLAY_KEY, value);
  for (const listener of [...listeners]) listener();
}

export function subscribeOverlay(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export type Tone = "ok" | "warning" | "bad";

export interface OverlayFigure {
  label: string;
  value: string;
  tone: Tone;
}

export interface OverlayInputs {
  now: number;
  hidden: boolean;
  /** Times of the animation frames of the last 5 seconds, oldest first. */
  frames: readonly number[];
  longTasks: { count: number; totalDurationMs: number } | null;
  events: number;
  elapsedMs: number;
  heapUsedBytes: number | null;
  domNodes: number;
}

const toneBelow = (value: number, warning: number, bad: number): Tone => (value < bad ? "bad" : value < warning ? "warning" : "ok");
const toneFrom = (value: number, warning: number, bad: number): Tone => (value >= bad ? "bad" : value >= warning ? "warning" : "ok");

/** The six figures, as the overlay shows them every 500 ms. */
export function overlayFigures(inputs: OverlayInputs): OverlayFigure[] {
  const recent = inputs.frames.filter((time) => time > inputs.now - 1000).length;
  let worst = 0;
  for (let index = 1; index < inputs.frames.length; index += 1) worst = Math.max(worst, inputs.frames[index] - inputs.frames[index - 1]);
  const tasks = inputs.longTasks;
  const rate = inputs.elapsedMs > 0 ? inputs.events / (inputs.elapsedMs / 1000) : 0;
  return [
    { label: "FPS", value: inputs.hidden ? "" : String(recent), tone: inputs.hidden ? "ok" : toneBelow(recent, 50, 30) },
    { label: "Worst frame", value: `${Math.round(worst)} ms`, tone: toneFrom(worst, 34, 100) },
    { label: "Long tasks 5s", value: tasks ? `${tasks.count} · ${Math.round(tasks.totalDurationMs)} ms` : "n/a", tone: tasks ? toneFrom(tasks.totalDurationMs, 100, 400) : "ok" },
    { label: "Events/s", value: String(Math.round(rate)), tone: "ok" },
    { label: "Heap", value: inputs.heapUsedBytes === null ? "n/a" : `${(inputs.heapUsedBytes / (1024 * 1024)).toFixed(1)} MB`, tone: "ok" },
    { label: "DOM nodes", value: String(inputs.domNodes), tone: "ok" },
  ];
}

// ----- the Runtime pane's recent thread opens -----

const record = (value: unknown): Record<string, unknown> => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {});
const number = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

/**
 * "<provider> · timeline <n> ms · ready <n> ms · <history size> · <size> transcript cache / <n>
 * threads · <size> managed RSS · <outcome>", parts without a value left out, the outcome only
 * when not "completed".
 */
export function threadOpenSummary(payload: unknown): string {
  const event = record(payload);
  const durations = record(event.durationMs);
  const parts: string[] = [];
  if (typeof event.provider === "string" && event.provider !== "") parts.push(event.provider);
  const timeline = number(durations.timelineCommit);
  if (timeline !== null) parts.push(`timeline ${Math.round(timeline)} ms`);
  const ready = number(durations.runtimeReady) ?? number(durations.total);
  if (ready !== null) parts.push(`ready ${Math.round(ready)} ms`);
  const history = number(record(event.history).projectedBytes);
  if (history !== null) parts.push(formatBytes(history));
  const cache = record(event.transcriptCache);
  const cacheBytes = number(cache.bytes);
  const cacheThreads = number(cache.threads);
  if (cacheBytes !== null) parts.push(`${formatBytes(cacheBytes)} transcript cache${cacheThreads !== null ? ` / ${cacheThreads} threads` : ""}`);
  const rss = number(record(event.processMemory).managedProcessTreeResidentBytes);
  if (rss !== null) parts.push(`${formatBytes(rss)} managed RSS`);
  if (typeof event.outcome === "string" && event.outcome !== "completed") parts.push(event.outcome);
  return parts.join(" · ");
}
