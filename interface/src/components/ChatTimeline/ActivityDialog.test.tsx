// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import type { ThreadActivity } from "../../features/chat/types";
import { ActivityDialog } from "./ActivityDialog";
import type { WorkEntry } from "./entries";

afterEach(cleanup);

const steps = (count: number): ThreadActivity[] => Array.from({ length: count }, (_, i) => ({ id: `c${i}`, kind: "command", title: `step ${i}`, status: "completed", turnId: "t", timelineOrder: i + 1 }));
const running = (count: number): WorkEntry => {
  const items = steps(count);
  return { kind: "work", id: "work:r", runKey: "r", state: "running", turnId: "t", live: true, entries: [{ kind: "commands", id: "commands:c0", activities: items, turnId: "t" }], runItems: items };
};
const dialog = (work: WorkEntry) => <ActivityDialog work={work} visible={new Set()} waiting={{ approval: false, question: false }} onClose={() => undefined} onAnswer={() => undefined} />;
const shownSteps = () => [...document.querySelectorAll("[data-step]")].map((step) => Number((step as HTMLElement).dataset.step));

/** Gives the step list a layout: 4,000 px of content in a 400 px view. */
function layOut(list: HTMLElement) {
  Object.defineProperty(list, "scrollHeight", { configurable: true, value: 4000 });
  Object.defineProperty(list, "clientHeight", { configurable: true, value: 400 });
}

it("follows the newest step while the run works, cut back to the last 60 past 120", () => {
  const { rerender } = render(dialog(running(70)));
  const list = document.querySelector(".ad-steps") as HTMLElement;
  layOut(list);
  rerender(dialog(running(100)));
  expect(list.scrollTop).toBe(4000);
  expect(shownSteps()[0]).toBe(10);
  rerender(dialog(running(131)));
  expect(shownSteps()).toEqual(Array.from({ length: 60 }, (_, i) => 71 + i));
  expect(screen.getByRole("button", { name: "Show 60 earlier steps" })).toBeTruthy();
});

it("stays where the user scrolled up to, and keeps the steps they showed", () => {
  const { rerender } = render(dialog(running(70)));
  const list = document.querySelector(".ad-steps") as HTMLElement;
  layOut(list);
  list.scrollTop = 1000;
  fireEvent.scroll(list);
  rerender(dialog(running(200)));
  expect(list.scrollTop).toBe(1000);
  expect(shownSteps()[0]).toBe(10);
  // Back within 32 px of the bottom, it follows again.
  list.scrollTop = 4000 - 400 - 30;
  fireEvent.scroll(list);
  rerender(dialog(running(201)));
  expect(shownSteps()[0]).toBe(141);

  fireEvent.click(screen.getByRole("button", { name: "Show 60 earlier steps" }));
  rerender(dialog(running(202)));
  expect(shownSteps()[0]).toBe(81);
});
