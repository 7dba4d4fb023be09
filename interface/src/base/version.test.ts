import { describe, expect, it } from "vitest";
import { versionAtLeast } from "./version";

describe("versions", () => {
  it("compares versions part by part", () => {
    expect(versionAtLeast("0.161.0", "0.161.0")).toBe(true);
    expect(versionAtLeast("v0.170.1-beta", "0.161.0")).toBe(true);
    expect(versionAtLeast("0.99.0", "0.161.0")).toBe(false);
    expect(versionAtLeast("codex-cli", "0.161.0")).toBe(false);
  });
});
