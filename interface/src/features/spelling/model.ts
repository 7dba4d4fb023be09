// The spelling menu's rules that do not depend on the page: which words qualify, which
// suggestions are offered, the one-at-a-time request runner and the menu record store.

export const MAX_WORD = 128;
export const MAX_SUGGESTIONS = 6;
export const MAX_VALUE = 100_000;

const WORD = /^[\p{L}\p{M}'’ʼ-]+$/u;

export function wordQualifies(word: string): boolean {
  return [...word].length <= MAX_WORD && WORD.test(word);
}

/** The distinct usable suggestions, at most six; with a maximum length, only those that fit. */
export function usableSuggestions(word: string, suggestions: readonly unknown[], valueLength: number, maxLength: number | null): string[] {
  const seen = new Set<string>();
  const result: string[] = [];
  for (const suggestion of suggestions) {
    if (typeof suggestion !== "string" || suggestion === word || seen.has(suggestion)) continue;
    if (suggestion.length > MAX_WORD || /[\r\n\0\u2028\u2029]/.test(suggestion)) continue;
    if (maxLength !== null && maxLength >= 0 && valueLength - word.length + suggestion.length > maxLength) continue;
    seen.add(suggestion);
    result.push(suggestion);
    if (result.length === MAX_SUGGESTIONS) break;
  }
  return result;
}

/** Runs one request at a time; while one runs only the newest further request waits. */
export class LatestRunner {
  #running = false;
  #queued: (() => Promise<void>) | null = null;

  run(task: () => Promise<void>): void {
    if (this.#running) {
      this.#queued = task;
      return;
    }
    void this.#drive(task);
  }

  clear(): void {
    this.#queued = null;
  }

  async #drive(task: () => Promise<void>): Promise<void> {
    this.#running = true;
    let next: (() => Promise<void>) | null = task;
    while (next) {
      try {
        await next();
      } catch {
        // A failed request opens no menu.
      }
      next = this.#queued;
      this.#queued = null;
    }
    this.#running = false;
  }
}

export interface SpellingMenuRecord<Editor = unknown> {
  id: number;
  x: number;
  y: number;
  word: string;
  start: number;
  end: number;
  suggestions: string[];
  editor: Editor;
  originalValue: string;
  viaKeyboard: boolean;
}

/** A small observable holding at most one menu. */
export class MenuStore<Editor = unknown> {
  #menu: SpellingMenuRecord<Editor> | null = null;
  #listeners = new Set<() => void>();
  get = (): SpellingMenuRecord<Editor> | null => this.#menu;
  set(menu: SpellingMenuRecord<Editor> | null): void {
    this.#menu = menu;
    for (const listener of [...this.#listeners]) listener();
  }
  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  };
}

export interface SpellingRequest<Editor> {
  editor: Editor;
  word: string;
  start: number;
  end: number;
  value: string;
  language: string | null;
  maxLength: number | null;
  x: number;
  y: number;
  viaKeyboard: boolean;
}

export interface SpellingEnvironment<Editor> {
  ask(word: string, language: string | null): Promise<{ misspelled: boolean; suggestions: unknown[] }>;
  /** The field is still on the page, focused, qualifying, and holds `value`. */
  stillValid(editor: Editor, value: string, needFocus: boolean): boolean;
}

/**
 * The request side of the menu: generations make every answer that a close or a newer
 * request overtook disappear without a trace.
 */
export class SpellingController<Editor> {
  readonly store = new MenuStore<Editor>();
  generation = 0;
  waiting: Editor | null = null;
  readonly #runner = new LatestRunner();

  constructor(private readonly environment: SpellingEnvironment<Editor>) {}

  request(request: SpellingRequest<Editor>): void {
    const id = ++this.generation;
    this.waiting = request.editor;
    this.#runner.run(async () => {
      if (id !== this.generation || !this.environment.stillValid(request.editor, request.value, false)) return;
      const answer = await this.environment.ask(request.word, request.language);
      if (id !== this.generation) return;
      this.waiting = null;
      if (!answer.misspelled || !this.environment.stillValid(request.editor, request.value, true)) return;
      this.store.set({
        id,
        x: request.x,
        y: request.y,
        word: request.word,
        start: request.start,
        end: request.end,
        suggestions: usableSuggestions(request.word, answer.suggestions, request.value.length, request.maxLength),
        editor: request.editor,
        originalValue: request.value,
        viaKeyboard: request.viaKeyboard,
      });
    });
  }

  close(): void {
    this.generation += 1;
    this.#runner.clear();
    this.waiting = null;
    if (this.store.get()) this.store.set(null);
  }
}
