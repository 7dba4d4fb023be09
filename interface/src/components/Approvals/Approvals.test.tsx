// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { PendingApproval } from "../../features/chat/types";
import { ApprovalModal, InlineApproval, MODAL_LOCK_MS } from "./Approvals";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const bash: PendingApproval = { id: "r1", method: "claude/can_use_tool", params: { tool_name: "Bash", input: { command: "ls" }, turnId: "t1" }, threadId: "th", receivedAt: 1 };

describe("inline approval", () => {
  it("answers at once and shows the command and the input", async () => {
    const send = vi.fn(async () => null);
    render(<InlineApproval approval={bash} send={send} />);
    expect(screen.getByRole("group", { name: "Allow Bash?" })).toBeTruthy();
    expect(screen.getByLabelText("Tool input").textContent).toBe('{\n  "command": "ls"\n}');
    fireEvent.click(screen.getByRole("button", { name: "Allow once" }));
    await waitFor(() => expect(send).toHaveBeenCalledWith(bash, { behavior: "allow", updatedInput: { command: "ls" } }));
  });

  it("cuts a long input behind Show all and keeps a failed answer's error", async () => {
    const big = { ...bash, params: { tool_name: "Write", input: { file_path: "/a", content: "x".repeat(5_000) } } };
    render(<InlineApproval approval={big} send={async () => "Could not reach the runtime. You can try again."} />);
    expect(screen.getByLabelText("Tool input").textContent!.endsWith("…")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Show all" }));
    expect(screen.getByLabelText("Tool input").textContent!.length).toBeGreaterThan(5_000);
    fireEvent.click(screen.getByRole("button", { name: "Deny" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Could not reach the runtime. You can try again.");
  });
});

describe("approval modal", () => {
  it("ignores clicks for its first 250 ms, then Deny has focus and answers", async () => {
    vi.useFakeTimers();
    const send = vi.fn(async () => null);
    render(<ApprovalModal approval={bash} requestedBy="Requested by Fix build" others={1} send={send} />);
    expect(screen.getByText("Requested by Fix build")).toBeTruthy();
    expect(screen.getByText("1 more approval waiting")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Allow once" }));
    await act(async () => vi.advanceTimersByTimeAsync(MODAL_LOCK_MS - 10));
    fireEvent.click(screen.getByRole("button", { name: "Deny" }));
    expect(send).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTimeAsync(20));
    expect(document.activeElement?.textContent).toBe("Deny");
    fireEvent.click(screen.getByRole("button", { name: "Deny" }));
    await act(async () => undefined);
    expect(send).toHaveBeenCalledWith(bash, { behavior: "deny", message: "The user denied this action." });
  });

  it("Tab and Shift+Tab cycle inside the dialog", async () => {
    vi.useFakeTimers();
    render(<ApprovalModal approval={bash} requestedBy={null} others={0} send={async () => null} />);
    await act(async () => vi.advanceTimersByTimeAsync(MODAL_LOCK_MS));
    const dialog = screen.getByRole("alertdialog");
    const [deny, , once] = screen.getAllByRole("button");
    once.focus();
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(deny);
    fireEvent.keyDown(dialog, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(once);
  });

  it("a Claude question continues only when both are answered, keyed by question text", async () => {
    const send = vi.fn(async () => null);
    const ask: PendingApproval = {
      id: "q1", method: "claude/can_use_tool", threadId: "th", receivedAt: 2,
      params: { tool_name: "AskUserQuestion", input: { questions: [{ question: "Framework?", options: [{ label: "React" }, { label: "Vue" }] }, { question: "Tests?", options: [{ label: "Yes" }] }] } },
    };
    render(<ApprovalModal approval={ask} requestedBy={null} others={0} send={send} />);
    expect(screen.getByRole("alertdialog", { name: "The agent needs your input" })).toBeTruthy();
    expect(document.activeElement?.getAttribute("type")).toBe("radio");
    const next = screen.getByRole("button", { name: "Continue" }) as HTMLButtonElement;
    fireEvent.click(screen.getByLabelText("Vue"));
    expect(next.disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("Yes"));
    await act(async () => new Promise((resolve) => setTimeout(resolve, MODAL_LOCK_MS + 10)));
    fireEvent.click(next);
    await waitFor(() => expect(send).toHaveBeenCalledOnce());
    const answer = (send.mock.calls[0] as unknown[])[1] as { updatedInput: { answers: Record<string, string> } };
    expect({ ...answer.updatedInput.answers }).toEqual({ "Framework?": "Vue", "Tests?": "Yes" });
  });

  it("a question dialog can be neither cancelled nor sent in its first 250 ms", async () => {
    vi.useFakeTimers();
    const send = vi.fn(async () => null);
    const ask: PendingApproval = { id: "q3", method: "cursor/ask_question", threadId: "th", receivedAt: 4, params: { questions: [{ id: "name", question: "Branch name?" }] } };
    render(<ApprovalModal approval={ask} requestedBy={null} others={0} send={send} />);
    const own = screen.getByLabelText("Your answer");
    expect(document.activeElement).toBe(own);
    fireEvent.change(own, { target: { value: "fix-build" } });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    fireEvent.submit(own.closest("form")!);
    await act(async () => vi.advanceTimersByTimeAsync(MODAL_LOCK_MS - 10));
    expect(send).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTimeAsync(20));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await act(async () => undefined);
    expect(send).toHaveBeenCalledOnce();
    expect(send).toHaveBeenCalledWith(ask, { answers: { name: { answers: ["fix-build"] } } });
  });
});

describe("cancelling a question dialog", () => {
  const ask: PendingApproval = { id: "q4", method: "item/tool/requestUserInput", threadId: "th", receivedAt: 5, params: { questions: [{ id: "a", question: "Go on?", options: [{ label: "Yes" }] }] } };

  it("sends one cancel while it is on its way, and shows a failure with the dialog kept", async () => {
    let fail: (error: string) => void = () => undefined;
    const send = vi.fn(() => new Promise<string | null>((resolve) => (fail = resolve)));
    render(<ApprovalModal approval={ask} requestedBy={null} others={0} send={send} />);
    await act(async () => new Promise((resolve) => setTimeout(resolve, MODAL_LOCK_MS + 10)));
    const cancel = screen.getByRole("button", { name: "Cancel" });
    fireEvent.click(cancel);
    fireEvent.click(cancel);
    expect(send).toHaveBeenCalledOnce();
    expect(send).toHaveBeenCalledWith(ask, { answers: {} });
    await act(async () => fail("Could not reach Codex. You can try again."));
    expect(screen.getByRole("alert").textContent).toBe("Could not reach Codex. You can try again.");
    expect((cancel as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByRole("alertdialog", { name: "The agent needs your input" })).toBeTruthy();
  });
});

describe("information request", () => {
  const elicitation = (params: Record<string, unknown>): PendingApproval => ({ id: 5, method: "mcpServer/elicitation/request", threadId: "th", receivedAt: 3, params });

  it("builds the form from the schema and sends numbers as numbers", async () => {
    vi.useFakeTimers();
    const send = vi.fn(async () => null);
    render(<ApprovalModal approval={elicitation({ serverName: "db", requestedSchema: { properties: { rows: { type: "integer", title: "Rows" }, ok: { type: "boolean", default: true } }, required: ["rows"] } })} requestedBy={null} others={0} send={send} />);
    expect(screen.getByRole("alertdialog", { name: "db needs your input" })).toBeTruthy();
    await act(async () => vi.advanceTimersByTimeAsync(MODAL_LOCK_MS));
    fireEvent.change(screen.getByLabelText("Rows *"), { target: { value: "12" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await act(async () => undefined);
    expect(send).toHaveBeenCalledWith(expect.anything(), { action: "accept", content: { rows: 12, ok: true }, _meta: null });
  });

  it("sends the choices it shows for a yes/no or a list field without a default", async () => {
    vi.useFakeTimers();
    const send = vi.fn(async () => null);
    const schema = { properties: { notify: { type: "boolean", title: "Notify" }, region: { type: "string", title: "Region", enum: ["eu-west", "us-east"] } } };
    render(<ApprovalModal approval={elicitation({ serverName: "cloud", requestedSchema: schema })} requestedBy={null} others={0} send={send} />);
    const shown = { notify: (screen.getByLabelText("Notify") as HTMLSelectElement).selectedOptions[0].textContent, region: (screen.getByLabelText("Region") as HTMLSelectElement).selectedOptions[0].textContent };
    expect(shown).toEqual({ notify: "No", region: "eu-west" });
    await act(async () => vi.advanceTimersByTimeAsync(MODAL_LOCK_MS));
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await act(async () => undefined);
    expect(send).toHaveBeenCalledWith(expect.anything(), { action: "accept", content: { notify: false, region: "eu-west" }, _meta: null });
  });

  it.each([
    ["https://example.com/form?x=1", "Open secure request (example.com)"],
    ["http://example.com/form", null],
    ["https://user:pw@example.com/", null],
  ])("an address %s shows %s", (url, button) => {
    render(<ApprovalModal approval={elicitation({ mode: "url", url })} requestedBy={null} others={0} send={async () => null} />);
    expect(screen.queryByRole("button", { name: /Open secure request/ })?.textContent?.trim() ?? null).toBe(button);
    expect(screen.getByRole("button", { name: "I’m done" })).toBeTruthy();
  });
});
