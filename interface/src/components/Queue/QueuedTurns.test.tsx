// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { testModels } from "../Composer/testModels";
import type { QueueActions } from "../ThreadView/actions";
import type { QueuedTurn } from "../../features/queue/model";
import { QueuedTurns } from "./QueuedTurns";

afterEach(() => cleanup());

const item = (id: string, extra: Partial<QueuedTurn> = {}): QueuedTurn => ({ id, threadId: "th", text: `text ${id}`, attachments: [], createdAt: 1, status: "queued", ...extra });

function setup(status: "running" | "interrupted", items: QueuedTurn[], canSteer = true) {
  const models = testModels();
  models.conversations.updateQueuedTurns("th", () => items as unknown as Array<{ id: string }>);
  models.conversations.setTaskStatus("th", status);
  const queue = {
    steerQueued: vi.fn(async () => true), startQueuedNow: vi.fn(), retryQueued: vi.fn(), removeQueued: vi.fn(), queueTimedNow: vi.fn(),
    rescheduleQueued: vi.fn(() => null), scheduleMessage: vi.fn(() => null),
  } as unknown as QueueActions & Record<string, ReturnType<typeof vi.fn>>;
  render(<QueuedTurns models={models} threadId="th" queue={queue} canSteer={canSteer} />);
  return queue;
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
});
