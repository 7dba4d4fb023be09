// @vitest-environment jsdom
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { Markdown, prepareMarkdown } from "./Markdown";
import { parseMarkdown } from "./parse";

vi.mock("./parse", async (original) => {
  const actual = await original<typeof import("./parse")>();
  return { ...actual, parseMarkdown: vi.fn(actual.parseMarkdown) };
});

afterEach(cleanup);

it("renders a text prepared ahead without parsing it again", () => {
  const text = "Some **bold** words.\n\n| file | lines |\n|---|--:|\n| main.ts | 12 |\n\n```ts\nconst x = 1;\n```";
  expect(prepareMarkdown(text)).toBe(true);
  const parses = vi.mocked(parseMarkdown).mock.calls.length;
  expect(parses).toBeGreaterThan(0);
  render(<Markdown text={text} />);
  expect(vi.mocked(parseMarkdown).mock.calls.length).toBe(parses);
  expect(screen.getByRole("table")).toBeTruthy();
  expect(screen.getByText("bold").closest("strong")).toBeTruthy();
  expect(prepareMarkdown(text)).toBe(false);
});
