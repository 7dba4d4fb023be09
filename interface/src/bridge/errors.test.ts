import { describe, expect, it } from "vitest";
import { CLIP_LIMIT, clipText, errorText, gitErrorText, humanizeError, isAuthenticationFailure, reportInterfaceError, setInterfaceErrorSeams, SkillDependencyError } from "./errors";

describe("clipping", () => {
  it("keeps texts up to the limit and cuts 20,000 characters to a quarter head and the tail", () => {
    expect(clipText("x".repeat(16_384), "error output")).toBe("x".repeat(16_384));
    const text = "a".repeat(10_000) + "b".repeat(10_000);
    const clipped = clipText(text, "error output");
    // The budget counts the marker for 20,000 (45 characters); the marker shown names 3,661.
    const marker = "\n[3,661 characters of error output omitted]\n";
    expect(clipped).toBe("a".repeat(4_084) + marker + "a".repeat(2_255) + "b".repeat(10_000));
  });

  it("moves the cuts to nearby line breaks", () => {
    const text = "a".repeat(4_000) + "\n" + "c".repeat(16_000);
    const clipped = clipText(text, "error output");
    expect(clipped.startsWith("a".repeat(4_000) + "\n[")).toBe(true);
    const far = "a".repeat(3_000) + "\n" + "c".repeat(17_000);
    expect(clipText(far, "error output").startsWith("a".repeat(3_000) + "\n" + "c".repeat(1_083) + "\n[")).toBe(true);
  });

  it("never splits a surrogate pair at either cut", () => {
    const emoji = "😀";
    for (let shift = 0; shift < 2; shift += 1) {
      const text = "a".repeat(4_083 + shift) + emoji.repeat(5_000) + "z".repeat(3_000);
      const clipped = clipText(text, "error output");
      expect(clipped).not.toMatch(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/);
    }
  });
});

describe("error texts", () => {
  it.each([
    [null, "Unknown error"],
    [new Error("boom"), "boom"],
    ["plain", "plain"],
    [42, "42"],
    [{ toString() { throw new Error("no"); } }, "Unknown error"],
  ])("errorText(%j)", (value, expected) => {
    expect(errorText(value)).toBe(expected);
  });

  it("strips Git's prefix and explains an empty failure", () => {
    expect(gitErrorText("ERROR:  fatal: bad ref ")).toBe("fatal: bad ref");
    expect(gitErrorText("Error: ")).toMatch(/^The Git operation failed without details/);
  });
});

describe("humanizer", () => {
  it.each([
    ["Error: TAVRIN_NOT_DISPATCHED: The prompt was empty", "The prompt was empty"],
    ["RPC thread/start: Model is busy", "Model is busy"],
    ["App Server error: no thread", "no thread"],
    ["Error: ", "Something went wrong. Try again, or export diagnostics from Settings if it keeps happening."],
    ["HTTP status 401 from server", "Your account is not connected. Sign in from Models & accounts in Settings, then try again."],
    ["request Timed Out", "The runtime took too long to respond. Check that it is running, then try again."],
    ["fatal: not a git repository (or any parent)", "Git tools are unavailable because this project folder is not a Git repository."],
    ["could not start the codex app-server", "The Codex runtime could not be found. Install the official Codex CLI, then try again."],
    ["TAVRIN_DELIVERY_UNCERTAIN: socket reset", "TAVRIN_DELIVERY_UNCERTAIN: socket reset"],
  ])("%s", (raw, shown) => {
    expect(humanizeError(new Error(raw))).toBe(shown);
  });

  it("keeps only the text before serde's list of accepted names", () => {
    const names = Array.from({ length: 700 }, (_, index) => `\`method/number${index}/timeout\``).join(", ");
    const raw = `Invalid request: unknown variant \`thread/turns/lists\`, expected one of ${names}`;
    expect(raw.length).toBeGreaterThan(CLIP_LIMIT);
    // A name inside the list ("timeout") must not pick a rule either.
    expect(humanizeError(new Error(raw))).toBe("Invalid request: unknown variant `thread/turns/lists`");
    expect(humanizeError("RPC thread/turns/list: unknown field `bogus`, expected one of `threadId`, `cursor`")).toBe("unknown field `bogus`");
  });

  it("shows a skill dependency failure unchanged", () => {
    expect(humanizeError(new SkillDependencyError("Error: permission denied for skill x"))).toBe("Error: permission denied for skill x");
  });
});

describe("authentication failures", () => {
  it.each([
    ["HTTP 401", true],
    ["code 4012", false],
    ["Unauthorised", true],
    ["refresh_token_reused", true],
    ["Your sign-in has expired", true],
    ["token is fine, expired cache", true],
    ["please log in again", true],
    ["expired token", false],
    ["disk full", false],
  ])("%s → %s", (text, expected) => {
    expect(isAuthenticationFailure(text)).toBe(expected);
  });
});

describe("interface error reports", () => {
  it("records the same message once within 2 seconds", async () => {
    let now = 1_000;
    const sent: string[] = [];
    setInterfaceErrorSeams(() => now, async (message) => void sent.push(message));
    reportInterfaceError("broken view");
    now += 1_999;
    reportInterfaceError("broken view");
    reportInterfaceError("");
    now += 1;
    reportInterfaceError(new Error("broken view"));
    await Promise.resolve();
    await Promise.resolve();
    expect(sent).toEqual(["broken view", "broken view"]);
  });

  it("never throws when the audit call fails", async () => {
    setInterfaceErrorSeams(() => 0, () => Promise.reject(new Error("offline")));
    expect(() => reportInterfaceError("x")).not.toThrow();
    setInterfaceErrorSeams(() => 0, () => { throw new Error("sync"); });
    expect(() => reportInterfaceError("y")).not.toThrow();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
});
