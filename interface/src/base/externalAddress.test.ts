import { describe, expect, it } from "vitest";
import { safeExternalAddress } from "./externalAddress";

describe("external addresses", () => {
  it.each([
    ["https://auth.openai.com/authorize?x=1", "auth.openai.com"],
    ["http://localhost:1455/callback", "localhost:1455"],
    ["http://127.0.0.1:8080/", "127.0.0.1:8080"],
    ["http://[::1]:9/", "[::1]:9"],
    ["http://example.com/login", null],
    ["https://user:pw@example.com/", null],
    ["https://evil.com@example.com/", null],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["http://localhost.evil.com/", null],
    ["not a url", null],
    [42, null],
  ])("%s", (text, host) => {
    expect(safeExternalAddress(text)?.host ?? null).toBe(host);
  });
});
