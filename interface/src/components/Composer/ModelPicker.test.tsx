// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { ModelPicker, type ModelChoice } from "./ModelPicker";

afterEach(cleanup);

const CHOICES: ModelChoice[] = [
  { id: "claude-fable-5", label: "Fable 5", detail: "Frontier coding" },
  { id: "claude-opus-5", label: "Opus 5", detail: "Deepest reasoning" },
  { id: "claude-sonnet-5", label: "Sonnet 5", detail: "Balanced power" },
  { id: "claude-haiku-4-5", label: "Haiku 4.5", detail: "Fast and efficient" },
];

function setup(stored: Record<string, unknown> = {}) {
  const values = new Map(Object.entries(stored));
  const storage = { read: <T,>(key: string, fallback: T) => (values.has(key) ? (values.get(key) as T) : fallback), write: (key: string, value: unknown) => void values.set(key, value) };
  const chosen: string[] = [];
  render(<ModelPicker provider="claude" choices={CHOICES} value="claude-fable-5" onChoose={(id) => chosen.push(id)} storage={storage} />);
  fireEvent.click(screen.getByRole("button", { name: "Model" }));
  const labels = () => within(screen.getByRole("listbox", { name: "Models" })).getAllByRole("option").map((option) => option.querySelector(".model-picker-label")!.textContent);
  return { values, chosen, labels, search: screen.getByRole("searchbox", { name: "Search by model, company, or ID…" }) };
}

it("searches by name, id or detail, counts the matches and says when none match", () => {
  const { labels, search } = setup();
  fireEvent.change(search, { target: { value: "FAST" } });
  expect(labels()).toEqual(["Haiku 4.5"]);
  expect(screen.getByRole("status").textContent).toBe("1 match");
  fireEvent.change(search, { target: { value: "claude-" } });
  expect(screen.getByRole("status").textContent).toBe("4 matches");
  fireEvent.change(search, { target: { value: "gpt" } });
  expect(screen.getByText("No matching models")).toBeTruthy();
});

it("lists favourites first and keeps them per provider, reading the stored ones again before a change", () => {
  const { values, labels } = setup({ "zelk.modelFavorites": { claude: ["claude-haiku-4-5"], openai: ["gpt-5.6-sol"] } });
  expect(labels()).toEqual(["Haiku 4.5", "Fable 5", "Opus 5", "Sonnet 5"]);
  expect(screen.getByText("Favorites first")).toBeTruthy();
  // Another window stars a model meanwhile: kept when this one stars its own.
  values.set("zelk.modelFavorites", { claude: ["claude-haiku-4-5", "claude-opus-5"], openai: ["gpt-5.6-sol"] });
  fireEvent.click(screen.getByRole("button", { name: "Add Sonnet 5 to favorites" }));
  expect(values.get("zelk.modelFavorites")).toEqual({ claude: ["claude-haiku-4-5", "claude-opus-5", "claude-sonnet-5"], openai: ["gpt-5.6-sol"] });
  expect(labels()).toEqual(["Opus 5", "Sonnet 5", "Haiku 4.5", "Fable 5"]);
  fireEvent.click(screen.getByRole("button", { name: "Remove Haiku 4.5 from favorites" }));
  expect((values.get("zelk.modelFavorites") as Record<string, string[]>).claude).toEqual(["claude-opus-5", "claude-sonnet-5"]);
  expect(labels()).toEqual(["Opus 5", "Sonnet 5", "Fable 5", "Haiku 4.5"]);
});

it("chooses with the keys and closes on Escape without choosing", () => {
  const { chosen, search } = setup();
  fireEvent.change(search, { target: { value: "5" } });
  fireEvent.keyDown(search, { key: "ArrowDown" });
  fireEvent.keyDown(search, { key: "Enter" });
  expect(chosen).toEqual(["claude-opus-5"]);
  expect(screen.queryByRole("listbox")).toBeNull();
  fireEvent.click(screen.getByRole("button", { name: "Model" }));
  fireEvent.keyDown(screen.getByRole("searchbox"), { key: "Escape" });
  expect(screen.queryByRole("listbox")).toBeNull();
  expect(chosen).toEqual(["claude-opus-5"]);
});
