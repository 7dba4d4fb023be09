// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Question } from "../../features/approvals/approvals";
import { AgentQuestionFields } from "./AgentQuestionFields";

afterEach(() => cleanup());

const colour: Question = { id: "c", title: "Which colour?", options: [{ label: "Red" }, { label: "Blue", description: "calm" }], multiSelect: false, secret: false };
const tags: Question = { id: "t", title: "Which tags?", options: [{ label: "ui" }, { label: "core" }], multiSelect: true, secret: false };
const token: Question = { id: "k", title: "Token?", options: [], multiSelect: false, secret: true };

describe("AgentQuestionFields", () => {
  it("enables Continue only when every question has an answer, and sends them in order", async () => {
    const onSubmit = vi.fn(async () => undefined);
    render(<AgentQuestionFields questions={[colour, tags]} draftKey="k1" submitLabel="Continue" onSubmit={onSubmit} />);
    const submit = screen.getByRole("button", { name: "Continue" });
    expect((submit as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("Blue"));
    expect((submit as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("core"));
    fireEvent.change(screen.getByLabelText("Add your own answer"), { target: { value: "  docs " } });
    expect((submit as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(submit);
    await waitFor(() => expect(onSubmit).toHaveBeenCalledOnce());
    expect([...onSubmit.mock.calls[0][0 as never] as Map<string, string[]>]).toEqual([["c", ["Blue"]], ["t", ["core", "docs"]]]);
  });

  it("an own answer replaces a single choice and choosing an option clears it", () => {
    render(<AgentQuestionFields questions={[colour]} draftKey="k2" initialSelection onSubmit={async () => undefined} />);
    const red = screen.getByLabelText("Red") as HTMLInputElement;
    expect(red.checked).toBe(true);
    const own = screen.getByLabelText("Or write your own answer") as HTMLInputElement;
    fireEvent.change(own, { target: { value: "Green" } });
    expect(red.checked).toBe(false);
    fireEvent.click(red);
    expect(own.value).toBe("");
  });

  it("types a secret in a password field", () => {
    render(<AgentQuestionFields questions={[token]} draftKey="k3" onSubmit={async () => undefined} />);
    expect((screen.getByLabelText("Your answer") as HTMLInputElement).type).toBe("password");
  });

  it("shows a failure, lets the user send again, and keeps the draft across a reopen", async () => {
    const onSubmit = vi.fn().mockRejectedValueOnce(new Error("Could not reach the runtime.")).mockResolvedValueOnce(undefined);
    const first = render(<AgentQuestionFields questions={[colour]} draftKey="k4" onSubmit={onSubmit} />);
    fireEvent.click(screen.getByLabelText("Blue"));
    first.unmount();
    render(<AgentQuestionFields questions={[colour]} draftKey="k4" onSubmit={onSubmit} />);
    expect((screen.getByLabelText("Blue") as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Submit answers" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Could not reach the runtime.");
    fireEvent.click(screen.getByRole("button", { name: "Submit answers" }));
    await waitFor(() => expect(onSubmit).toHaveBeenCalledTimes(2));
  });
});
