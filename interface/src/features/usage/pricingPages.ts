// The providers' pricing pages in their Markdown form, read into rates: the tables under
// given headings, their cells cleaned up, and per provider the rows that price a model.

export interface ListedRate {
  input: number;
  output: number;
  cacheRead?: number;
  cacheWrite?: number;
  cacheWrite1h?: number;
  name?: string;
  serviceTier?: string;
  status?: "retired" | "limited";
  vendor?: string;
  longContext?: ListedRate;
  longContextThresholdTokens?: number;
}

export interface ParsedPage {
  /** What prices threads: model key → rate. */
  rates: Map<string, ListedRate>;
  /** Everything the settings window lists. */
  listing: Map<string, ListedRate>;
  skipped: number;
}

export class PricingParseError extends Error {}
const fail = (message: string): never => {
  throw new PricingParseError(message);
};

const SEPARATOR = /^:?-{3,}:?$/;
const normaliseHeader = (cell: string) => cell.replace(/\s+/g, " ").trim().toLowerCase();

function splitRow(line: string): string[] {
  const trimmed = line.trim();
  const body = trimmed.slice(trimmed.startsWith("|") ? 1 : 0, trimmed.length > 1 && trimmed.endsWith("|") ? -1 : undefined);
  if (!body.includes("\\")) return body.split("|").map((cell) => cell.trim());
  const cells: string[] = [];
  let current = "";
  for (let i = 0; i < body.length; i += 1) {
    if (body[i] === "\\" && body[i + 1] === "|") {
      current += "|";
      i += 1;
    } else if (body[i] === "|") {
      cells.push(current.trim());
      current = "";
    } else current += body[i];
  }
  cells.push(current.trim());
  return cells;
}

/**
 * A page's lines (split at "\n" or "\r\n") with the first character each holds after its
 * leading white space, so that a line can be looked for without trimming every line.
 */
export class PageLines {
  readonly lines: string[];
  readonly #firsts: Uint16Array;

  constructor(text: string) {
    this.lines = text.split("\n");
    this.#firsts = new Uint16Array(this.lines.length);
    const last = this.lines.length - 1;
    for (let i = 0; i <= last; i += 1) {
      let line = this.lines[i];
      if (i < last && line.endsWith("\r")) this.lines[i] = line = line.slice(0, -1);
      let at = 0;
      while (at < line.length && isSpace(line.charCodeAt(at))) at += 1;
      this.#firsts[i] = at < line.length ? line.charCodeAt(at) : 0;
    }
  }

  get length(): number {
    return this.lines.length;
  }

  /**
   * The lines from `from` to before `to` that pass `test`, in order; only lines whose first
   * character (after white space) is the needle's, or "#" where `heading` allows it, are tested.
   */
  find(needle: string, test: (line: string) => boolean, from = 0, to = this.lines.length, options: { first?: boolean; heading?: boolean } = {}): number[] {
    const found: number[] = [];
    const wanted = needle.charCodeAt(0);
    const hash = options.heading ? 35 : wanted;
    for (let i = from; i < to; i += 1) {
      const first = this.#firsts[i];
      if ((first !== wanted && first !== hash) || !test(this.lines[i])) continue;
      found.push(i);
      if (options.first) break;
    }
    return found;
  }
}

/** White space as `trim` removes it. */
function isSpace(code: number): boolean {
  if (code < 128) return code === 32 || (code >= 9 && code <= 13);
  return /\s/.test(String.fromCharCode(code));
}

