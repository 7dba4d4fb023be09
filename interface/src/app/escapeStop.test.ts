import { describe, expect, it } from "vitest";
import type { ThreadStatus } from "../features/chat/types";
import type { PendingFirstPrompt } from "../features/turns/claudeTurns";
import { activeRun, type RunView } from "./escapeStop";

const prompt = (extra: Partial<PendingFirstPrompt>): PendingFirstPrompt => ({
  id: "p1", workspacePath: "/work/atlas", text: "Go", status: "starting", attachmentNames: [], provider: "claude", model: "claude-fable-5", isolated: false, ...extra,
});

function view(extra: Partial<RunView> & { statuses?: Record<string, ThreadStatus> }): RunView {
  const { statuses = {}, ...rest } = extra;
  return { openThreadId: null, status: (id) => statuses[id], workspacePath: "/work/atlas", firstPrompts: [], ...rest };
}

describe("the run Escape stops", () => {
  it.each<[string, RunView, ReturnType<typeof activeRun>]>([
    ["the open thread's running turn", view({ openThreadId: "t1", statuses: { t1: "running" } }), { threadId: "t1" }],
    ["the open thread's turn while it starts", view({ openThreadId: "t1", statuses: { t1: "starting" } }), { threadId: "t1" }],
    ["nothing when the open thread is idle, even with another thread at work", view({ openThreadId: "t1", statuses: { t1: "completed", t2: "running" } }), null],
    ["the new conversation starting in this workspace", view({ firstPrompts: [prompt({})] }), { workspacePath: "/work/atlas" }],
    ["the new conversation of a path written with a trailing slash", view({ firstPrompts: [prompt({ workspacePath: "/work/atlas/" })] }), { workspacePath: "/work/atlas" }],
    ["nothing for a new conversation already stopping", view({ firstPrompts: [prompt({ status: "stopping" })] }), null],
    ["nothing for a new conversation of another workspace", view({ firstPrompts: [prompt({ workspacePath: "/work/shop" })] }), null],
    ["nothing for a first prompt whose thread exists", view({ firstPrompts: [prompt({ threadId: "t9" })] }), null],
    ["nothing without a workspace", view({ workspacePath: null, firstPrompts: [prompt({})] }), null],
  ])("%s", (_name, given, expected) => {
    expect(activeRun(given)).toEqual(expected);
  });
});
