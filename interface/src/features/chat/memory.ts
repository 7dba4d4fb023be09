// The estimate of the memory a thread's timeline holds, used to give idle threads back.
import type { ThreadActivity, ThreadMessage } from "./types";

const text = (value: unknown): number => (typeof value === "string" ? value.length * 2 : 0);

function skillUsageBytes(entries: unknown): number {
  if (!Array.isArray(entries)) return 0;
  let sum = 0;
  for (const entry of entries) {
    if (typeof entry !== "object" || entry === null) continue;
    sum += 128;
    for (const value of Object.values(entry)) sum += text(value);
  }
  return sum;
}

function stringsIn(value: unknown): number {
  if (typeof value === "string") return text(value);
  if (Array.isArray(value)) return value.reduce<number>((sum, item) => sum + stringsIn(item), 0);
  if (typeof value === "object" && value !== null) return Object.values(value).reduce<number>((sum, item) => sum + stringsIn(item), 0);
  return 0;
}

function dependencyReportBytes(report: unknown): number {
  if (typeof report !== "object" || report === null) return 0;
  const record = report as Record<string, unknown>;
  const count = (key: string) => (Array.isArray(record[key]) ? (record[key] as unknown[]).length : 0);
  let chainLinks = 0;
  for (const issue of Array.isArray(record.issues) ? record.issues : []) {
    const chain = (issue as { chain?: unknown } | null)?.chain;
    if (Array.isArray(chain)) chainLinks += chain.length;
  }
  return 512 + 128 * count("roots") + 256 * count("nodes") + 128 * count("edges") + 256 * count("issues") + 16 * chainLinks + stringsIn(report);
}

export function messageBytes(message: ThreadMessage): number {
  let sum = 160;
  for (const key of ["id", "role", "text", "clientMessageId", "turnId", "turnStatus", "phase", "steerStatus", "steerRuntimeId", "skillsFolder"] as const) {
    sum += text(message[key]);
  }
  if (message.questions !== undefined) sum += text(JSON.stringify(message.questions));
  for (const reference of message.skillReferences ?? []) sum += 48 + text(reference.name) + text(reference.path) + 8;
  for (const attachment of message.attachments ?? []) sum += 96 + text(attachment.path) + text(attachment.name) + text(attachment.kind) + 8;
  sum += skillUsageBytes(message.skillUsage);
  if (message.skillDependencies !== undefined) sum += dependencyReportBytes(message.skillDependencies);
  return sum;
}

export function activityBytes(activity: ThreadActivity): number {
  let sum = 192;
  for (const key of ["id", "kind", "workType", "title", "detail", "status", "turnId", "turnStatus"] as const) sum += text(activity[key]);
  sum += skillUsageBytes(activity.skillUsage);
  if (activity.compaction) sum += 32 + text(activity.compaction.boundaryId) + text(activity.compaction.endStatusId);
  if (activity.agent) {
    const agent = activity.agent;
    sum += 128 + text(agent.action) + text(agent.provider) + text(agent.model) + text(agent.task);
    for (const id of agent.threadIds ?? []) sum += 8 + text(id);
  }
  return sum;
}

// Records never change in place, so an item's size is worked out once.
const sizes = new WeakMap<object, number>();

function sized<T extends object>(item: T, measure: (item: T) => number): number {
  let size = sizes.get(item);
  if (size === undefined) {
    size = measure(item);
    sizes.set(item, size);
  }
  return size;
}

/** The estimate of one message, worked out once per record. */
export const messageSize = (message: ThreadMessage): number => sized(message, messageBytes);

/** The estimate of one activity, worked out once per record. */
export const activitySize = (activity: ThreadActivity): number => sized(activity, activityBytes);

/** The estimate of a thread's messages and activities together. */
export function transcriptBytes(messages: readonly ThreadMessage[], activities: readonly ThreadActivity[]): number {
  let sum = 8 * (messages.length + activities.length);
  for (const message of messages) sum += sized(message, messageBytes);
  for (const activity of activities) sum += sized(activity, activityBytes);
  return sum;
}
