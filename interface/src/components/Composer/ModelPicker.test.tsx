// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { openRouterChoice } from "../../features/providers/catalogues";
import { composerModelChoices } from "./Composer";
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

const OPENROUTER: ModelChoice[] = [
  openRouterChoice({ id: "standin/compact-model", name: "Stand-in: Compact", context_length: 32768 }),
  openRouterChoice({ id: "standin/roomy-model", name: "Stand-in: Roomy", context_length: 262144 }),
];

function openRouterPicker() {
  const chosen: string[] = [];
  let opened = 0;
  const storage = { read: <T,>(_key: string, fallback: T) => fallback, write: () => undefined };
  render(<ModelPicker provider="openrouter" choices={OPENROUTER} value="standin/compact-model" onChoose={(id) => chosen.push(id)} storage={storage} onOpen={() => (opened += 1)} />);
  fireEvent.click(screen.getByRole("button", { name: "Model" }));
  return { chosen, opened: () => opened, search: screen.getByRole("searchbox", { name: "Search models or enter provider/model…" }) };
}

it("lists OpenRouter's catalogue with each model's context length and chooses one typed by name", () => {
  const { chosen, opened, search } = openRouterPicker();
  expect(opened()).toBe(1);
  expect(within(screen.getByRole("listbox", { name: "Models" })).getAllByRole("option").map((option) => option.textContent))
    .toEqual(["Stand-in: Compactstandin/compact-model · 33K context", "Stand-in: Roomystandin/roomy-model · 262K context"]);
  fireEvent.change(search, { target: { value: "Roomy" } });
  fireEvent.keyDown(search, { key: "Enter" });
  expect(chosen).toEqual(["standin/roomy-model"]);
});

it("takes a complete OpenRouter slug the catalogue lacks as typed, and nothing else", () => {
  const { chosen, search } = openRouterPicker();
  for (const typed of ["standin", "standin/roomy-model", "Standin/Roomy-Model", "two words/model"]) {
    fireEvent.change(search, { target: { value: typed } });
    expect(screen.queryByText("Use model slug directly")).toBeNull();
  }
  fireEvent.change(search, { target: { value: " vendor/new-model:free " } });
  expect(screen.getByText("No matching models")).toBeTruthy();
  fireEvent.keyDown(search, { key: "Enter" });
  expect(chosen).toEqual(["vendor/new-model:free"]);
  fireEvent.click(screen.getByRole("button", { name: "Model" }));
  fireEvent.change(screen.getByRole("searchbox"), { target: { value: "other/model" } });
  fireEvent.click(screen.getByText("Use model slug directly"));
  expect(chosen).toEqual(["vendor/new-model:free", "other/model"]);
});

it("offers the composer OpenRouter's catalogue, and the built-in list to providers that have one", () => {
  expect(composerModelChoices("openrouter", [], [{ id: "a/b", name: "A B" }])).toEqual([{ id: "a/b", label: "A B", detail: "a/b" }]);
  expect(composerModelChoices("openrouter", [])).toEqual([]);
  expect(composerModelChoices("cursor", [], [{ id: "a/b", name: "A B" }])).toEqual([{ id: "auto", label: "Auto", detail: "Cursor recommended" }]);
});
