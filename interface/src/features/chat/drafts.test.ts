import { describe, expect, it } from "vitest";
import { flushPendingSaves, type PendingSave } from "../guards/pendingSaves";
import { DraftStore, newThreadDraftKey, parseNewThreadDraftKey, type DraftStorage, type DraftTimers } from "./drafts";

function setup(stored: Record<string, unknown> = {}) {
  const values = new Map<string, unknown>(Object.entries(stored));
  const writes: string[] = [];
  let flushed = 0;
  const storage: DraftStorage = {
    read: <T,>(key: string, fallback: T) => (values.has(key) ? (values.get(key) as T) : fallback),
    write: (key, value) => {
      writes.push(key);
      values.set(key, structuredClone(value));
    },
    flush: async () => void (flushed += 1),
  };
  const timers: Array<{ run: () => void; at: number; id: number }> = [];
  let now = 0;
  let ids = 0;
  const clock: DraftTimers = {
    set: (run, ms) => {
      timers.push({ run, at: now + ms, id: ++ids });
      return ids;
    },
    clear: (id) => {
      const index = timers.findIndex((timer) => timer.id === id);
      if (index >= 0) timers.splice(index, 1);
    },
  };
  const advance = (ms: number) => {
    now += ms;
    for (const timer of timers.filter((candidate) => candidate.at <= now)) {
      timers.splice(timers.indexOf(timer), 1);
      timer.run();
    }
  };
  const saves = new Set<PendingSave>();
  const drafts = new DraftStore(storage, clock, (save) => {
    saves.add(save);
    return () => void saves.delete(save);
  });
  return { drafts, values, writes, advance, saves, flushed: () => flushed };
}

