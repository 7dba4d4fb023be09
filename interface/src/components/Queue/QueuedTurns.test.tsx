// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { testModels } from "../Composer/testModels";
import type { QueueActions } from "../ThreadView/actions";
import { editBegun, editFinished, type QueuedTurn } from "../../features/queue/model";
import { QueuedTurns } from "./QueuedTurns";

afterEach(() => cleanup());

const item = (id: string, extra: Partial<QueuedTurn> = {}): QueuedTurn => ({ id, threadId: "th", text: `text ${id}`, attachments: [], createdAt: 1, status: "queued", ...extra });

function setup(status: "running" | "interrupted", items: QueuedTurn[], canSteer = true) {
  const models = testModels();
  const change = (threadId: string, turnId: string, edit: (entry: QueuedTurn) => QueuedTurn) =>
    models.conversations.updateQueuedTurns(threadId, (turns) => (turns as unknown as QueuedTurn[]).map((entry) => (entry.id === turnId ? edit(entry) : entry)) as unknown as typeof turns);
  models.conversations.updateQueuedTurns("th", () => items as unknown as Array<{ id: string }>);
  models.conversations.setTaskStatus("th", status);
  const queue = {
    steerQueued: vi.fn(async () => true), startQueuedNow: vi.fn(), retryQueued: vi.fn(), removeQueued: vi.fn(), queueTimedNow: vi.fn(),
    rescheduleQueued: vi.fn(() => null), scheduleMessage: vi.fn(() => null),
    beginEditQueued: vi.fn((threadId: string, turnId: string) => change(threadId, turnId, editBegun)),
    finishEditQueued: vi.fn((threadId: string, turnId: string, text: string | null) => {
      if (text !== null && text.trim() === "") return false;
      change(threadId, turnId, (entry) => editFinished(entry, text));
      return true;
    }),
  } as unknown as QueueActions & Record<string, ReturnType<typeof vi.fn>>;
  render(<QueuedTurns models={models} threadId="th" queue={queue} canSteer={canSteer} />);
  return Object.assign(queue, { models });
}

describe("the Next turns list", () => {
  it("while the thread works: counts the queued item, says when it runs and offers the steer", () => {
    const queue = setup("running", [item("a")]);
    expect(screen.getByRole("heading", { name: "Next turns" })).toBeTruthy();
    expect(screen.getByText("1 queued")).toBeTruthy();
    expect(screen.getByText("Runs after the active turn")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Send this into the active turn now" }));
    expect(queue.steerQueued).toHaveBeenCalledWith("th", "a");
  });

  it("after Stop: the head waits for the user", () => {
    const queue = setup("interrupted", [item("a"), item("b")]);
    expect(screen.getByText("Waiting — start it now or remove it")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Send this into the active turn now" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Start this queued turn now" }));
    expect(queue.startQueuedNow).toHaveBeenCalledWith("th");
  });

  it("a failed item shows its error with Retry; a missed timed item says so", () => {
    const queue = setup("interrupted", [item("f", { status: "failed", error: "No key." }), item("t", { deliverAt: 1_000, missedAt: 2_000 })]);
    expect(screen.getByRole("alert").textContent).toBe("No key.");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(queue.retryQueued).toHaveBeenCalledWith("th", "f");
    expect(screen.getByText(/^Missed .+ — not sent automatically\. Queue it now, reschedule, or remove it\.$/)).toBeTruthy();
  });

  describe("Edit", () => {
    const texts = (models: ReturnType<typeof testModels>) => (models.conversations.task("th")?.queuedTurns as unknown as QueuedTurn[]).map((entry) => [entry.text, entry.editing === true]);

    it("pauses the item, keeps the edit as a draft, and Save replaces the text", () => {
      const queue = setup("running", [item("a"), item("b", { attachments: [{ path: "/p/x.txt", name: "x.txt", kind: "file" }] })]);
      fireEvent.click(screen.getAllByRole("button", { name: "Edit queued message" })[1]);
      const box = screen.getByRole("textbox", { name: "Edit queued message 2" }) as HTMLTextAreaElement;
      expect(box.value).toBe("text b");
      expect(screen.getByText("Paused while editing · 1 attachment kept")).toBeTruthy();
      fireEvent.change(box, { target: { value: "changed b" } });
      expect(queue.models.drafts.get("queued-edit:b")).toBe("changed b");
      fireEvent.click(screen.getByRole("button", { name: "Save" }));
      expect(texts(queue.models)).toEqual([["text a", false], ["changed b", false]]);
      expect(queue.models.drafts.get("queued-edit:b")).toBe("");
    });

    it("refuses a blank text, and Escape cancels with the text unchanged", () => {
      const queue = setup("interrupted", [item("a")]);
      fireEvent.click(screen.getByRole("button", { name: "Edit queued message" }));
      const box = screen.getByRole("textbox", { name: "Edit queued message 1" });
      fireEvent.change(box, { target: { value: "   " } });
      expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
      fireEvent.keyDown(box, { key: "Enter", ctrlKey: true });
      expect(texts(queue.models)).toEqual([["text a", true]]);
      fireEvent.keyDown(box, { key: "Escape" });
      expect(texts(queue.models)).toEqual([["text a", false]]);
      expect(screen.queryByRole("textbox")).toBeNull();
    });

    it("Ctrl+Enter saves a timed item's edit", () => {
      const queue = setup("running", [item("t", { deliverAt: Date.now() + 3_600_000 })]);
      fireEvent.click(screen.getByRole("button", { name: "Edit queued message" }));
      const box = screen.getByRole("textbox", { name: "Edit queued message 1" });
      fireEvent.change(box, { target: { value: "later text" } });
      fireEvent.keyDown(box, { key: "Enter", ctrlKey: true });
      expect(texts(queue.models)).toEqual([["later text", false]]);
      expect(screen.getByText(/^Scheduled for /)).toBeTruthy();
    });
  });
});
