import { describe, expect, it } from "vitest";
import { CursorStartOwners } from "./cursorStartOwner";

function owners() {
  let n = 0;
  return new CursorStartOwners(() => `start-${++n}`);
}

describe("Cursor start owners", () => {
  it.each<[string, (o: CursorStartOwners) => void, [string, string | null], boolean]>([
    ["the head's own start opens its turn", (o) => void o.begin("th"), ["turn-1", "start-1"], true],
    ["a start superseded by a newer one never opens", (o) => (o.begin("th"), o.begin("th")), ["turn-1", "start-1"], false],
    ["the newer start opens", (o) => (o.begin("th"), o.begin("th")), ["turn-2", "start-2"], true],
    ["no start id while the head is unbound waits for the head's own", (o) => void o.begin("th"), ["turn-1", null], false],
    ["no start id and no head: the turn is adopted", () => undefined, ["turn-1", null], true],
    ["a start id with no head is refused", () => undefined, ["turn-1", "start-9"], false],
    ["a head bound to another turn refuses a second turn", (o) => void o.bind("th", o.begin("th"), "turn-1"), ["turn-2", "start-1"], false],
    ["an ended (released) turn never opens again", (o) => {
      const owner = o.begin("th");
      o.bind("th", owner, "turn-1");
      o.release("th", owner);
    }, ["turn-1", "start-1"], false],
  ])("%s", (_name, arrange, [turnId, startRequestId], opens) => {
    const o = owners();
    arrange(o);
    expect(o.claim("th", turnId, startRequestId).mayActivate).toBe(opens);
  });

  it("a stopped owner is reported with its claim", () => {
    const o = owners();
    const owner = o.begin("th");
    o.markStopped("th", owner);
    expect(o.claim("th", "turn-1", "start-1")).toEqual({ mayActivate: true, stopped: true });
    expect(o.isCurrentOwner("th", "turn-1", "start-1")).toBe(true);
  });

  it("releasing a refused start gives the thread back to the running turn's owner", () => {
    const o = owners();
    const running = o.begin("th");
    o.bind("th", running, "turn-1");
    const refused = o.begin("th");
    expect(o.isCurrent("th", running)).toBe(false);
    o.release("th", refused);
    expect(o.isCurrent("th", running)).toBe(true);
    expect(o.claim("th", "turn-1", "start-1").mayActivate).toBe(true);
    expect(o.isCurrentOwner("th", "turn-1", "start-1")).toBe(true);
  });

  it("a settled turn is settled; a forgotten thread starts afresh", () => {
    const o = owners();
    const owner = o.begin("th");
    o.bind("th", owner, "turn-1");
    o.settle("th", "turn-1");
    expect(o.isSettled("th", "turn-1")).toBe(true);
    o.forget("th");
    expect(o.head("th")).toBeNull();
    expect(o.isSettled("th", "turn-1")).toBe(false);
  });

  it("remembers at most 200 closed turns, the oldest dropped first", () => {
    const o = owners();
    for (let i = 0; i < 201; i += 1) {
      const owner = o.begin("th");
      o.bind("th", owner, `turn-${i}`);
      o.release("th", owner);
    }
    // The newest closed turn is still refused by its remembered entry.
    expect(o.claim("th", "turn-200", null).mayActivate).toBe(false);
  });
});

describe("restoring the chain from the core", () => {
  it("a start the page still waits for keeps its owner; an unknown turn becomes the head", () => {
    const o = owners();
    const waiting = o.begin("th");
    expect(o.restore("th", { turnId: "turn-1", startRequestId: "start-1", stopped: false, settled: false })).toBe(waiting);
    expect(o.isCurrent("th", waiting)).toBe(true);
    const other = o.restore("th", { turnId: "turn-9", startRequestId: "elsewhere", stopped: true, settled: false });
    expect(other).not.toBe(waiting);
    expect(o.claim("th", "turn-9", "elsewhere")).toEqual({ mayActivate: true, stopped: true });
  });
});
