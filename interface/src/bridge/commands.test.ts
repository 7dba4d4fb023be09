import { afterEach, expect, it } from "vitest";
import { call, stateWrite } from "./commands";

afterEach(() => {
  delete (globalThis as unknown as { window?: unknown }).window;
});

it("sends the table's arguments unchanged, absent optional values as null", async () => {
  const calls: unknown[] = [];
  (globalThis as unknown as { window: unknown }).window = {
    __TAVRIN_INTERNALS__: { invoke: async (cmd: string, args: unknown) => void calls.push([cmd, args]) },
  };
  await stateWrite("zelk.settings", { theme: "zelk" });
  await call("spelling_suggestions", { word: "teh", language: null });
  expect(calls).toEqual([
    ["state_write", { key: "zelk.settings", value: { theme: "zelk" } }],
    ["spelling_suggestions", { word: "teh", language: null }],
  ]);
});

// Misspelt names and arguments must not compile (checked by `tsc --noEmit`).
export function typeChecks() {
  // @ts-expect-error an unknown command
  void call("state_reed", { key: "x" });
  // @ts-expect-error a misspelt argument
  void call("state_read", { kye: "x" });
  // @ts-expect-error an optional value left out instead of null
  void call("spelling_suggestions", { word: "x" });
}
