// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { testModels } from "../Composer/testModels";
import type { QueueActions } from "../ThreadView/actions";
import { editBegun, editFinished } from "../../features/queue/model";
import { NewThreadPrompts, type NewThreadPrompt } from "../../features/queue/newThreadPrompts";
import { ScheduledNewThreads } from "./ScheduledNewThreads";

afterEach(() => cleanup());

const SNAPSHOT = { provider: "lmstudio", model: "m", reasoningEffort: "medium", ultra: false, permission: "ask", serviceTier: null, projectInstructionsEnabled: true, projectClaudeInstructionsEnabled: true, subagentsEnabled: false, isolated: false } as const;

function setup() {
  const models = testModels();
  const prompts = new NewThreadPrompts({ read: () => null, write: () => undefined }, Date.now());
  const prompt: NewThreadPrompt = {
    id: "scheduled-new-1", threadId: "new:/w", text: "Survey the orchard", attachments: [], createdAt: 1, status: "queued",
    deliverAt: Date.now() + 3_600_000, workspacePath: "/w", workspaceName: "w", snapshot: { ...SNAPSHOT },
  };
  prompts.add(prompt);
  const queue = {
    newThreadPrompts: () => prompts,
    beginEditNewThread: vi.fn((id: string) => prompts.change(id, editBegun)),
    finishEditNewThread: vi.fn((id: string, text: string | null) => {
      if (text !== null && text.trim() === "") return false;
      prompts.change(id, (current) => editFinished(current, text));
      return true;
    }),
  } as unknown as QueueActions;
  render(<ScheduledNewThreads workspacePath="/w" queue={queue} drafts={models.drafts} />);
  return { prompts };
}

describe("a workspace's scheduled new threads", () => {
  it("a prompt is edited in place and keeps its delivery time", () => {
    const { prompts } = setup();
    fireEvent.click(screen.getByRole("button", { name: "Edit scheduled prompt" }));
    const box = screen.getByRole("textbox", { name: "Edit scheduled prompt 1" });
    fireEvent.change(box, { target: { value: "Survey the pear rows" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(prompts.find("scheduled-new-1")).toMatchObject({ text: "Survey the pear rows", status: "queued" });
    expect(prompts.find("scheduled-new-1")?.editing).toBeUndefined();
    expect(screen.getByText("Survey the pear rows")).toBeTruthy();
    expect(screen.getByText(/^Scheduled for /)).toBeTruthy();
  });
});
