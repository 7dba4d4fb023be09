// A conversation as a Markdown document, and the export of it to a file the user chooses.
import { call } from "../../bridge/commands";
import { saveDialog } from "../../bridge/dialogs";
import { errorText } from "../../bridge/errors";
import { cutCodePoints } from "../../base/text";
import { byTimelineOrder } from "./conversationStore";
import { threadTitle, type ThreadRecord } from "./threadRecords";
import { isMessage, type ThreadActivity, type ThreadMessage, type TimelineItem } from "./types";
import { isProviderCopyOf, mergeTypedIntoCopy } from "./userMessages";

const FENCE = "`".repeat(3);

/** Messages and activities in timeline order; on equal order messages first, items without order last. */
function timeline(messages: readonly ThreadMessage[], activities: readonly ThreadActivity[]): TimelineItem[] {
  const tagged = [...messages.map((item) => ({ item, kind: 0 })), ...activities.map((item) => ({ item, kind: 1 }))];
  tagged.sort((a, b) => {
    const byOrder = byTimelineOrder(a.item, b.item);
    return byOrder !== 0 && !Number.isNaN(byOrder) ? byOrder : a.kind - b.kind;
  });
  return tagged.map(({ item }) => item);
}

export function buildTranscriptMarkdown(title: string, messages: readonly ThreadMessage[], activities: readonly ThreadActivity[], exportedAt: string = new Date().toLocaleString()): string {
  const lines = [`# ${title}`, "", `_Exported from Tavrin Zedi on ${exportedAt}_`, ""];
  for (const item of timeline(messages, activities)) {
    if (isMessage(item)) {
      lines.push(item.role === "user" ? "## You" : "## Assistant", "", item.text.trim(), "");
    } else if (item.kind === "reasoning") {
      lines.push("<details><summary>Model thinking</summary>", "", (item.detail ?? "").trim(), "", "</details>", "");
    } else {
      lines.push(`> **${item.kind}** — ${item.title}${item.status ? ` _(${item.status})_` : ""}`);
      const detail = (item.detail ?? "").trim();
      if (detail !== "") {
        lines.push(">", `> ${FENCE}`, ...detail.split("\n").map((line) => `> ${line}`), `> ${FENCE}`);
      }
      lines.push("");
    }
  }
  return lines.join("\n");
}

/** The file name offered for a thread's export. */
export function exportFileName(record: Pick<ThreadRecord, "name" | "preview"> | undefined): string {
  const title = threadTitle(record, "Tavrin Zedi thread").replace(/[\\/:*?"<>|]/g, "-");
  const cut = cutCodePoints(title, 60).trim();
  return `${cut === "" ? "brenvolt-thread" : cut}.md`;
}

/**
 * The stored history with the loaded items laid over it: the loaded copy wins but keeps the
 * stored order, typed messages meet their provider copies, and a missing phase or work type
 * comes from the stored copy.
 */
export function mergeTranscriptHistory(stored: { messages: ThreadMessage[]; activities: ThreadActivity[] }, loaded: { messages: ThreadMessage[]; activities: ThreadActivity[] }) {
  const messages = new Map(stored.messages.map((message) => [message.id, message]));
  for (const message of loaded.messages) {
    const before = messages.get(message.id);
    if (before) {
      messages.set(message.id, { ...message, timelineOrder: before.timelineOrder, ...(message.phase === undefined && before.phase !== undefined ? { phase: before.phase } : {}) });
      continue;
    }
    const copy = [...messages.values()].find((candidate) => isProviderCopyOf(candidate, message));
    if (copy && message.clientMessageId !== undefined) messages.set(copy.id, mergeTypedIntoCopy(copy, message));
    else messages.set(message.id, message);
  }
  const activities = new Map(stored.activities.map((activity) => [activity.id, activity]));
  for (const activity of loaded.activities) {
    const before = activities.get(activity.id);
    activities.set(activity.id, before
      ? { ...activity, timelineOrder: before.timelineOrder, ...(activity.workType === undefined && before.workType !== undefined ? { workType: before.workType } : {}) }
      : activity);
  }
  return { messages: [...messages.values()].sort(byTimelineOrder), activities: [...activities.values()].sort(byTimelineOrder) };
}

/** The export command's refusals name diagnostics; here they are about conversations. */
export function exportFailureText(error: unknown): string {
  return errorText(error, "Could not export the conversation.").replace(/\bDiagnostics\b/g, "Conversations");
}

export interface ExportSource {
  record: ThreadRecord | undefined;
  messages: ThreadMessage[];
  activities: ThreadActivity[];
  hasOlderHistory: boolean;
  /** The whole stored history; null when it no longer exists. */
  readWholeHistory(): Promise<{ messages: ThreadMessage[]; activities: ThreadActivity[] } | null>;
  missingHistoryText: string;
}

export interface ExportDeps {
  chooseFile: typeof saveDialog;
  writeFile: (path: string, contents: string) => Promise<unknown>;
  exportedAt?: () => string;
}

const defaultDeps: ExportDeps = {
  chooseFile: saveDialog,
  writeFile: (path, contents) => call("export_text_file", { path, contents }),
};

/** Asks for a file and writes the conversation there; answers the text to show, or null when cancelled. */
export async function exportConversation(source: ExportSource | null, deps: ExportDeps = defaultDeps): Promise<{ ok: boolean; message: string } | null> {
  if (!source) return { ok: false, message: "This conversation is no longer available to export" };
  const path = await deps.chooseFile({ title: "Export conversation", defaultPath: exportFileName(source.record), filters: [{ name: "Markdown", extensions: ["md"] }] });
  if (path === null) return null;
  let { messages, activities } = source;
  if (source.hasOlderHistory) {
    let whole: Awaited<ReturnType<ExportSource["readWholeHistory"]>>;
    try {
      whole = await source.readWholeHistory();
    } catch (error) {
      return { ok: false, message: exportFailureText(error) };
    }
    if (!whole) return { ok: false, message: source.missingHistoryText };
    ({ messages, activities } = mergeTranscriptHistory(whole, { messages, activities }));
  }
  const title = threadTitle(source.record, "Tavrin Zedi thread");
  try {
    await deps.writeFile(path, buildTranscriptMarkdown(title, messages, activities, deps.exportedAt?.()));
  } catch (error) {
    return { ok: false, message: exportFailureText(error) };
  }
  return { ok: true, message: "Transcript exported" };
}