describe("drafts", () => {
  it("stores 400 ms after the last change", () => {
    const { drafts, values, advance } = setup();
    drafts.set("t1", "H");
    advance(300);
    drafts.set("t1", "Hello");
    advance(399);
    expect(values.has("zelk.drafts")).toBe(false);
    advance(1);
    expect(values.get("zelk.drafts")).toEqual({ t1: "Hello" });
  });

  it("saves at once when the window closes", async () => {
    const { drafts, values, saves, flushed } = setup();
    drafts.set("t1", "unsaved words");
    expect(await flushPendingSaves(saves)).toBeNull();
    expect(values.get("zelk.drafts")).toEqual({ t1: "unsaved words" });
    expect(flushed()).toBe(1);
  });

  it("keeps 100 queued edits and 100 other drafts, dropping the oldest", () => {
    const { drafts } = setup();
    for (let index = 0; index < 101; index += 1) {
      drafts.set(`t${index}`, "x");
      drafts.set(`queued-edit:q${index}`, "y");
    }
    expect(drafts.get("t0")).toBe("");
    expect(drafts.get("t1")).toBe("x");
    expect(drafts.get("queued-edit:q0")).toBe("");
    expect(drafts.get("queued-edit:q100")).toBe("y");
  });

  it("names new-thread drafts by workspace and a canonical UUID", () => {
    const key = newThreadDraftKey("C:\\Work\\app\\", "0b9d4a3e-2c1f-4e8a-9d7b-5a6c3e2f1d0a");
    expect(key).toBe('new-draft:["c:/Work/app","0b9d4a3e-2c1f-4e8a-9d7b-5a6c3e2f1d0a"]');
    expect(parseNewThreadDraftKey(key)).toEqual({ workspacePath: "c:/Work/app", id: "0b9d4a3e-2c1f-4e8a-9d7b-5a6c3e2f1d0a" });
    expect(() => newThreadDraftKey("/w", "0B9D4A3E-2C1F-4E8A-9D7B-5A6C3E2F1D0A")).toThrow("Invalid workspace draft identity");
    expect(() => parseNewThreadDraftKey('new-draft:["/w","1"]')).toThrow("Invalid workspace draft identity");
    const { drafts } = setup();
    expect(() => drafts.set('new-draft:["/w"]', "text")).toThrow("Invalid workspace draft identity");
  });

  it("lists a workspace's saved drafts while they have content or a pending prompt", () => {
    const { drafts } = setup();
    const kept = newThreadDraftKey("/w", "11111111-1111-4111-8111-111111111111");
    const emptied = newThreadDraftKey("/w", "22222222-2222-4222-8222-222222222222");
    const pending = newThreadDraftKey("/w", "33333333-3333-4333-8333-333333333333");
    drafts.set(kept, "idea");
    for (const key of [kept, kept, emptied, pending]) drafts.saveWorkspaceDraft("/w/", key);
    expect(drafts.savedDrafts("/w", (key) => key === pending)).toEqual([kept, pending]);
    expect(() => drafts.saveWorkspaceDraft("/other", kept)).toThrow("Invalid workspace draft identity");
  });

  it("opens a saved draft in the workspace's composer and keeps the draft it displaced", () => {
    const { drafts } = setup();
    const saved = newThreadDraftKey("/w", "11111111-1111-4111-8111-111111111111");
    drafts.set(saved, "saved idea");
    drafts.saveWorkspaceDraft("/w", saved);
    expect(drafts.composerKey("/w")).toBe("new:/w");
    drafts.set("new:/w", "half-typed");
    drafts.openSavedDraft("/w", saved);
    expect(drafts.composerKey("/w")).toBe(saved);
    expect(drafts.savedDrafts("/w")).toEqual([saved, "new:/w"]);
    // An empty draft is left behind without a listing; reopening the same draft changes nothing.
    const other = newThreadDraftKey("/w", "22222222-2222-4222-8222-222222222222");
    drafts.set(saved, "");
    drafts.openSavedDraft("/w", other);
    drafts.openSavedDraft("/w", other);
    expect(drafts.savedDraftKeys("/w")).toEqual([saved, "new:/w"]);
    expect(drafts.savedDrafts("/w")).toEqual(["new:/w"]);
    // Content other than text (attachments) counts when the caller says so.
    drafts.openSavedDraft("/w", "new:/w", (key) => key === other);
    expect(drafts.savedDraftKeys("/w")).toEqual(["new:/w", other]);
  });

  it("uses up a saved draft a conversation started from, unless text came back into it", () => {
    const { drafts } = setup();
    const used = newThreadDraftKey("/w", "11111111-1111-4111-8111-111111111111");
    const retyped = newThreadDraftKey("/w", "22222222-2222-4222-8222-222222222222");
    for (const key of [used, retyped]) {
      drafts.set(key, "plan");
      drafts.saveWorkspaceDraft("/w", key);
    }
    drafts.openSavedDraft("/w", used);
    drafts.set(used, "");
    drafts.consumeDraft("/w", used);
    const fresh = drafts.composerKey("/w");
    expect(parseNewThreadDraftKey(fresh)?.workspacePath).toBe("/w");
    expect([used, retyped]).not.toContain(fresh);
    expect(drafts.savedDraftKeys("/w")).toEqual([retyped]);

    drafts.openSavedDraft("/w", retyped);
    drafts.set(retyped, "typed while it started");
    drafts.consumeDraft("/w", retyped);
    expect(drafts.savedDraftKeys("/w")).toEqual([retyped]);
    // A draft the composer no longer edits, and the workspace's own draft, are left alone.
    const current = drafts.composerKey("/w");
    drafts.consumeDraft("/w", retyped);
    expect(drafts.composerKey("/w")).toBe(current);
    drafts.setWorkspaceDraftKey("/w", null);
    drafts.consumeDraft("/w", "new:/w");
    expect(drafts.composerKey("/w")).toBe("new:/w");
  });

  it("reads back only the workspace draft keys that belong to their workspace", () => {
    const own = newThreadDraftKey("/w", "11111111-1111-4111-8111-111111111111");
    const { drafts } = setup({ "zelk.workspaceDraftKeys": { "/w": own, "/x": own, "/y": "new:/y" } });
    expect(drafts.workspaceDraftKey("/w/")).toBe(own);
    expect(drafts.workspaceDraftKey("/x")).toBeUndefined();
    expect(drafts.workspaceDraftKey("/y")).toBe("new:/y");
  });
});
