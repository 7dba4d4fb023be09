// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PREPARING_NOTE, type SubagentActions, type SubagentSetup } from "../../features/agents/subagentPanel";
import { SubagentsButton } from "./SubagentsButton";

afterEach(cleanup);

function actions(setup: Partial<SubagentSetup>, lock: string | null = null): SubagentActions & { setNativeOptions: ReturnType<typeof vi.fn> } {
  const full: SubagentSetup = {
    engine: "native", providerLabel: "Codex", nativeAvailable: true, maxConcurrent: 1, ceiling: 1, nativeMaxConcurrent: 6, crew: [], nativeRefusal: null,
    native: { provider: "codex", options: { model: "", autoCompactTokens: null, reasoningEffort: "" } }, ...setup,
  };
  return {
    enabled: () => true, setEnabled: vi.fn(), isChild: () => false, locked: () => lock !== null, lockNote: () => lock, children: () => [],
    open: vi.fn(), stop: vi.fn(), accept: vi.fn(), replace: vi.fn(), setup: () => full, setEngine: vi.fn(), setLimit: vi.fn(), setNativeOptions: vi.fn(),
    subscribe: () => () => undefined,
  };
}

describe("the native children's fields", () => {
  it("a Codex thread sets its children's model, level and window, each applying from the next message", () => {
    const panel = actions({});
    render(<SubagentsButton threadId="t1" actions={panel} />);
    fireEvent.click(screen.getByRole("button", { name: "Sub-agents: On" }));
    const model = screen.getByLabelText("Child model") as HTMLSelectElement;
    expect([...model.options].map((option) => option.value)).toEqual(["", "gpt-6-astra", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna"]);
    fireEvent.change(model, { target: { value: "gpt-5.6-luna" } });
    fireEvent.change(screen.getByLabelText("Child reasoning"), { target: { value: "xhigh" } });
    const window = screen.getByLabelText("Child auto-compaction");
    fireEvent.change(window, { target: { value: "250,000" } });
    fireEvent.blur(window);
    expect(panel.setNativeOptions.mock.calls).toEqual([["t1", { model: "gpt-5.6-luna" }], ["t1", { reasoningEffort: "xhigh" }], ["t1", { autoCompactTokens: 250000 }]]);
    expect(screen.getByRole("status").textContent).toBe("Sub-agent setup updated for this thread · applies next message");
  });

  it("a Claude thread has no child level; a refusal of its options is shown", () => {
    const refusal = "Separate native auto-compact windows require an explicit supported child model. Choose a child model, or use Tavrin Zedi sub-agents.";
    render(<SubagentsButton threadId="t1" actions={actions({ providerLabel: "Claude Zedi", nativeRefusal: refusal, native: { provider: "claude", options: { model: "claude-old", autoCompactTokens: 200000, reasoningEffort: "" } } })} />);
    fireEvent.click(screen.getByRole("button", { name: "Sub-agents: On" }));
    expect(screen.queryByLabelText("Child reasoning")).toBeNull();
    const model = screen.getByLabelText("Child model") as HTMLSelectElement;
    expect(model.value).toBe("claude-old");
    expect(model.options[1].textContent).toContain("Previously configured model");
    expect((screen.getByLabelText("Child auto-compaction") as HTMLInputElement).value).toBe("200000");
    expect(screen.getByRole("alert").textContent).toBe(refusal);
  });

  it("while the parent turn is being prepared every field is locked and the note says why", () => {
    render(<SubagentsButton threadId="t1" actions={actions({}, PREPARING_NOTE)} />);
    fireEvent.click(screen.getByRole("button", { name: "Sub-agents: On" }));
    expect(screen.getByText(PREPARING_NOTE)).toBeTruthy();
    for (const label of ["Child model", "Child reasoning", "Child auto-compaction", "Allow sub-agent spawning"]) {
      expect((screen.getByLabelText(label) as HTMLInputElement).disabled).toBe(true);
    }
  });
});
