// The Runtime pane's diagnostics: the export file name and the recent interface errors.
import type { AuditEvent } from "../../bridge/commands";

const pad = (value: number) => String(value).padStart(2, "0");

/** "tavrin-zedi-diagnostics-<YYYY-MM-DD>.json" for the local date. */
export function diagnosticsFileName(now: Date): string {
  return `tavrin-zedi-diagnostics-${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.json`;
}

export interface RecentError {
  id: number;
  time: string;
  message: string;
}

/** The payload's message, else the payload, else the kind. */
function messageOf(event: AuditEvent): string {
  const payload = event.payload;
  if (typeof payload === "object" && payload !== null && typeof (payload as { message?: unknown }).message === "string") return (payload as { message: string }).message;
  if (typeof payload === "string" && payload !== "") return payload;
  if (payload !== null && payload !== undefined && typeof payload !== "string") return JSON.stringify(payload);
  return event.kind;
}

export function recentErrors(events: unknown, format: (ms: number) => string = (ms) => new Date(ms).toLocaleString()): RecentError[] {
  if (!Array.isArray(events)) return [];
  return events
    .filter((event): event is AuditEvent => typeof event === "object" && event !== null && (event as AuditEvent).kind === "ui.error")
    .slice(0, 20)
    .map((event) => ({ id: Number(event.id), time: typeof event.createdAt === "number" ? format(event.createdAt) : "", message: messageOf(event) }));
}
