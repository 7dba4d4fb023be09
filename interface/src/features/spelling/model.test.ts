import { describe, expect, it } from "vitest";
import { SpellingController, usableSuggestions, wordQualifies } from "./model";

describe("word qualification", () => {
  it.each([
    ["teh", true],
    ["don’t", true],
    ["naïve", true],
    ["well-known", true],
    ["e\u0301", true],
    ["abc1", false],
    ["two words", false],
    ["", false],
    ["a".repeat(128), true],
    ["a".repeat(129), false],
  ])("%j → %s", (word, expected) => {
    expect(wordQualifies(word)).toBe(expected);
  });
});

describe("suggestions", () => {
  it("drops the word, repeats, long or multi-line texts, and keeps six", () => {
    const offered = usableSuggestions("teh", ["the", "teh", "the", "a\nb", "x".repeat(129), "tea", "ten", "tech", "tel", "tet", "tex"], 3, null);
    expect(offered).toEqual(["the", "tea", "ten", "tech", "tel", "tet"]);
  });

  it("respects the field's maximum length", () => {
    expect(usableSuggestions("teh", ["the", "these"], 10, 11)).toEqual(["the"]);
  });
});

function controller(answers: Array<Promise<{ misspelled: boolean; suggestions: string[] }>>) {
  const field = { value: "teh cat", focused: true };
  const asked: string[] = [];
  const control = new SpellingController<typeof field>({
    ask: (word) => {
      asked.push(word);
      return answers.shift()!;
    },
    stillValid: (editor, value, needFocus) => editor.value === value && (!needFocus || editor.focused),
  });
  const request = (word = "teh") => control.request({ editor: field, word, start: 0, end: 3, value: field.value, language: null, maxLength: null, x: 5, y: 6, viaKeyboard: false });
  return { field, asked, control, request };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("stale answers", () => {
  it("opens the menu for a misspelt word", async () => {
    const { control, request } = controller([Promise.resolve({ misspelled: true, suggestions: ["the"] })]);
    request();
    await tick();
    expect(control.store.get()).toMatchObject({ word: "teh", suggestions: ["the"], x: 5, y: 6 });
  });

  it("drops the answer when the user typed meanwhile", async () => {
    const { control, field, request } = controller([Promise.resolve({ misspelled: true, suggestions: ["the"] })]);
    request();
    field.value = "teh cats";
    await tick();
    expect(control.store.get()).toBeNull();
  });

  it("drops the answer when the menu was closed while the request ran", async () => {
    let answer!: (value: { misspelled: boolean; suggestions: string[] }) => void;
    const { control, request } = controller([new Promise((resolve) => (answer = resolve))]);
    request();
    await tick();
    control.close();
    answer({ misspelled: true, suggestions: ["the"] });
    await tick();
    expect(control.store.get()).toBeNull();
  });

  it("runs only the newest of the requests queued behind a running one", async () => {
    let first!: (value: { misspelled: boolean; suggestions: string[] }) => void;
    const { control, asked, request } = controller([
      new Promise((resolve) => (first = resolve)),
      Promise.resolve({ misspelled: true, suggestions: ["cat"] }),
    ]);
    request("teh");
    await tick();
    request("ctt");
    request("cta");
    first({ misspelled: true, suggestions: ["the"] });
    await tick();
    expect(asked).toEqual(["teh", "cta"]);
    expect(control.store.get()?.word).toBe("cta");
  });

  it("shows nothing for a correctly spelled word or a failed call", async () => {
    const failing = Promise.reject(new Error("no checker"));
    failing.catch(() => undefined);
    const { control, request } = controller([Promise.resolve({ misspelled: false, suggestions: [] }), failing]);
    request();
    await tick();
    request();
    await tick();
    expect(control.store.get()).toBeNull();
  });
});