/** The table under the heading line: its header and rows; null when optional and missing. */
export function tableUnder(page: PageLines, heading: string, required: boolean, from = 0, to = page.length): { header: string[]; rows: string[][] } | null {
  const lines = page.lines;
  const at = page.find(heading, (line) => line.trim() === heading, from, to);
  if (at.length === 0) return required ? fail(`“${heading}” not found`) : null;
  if (at.length > 1) fail(`“${heading}” appears more than once`);
  let start = at[0] + 1;
  while (start < to && !lines[start].trim().startsWith("|")) {
    if (/^#{1,6}\s/.test(lines[start].trim())) fail(`No table under “${heading}”`);
    start += 1;
  }
  const block: string[] = [];
  for (let i = start; i < to && lines[i].trim().startsWith("|"); i += 1) block.push(lines[i]);
  if (block.length < 2) fail(`No table under “${heading}”`);
  const header = splitRow(block[0]).map(normaliseHeader);
  const separator = splitRow(block[1]);
  if (separator.length !== header.length || !separator.every((cell) => SEPARATOR.test(cell))) fail(`No table under “${heading}”`);
  const rows = block.slice(2).map(splitRow);
  if (rows.length === 0) fail(`Empty table under “${heading}”`);
  if (rows.length > 400) fail(`Too many rows under “${heading}”`);
  for (const row of rows) if (row.length !== header.length) fail(`A row under “${heading}” has ${row.length} cells, expected ${header.length}`);
  return { header, rows };
}

/** A cell as text: no superscripts, links as their text, no emphasis marks, single spaces. */
export function cleanCell(cell: string): string {
  if (!MARKUP.test(cell)) return cell.trim();
  return cell
    .replace(/<sup>.*?<\/sup>/gi, "")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/[*_`]/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

// What cleaning would change: markup, or whitespace other than single spaces.
const MARKUP = /[<[*_`]|\s\s|[^\S ]/;
const RATE = /^\$(\d{1,5}(\.\d{1,6})?)(\s*\/\s*MTok)?$/i;

/** A rate cell: undefined when absent, the dollars when readable, else the parse fails. */
export function rateCell(cell: string, field: string, model: string): number | undefined {
  if (cell === "-" || cell === "") return undefined;
  // A cell that reads as a rate already reads the same once cleaned: cleaning only drops
  // markup, which a rate has none of, and closes up white space the pattern allows anyway.
  let match = RATE.exec(cell);
  if (!match) {
    const text = cleanCell(cell);
    if (text === "" || text === "-" || text === "–" || text === "—") return undefined;
    match = RATE.exec(text);
  }
  const value = match ? Number(match[1]) : NaN;
  if (!(value > 0 && value <= 10_000)) return fail(`Unreadable ${field} rate for ${model}`);
  return value;
}

function checkedRate(model: string, input: number | undefined, output: number | undefined, extra: Omit<ListedRate, "input" | "output">): ListedRate | null {
  if (input === undefined || output === undefined) return null;
  if ((extra.cacheRead !== undefined && extra.cacheRead > input) || (extra.cacheWrite !== undefined && extra.cacheWrite < input)
    || (extra.cacheWrite1h !== undefined && extra.cacheWrite1h < (extra.cacheWrite ?? input))) fail(`Unexpected cache rates for ${model}`);
  const rate: ListedRate = { input, output };
  for (const key in extra) {
    const value = extra[key as keyof typeof extra];
    if (value !== undefined) (rate as unknown as Record<string, unknown>)[key] = value;
  }
  return rate;
}

const sameRates = (a: ListedRate, b: ListedRate) => a.input === b.input && a.output === b.output && a.cacheRead === b.cacheRead && a.cacheWrite === b.cacheWrite && a.cacheWrite1h === b.cacheWrite1h;

function put(map: Map<string, ListedRate>, key: string, rate: ListedRate): void {
  const had = map.get(key);
  if (had && !sameRates(had, rate)) fail(`Conflicting rates for ${key}`);
  if (!had) map.set(key, rate);
}

function expectColumns(header: readonly string[], wanted: readonly (string | RegExp)[], message: string): void {
  if (header.length !== wanted.length || !wanted.every((want, i) => (typeof want === "string" ? header[i] === want : want.test(header[i])))) fail(message);
}

const OPENAI_COLUMNS = ["model", "short context input", "short context cached input", "short context cache writes", "short context output", "long context input", "long context cached input", "long context cache writes", "long context output"];
/** A model cell without its "(<n>K context length)" note. */
const withoutContextLength = (name: string) => (name.endsWith(")") ? name.replace(/\s*\(\d+K context length\)$/i, "") : name);
const OPENAI_MODEL = /^[a-z0-9][a-z0-9.-]{0,79}$/;

/** OpenAI's API pricing page: standard rates, and the fast, flex and batch tiers when listed. */
export function parseOpenAiPage(text: string): ParsedPage {
  const lines = new PageLines(text);
  const rates = new Map<string, ListedRate>();
  const listing = new Map<string, ListedRate>();
  let skipped = 0;
  const threshold = thresholdIn(text);
  const longThreshold = threshold && threshold[1] === threshold[2] ? Math.min(2_000_000, Number(threshold[1]) * 1000) : undefined;
  const read = (heading: string, tier: string | null, required: boolean) => {
    const table = tableUnder(lines, heading, required);
    if (!table) return;
    expectColumns(table.header, OPENAI_COLUMNS, tier ? `OpenAI's ${tier} pricing columns changed` : "OpenAI's standard pricing columns changed");
    for (const row of table.rows) {
      const model = withoutContextLength(cleanCell(row[0]));
      if (!OPENAI_MODEL.test(model)) {
        skipped += 1;
        continue;
      }
      const rate = checkedRate(model, rateCell(row[1], "input", model), rateCell(row[4], "output", model), { cacheRead: rateCell(row[2], "cached input", model), cacheWrite: rateCell(row[3], "cache write", model) });
      if (!rate) {
        skipped += 1;
        continue;
      }
      const longCells = [rateCell(row[5], "long input", model), rateCell(row[6], "long cached input", model), rateCell(row[7], "long cache write", model), rateCell(row[8], "long output", model)];
      const key = tier ? `${model}@${tier}` : model;
      const stored: ListedRate = tier ? { ...rate, serviceTier: tier } : rate;
      put(rates, key, stored);
      const listed: ListedRate = { ...stored };
      if (longCells.some((value) => value !== undefined)) {
        if (longCells[0] === undefined || longCells[3] === undefined) fail(`Incomplete long-context rates for ${model}`);
        listed.longContext = checkedRate(model, longCells[0], longCells[3], { cacheRead: longCells[1], cacheWrite: longCells[2] })!;
        if (longThreshold) listed.longContextThresholdTokens = longThreshold;
      }
      listing.set(key, listed);
    }
  };
  read("### Standard pricing data", null, true);
  for (const tier of ["fast", "flex", "batch"]) read(`### ${tier[0].toUpperCase()}${tier.slice(1)} pricing data`, tier, false);
  if (rates.size === 0) fail("No priced models found");
  skipped += readOpenAiSections(lines, listing);
  return { rates, listing, skipped };
}

const THRESHOLD = /Short context: ≤(\d+)K input tokens\. Long context: >(\d+)K input tokens\./y;

/** The first context-threshold sentence of the page, looked for where its opening words are. */
function thresholdIn(text: string): RegExpExecArray | null {
  for (let at = text.indexOf("Short context: ≤"); at >= 0; at = text.indexOf("Short context: ≤", at + 1)) {
    THRESHOLD.lastIndex = at;
    const found = THRESHOLD.exec(text);
    if (found) return found;
  }
  return null;
}

const TIER_LABELS = ["Standard", "Batch", "Fast", "Flex", "Ultrafast"];
const GROUPED_TABLE = "### Grouped Pricing Table data";
const OPENAI_SECTIONS = [
  { name: "Cyber models", until: "Life sciences models", columns: OPENAI_COLUMNS, cells: (row: string[]) => ({ model: row[0], input: row[1], cached: row[2], write: row[3], output: row[4] }) },
  { name: "Life sciences models", until: "Multimodal models", columns: ["model", "input", "cached input", "output"], cells: (row: string[]) => ({ model: row[0], input: row[1], cached: row[2], output: row[3] }) },
  { name: "Specialized models", until: "Fast", columns: ["category", "model", "input", "cached input", "output"], cells: (row: string[]) => ({ category: row[0], model: row[1], input: row[2], cached: row[3], output: row[4] }) },
] as const;
const sectionLine = (line: string) => line.trim().replace(/^#{1,6}\s+/, "");

/**
 * The sections of further models the listing shows (cyber, life sciences, specialized), each
 * read when present: its units, its tier label and its grouped table checked. Answers the rows skipped.
 */
function readOpenAiSections(page: PageLines, listing: Map<string, ListedRate>): number {
  const lines = page.lines;
  let skipped = 0;
  for (const section of OPENAI_SECTIONS) {
    const starts = page.find(section.name, (line) => sectionLine(line) === section.name, 0, lines.length, { heading: true });
    if (starts.length === 0) continue;
    if (starts.length > 1) fail(`OpenAI's ${section.name} section appears more than once`);
    const start = starts[0] + 1;
    const end = page.find(section.until, (line) => sectionLine(line) === section.until, start, lines.length, { first: true, heading: true })[0] ?? lines.length;
    if (page.find("Prices per 1M tokens.", (line) => line.trim() === "Prices per 1M tokens.", start, end, { first: true }).length === 0) fail(`OpenAI's ${section.name} units changed`);
    const tableAt = page.find(GROUPED_TABLE, (line) => line.trim() === GROUPED_TABLE, start, end, { first: true })[0] ?? -1;
    const before = lines.slice(start, tableAt < 0 ? end : tableAt).map((line) => sectionLine(line)).filter((line) => TIER_LABELS.includes(line));
    const standards = before.filter((label) => label === "Standard").length;
    if (before.some((label) => label !== "Standard") || standards === 0 || (section.name === "Specialized models" && standards !== 1)) fail(`OpenAI's ${section.name} Standard label changed`);
    const table = tableUnder(page, GROUPED_TABLE, true, start, end)!;
    expectColumns(table.header, section.columns, `OpenAI's ${section.name} pricing columns changed`);
    for (const row of table.rows) {
      const cells: { category?: string; model: string; input: string; cached: string; write?: string; output: string } = section.cells(row);
      const category = cells.category === undefined ? "" : cleanCell(cells.category).toLowerCase();
      const model = withoutContextLength(cleanCell(cells.model));
      if (category === "embedding" || category === "moderation" || !OPENAI_MODEL.test(model)) {
        skipped += 1;
        continue;
      }
      const rate = checkedRate(model, rateCell(cells.input, "input", model), rateCell(cells.output, "output", model), {
        cacheRead: rateCell(cells.cached, "cached input", model), cacheWrite: cells.write === undefined ? undefined : rateCell(cells.write, "cache write", model),
      });
      if (!rate) {
        skipped += 1;
        continue;
      }
      put(listing, model, rate);
    }
  }
  return skipped;
}

const ANTHROPIC_HEADING = "The following table shows pricing for all Claude models:";
const ANTHROPIC_COLUMNS = ["model", /^base input( tokens)?$/, /^5m cache writes?$/, /^1h cache writes?$/, /^cache hits \/ reads?( (and|&) refreshes)?$|^cache hits & refreshes$/, /^output( tokens)?$/];
const OLDER_CLAUDE: Record<string, string> = {
  "Claude Haiku 3.5": "claude-3-5-haiku", "Claude Haiku 3": "claude-3-haiku", "Claude Sonnet 3.7": "claude-3-7-sonnet",
  "Claude Sonnet 3.5": "claude-3-5-sonnet", "Claude Sonnet 3": "claude-3-sonnet", "Claude Opus 3": "claude-3-opus",
};

/** Anthropic's pricing page: one rate per Claude model, with long-context tiers in the listing. */
export function parseAnthropicPage(text: string): ParsedPage {
  const lines = new PageLines(text);
  const table = tableUnder(lines, ANTHROPIC_HEADING, true)!;
  expectColumns(table.header, ANTHROPIC_COLUMNS, "Claude's model pricing columns changed");
  const rates = new Map<string, ListedRate>();
  const listing = new Map<string, ListedRate>();
  const tiers = new Map<string, { short?: ListedRate; long?: ListedRate; threshold: number }>();
  let skipped = 0;
  for (const row of table.rows) {
    let name = cleanCell(row[0]);
    let tier: "short" | "long" | null = null;
    let threshold = 0;
    const context = / \(for prompts (up to|over) ([\d,]+) tokens\)$/i.exec(name);
    if (context) {
      tier = context[1].toLowerCase() === "up to" ? "short" : "long";
      threshold = Number(context[2].replace(/,/g, ""));
      name = name.slice(0, context.index);
    }
    let status: "retired" | "limited" | undefined;
    const note = / \(([^)]*)\)$/.exec(name);
    if (note) {
      const word = note[1].trim().toLowerCase();
      if (word.startsWith("retired")) status = "retired";
      else if (word.startsWith("limited")) status = "limited";
      else {
        skipped += 1;
        continue;
      }
      name = name.slice(0, note.index);
    }
    const older = OLDER_CLAUDE[name];
    const family = /^Claude ([A-Za-z]+) (\d+)(?:\.(\d+))?$/.exec(name);
    if (!older && (!family || Number(family[2]) < 4)) {
      skipped += 1;
      continue;
    }
    const id = older ?? `claude-${family![1].toLowerCase()}-${family![2]}${family![3] !== undefined ? `-${family![3]}` : ""}`;
    const rate = checkedRate(id, rateCell(row[1], "input", id), rateCell(row[5], "output", id), {
      cacheWrite: rateCell(row[2], "cache write", id), cacheWrite1h: rateCell(row[3], "one-hour cache write", id), cacheRead: rateCell(row[4], "cache read", id), name, status,
    });
    if (!rate) {
      skipped += 1;
      continue;
    }
    if (tier) {
      if (threshold > 2_000_000) fail(`Unexpected context threshold for ${id}`);
      const entry = tiers.get(id) ?? { threshold };
      if (entry.threshold !== threshold) fail(`Conflicting context thresholds for ${id}`);
      entry[tier] = rate;
      tiers.set(id, entry);
      continue;
    }
    put(listing, id, rate);
    if (!older) put(rates, id, rate);
  }
  for (const [id, entry] of tiers) {
    if (!entry.short || !entry.long) fail(`Incomplete context tiers for ${id}`);
    listing.set(id, { ...entry.short!, longContext: entry.long, longContextThresholdTokens: entry.threshold });
    rates.delete(id);
  }
  if (listing.size === 0) fail("No priced models found");
  return { rates, listing, skipped };
}

const CURSOR_COLUMNS = ["model", "provider", "input", "cache write", "cache read", "output", "notes"];
export const cursorName = (name: string) => name.toLowerCase().replace(/[()]/g, " ").replace(/\s+/g, " ").trim();

/** Cursor's pricing page: rates by the model's display name. */
export function parseCursorPage(text: string): ParsedPage {
  const lines = new PageLines(text);
  const rates = new Map<string, ListedRate>();
  let skipped = 0;
  for (const [heading, required] of [["### Model pricing", true], ["## Cursor Models", false]] as const) {
    const table = tableUnder(lines, heading, required);
    if (!table) continue;
    expectColumns(table.header, CURSOR_COLUMNS, "Cursor's model pricing columns changed");
    for (const row of table.rows) {
      const display = cleanCell(row[0]);
      const key = cursorName(display);
      if (key === "auto" || key === "" || key.length > 120) {
        skipped += 1;
        continue;
      }
      const rate = checkedRate(key, rateCell(row[2], "input", key), rateCell(row[5], "output", key), {
        cacheWrite: rateCell(row[3], "cache write", key), cacheRead: rateCell(row[4], "cache read", key), name: display, vendor: cleanCell(row[1]).slice(0, 60),
      });
      if (!rate) skipped += 1;
      else put(rates, key, rate);
    }
  }
  if (rates.size === 0) fail("No priced models found");
  return { rates, listing: new Map(rates), skipped };
}
