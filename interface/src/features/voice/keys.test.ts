import { describe, expect, it } from "vitest";
import { VoiceKeys, type KeyCommands } from "./keys";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, no) => ((resolve = ok), (reject = no)));
  return { promise, resolve, reject };
}

const commands = (overrides: Partial<KeyCommands> = {}): KeyCommands => ({
  status: async () => ({ openai: "missing", openrouter: "saved" }),
  save: async () => null,
  remove: async () => null,
  copyOpenRouter: async () => true,
  ...overrides,
});

describe("voice-input keys", () => {
  it("a status answer does not undo a change made while it was asked", async () => {
    const answer = deferred<{ openai: string; openrouter: string }>();
    const keys = new VoiceKeys(commands({ status: () => answer.promise }));
    const refreshing = keys.refresh();
    await keys.save("openai", "sk-new-key-1234");
    answer.resolve({ openai: "missing", openrouter: "locked" });
    await refreshing;
    expect(keys.getState().openai.status).toBe("saved");
    expect(keys.getState().openai.notice).toBe("Saved to the OS credential store.");
    expect(keys.getState().openrouter.status).toBe("unavailable");
  });

  it("a failed query marks both unavailable; a failed action keeps the command's sentence", async () => {
    const keys = new VoiceKeys(commands({ status: async () => Promise.reject("no bus"), save: async () => Promise.reject("That doesn't look like an API key. Paste the whole key and try again.") }));
    await keys.refresh();
    expect([keys.getState().openai.status, keys.getState().openrouter.status]).toEqual(["unavailable", "unavailable"]);
    expect(await keys.save("openai", "x")).toBe(false);
    expect(keys.getState().openai.error).toBe("That doesn't look like an API key. Paste the whole key and try again.");
    expect(keys.getState().openai.revision).toBe(0);
  });

  it("ignores a second action on a provider while one runs", async () => {
    const saving = deferred<unknown>();
    let saves = 0;
    const keys = new VoiceKeys(commands({ save: () => (saves++, saving.promise) }));
    const first = keys.save("openrouter", "sk-or-1234567");
    expect(await keys.remove("openrouter")).toBe(false);
    saving.resolve(null);
    expect(await first).toBe(true);
    expect(saves).toBe(1);
  });

  it("copying answers false as the account sentence", async () => {
    const keys = new VoiceKeys(commands({ copyOpenRouter: async () => false }));
    expect(await keys.copyFromAccounts()).toBe(false);
    expect(keys.getState().openrouter.error).toBe("No OpenRouter key could be read from Models & accounts. Save one there, or try again if the credential store is locked.");
    const copying = new VoiceKeys(commands());
    expect(await copying.copyFromAccounts()).toBe(true);
    expect(copying.getState().openrouter.notice).toBe("Copied from Models & accounts and saved separately for voice input.");
  });
});
