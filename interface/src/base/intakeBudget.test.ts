import { describe, expect, it } from "vitest";
import { INTAKE, IntakeBudget } from "./intakeBudget";

describe("an intake budget", () => {
  const { initial, min, max, targetMs } = INTAKE;
  /** Takes of the whole size at a cost per character, `count` times. */
  const atCost = (perChar: number, count: number) => (budget: IntakeBudget) => {
    for (let i = 0; i < count; i += 1) budget.record(budget.size, budget.size * perChar);
  };
  const takes = (...records: Array<[number, number]>) => (budget: IntakeBudget) => {
    for (const [taken, ms] of records) budget.record(taken, ms);
  };

  it.each<[string, (budget: IntakeBudget) => void, number]>([
    ["starts at its initial size", () => undefined, initial],
    ["grows when a full take is cheap, at most doubling", takes([initial, 1]), 2 * initial],
    ["grows only as far as a take at that cost would meet the target", takes([initial, targetMs / 1.5]), Math.round(initial * 1.5)],
    ["keeps its size when a full take just meets the target", takes([initial, targetMs]), initial],
    ["clamps at its most after many cheap takes", atCost(0, 10), max],
    ["shrinks when a take is dear, to what would have met the target", takes([initial, 4 * targetMs]), initial / 4],
    ["clamps at its fewest after a very dear take", takes([initial, 1000 * targetMs]), min],
    ["settles where a take meets the target", atCost(targetMs / 10_000, 8), 10_000],
    ["settles at its fewest when even that is dear", atCost(targetMs / 100, 8), min],
    ["a small cheap take says nothing of a large one", takes([1_000, 0.5]), initial],
    ["a small dear take shrinks it", takes([1_000, 4 * targetMs]), min],
    ["one dear piece past the size never grows it", takes([3 * initial, 2 * targetMs]), initial],
    ["a time under the clock's resolution grows it no more than doubling", takes([initial, 0]), 2 * initial],
    ["nothing taken, or a time that is no number, changes nothing", takes([0, 100], [initial, Number.NaN], [-5, 1]), initial],
    ["recovers from one dear frame by doubling", takes([initial, 1000 * targetMs], [min, 1], [2 * min, 1], [4 * min, 1]), 8 * min],
  ])("%s", (_name, play, size) => {
    const budget = new IntakeBudget();
    play(budget);
    expect(budget.size).toBe(size);
    expect(budget.size).toBeGreaterThanOrEqual(min);
    expect(budget.size).toBeLessThanOrEqual(max);
  });

  it("keeps its own limits", () => {
    const budget = new IntakeBudget({ targetMs: 4, min: 10, max: 100, initial: 1_000 });
    expect(budget.size).toBe(100);
    budget.record(100, 400);
    expect(budget.size).toBe(10);
  });
});
