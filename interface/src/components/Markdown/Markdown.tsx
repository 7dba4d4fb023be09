// The page's one Markdown renderer. Agent text never reaches the page as markup: raw HTML
// shows as text, only web and mail links are live and open in the system's browser, images
// are never fetched, code blocks get "Copy code" and file paths become path chips.
import type { Definition, FootnoteDefinition, Nodes, Paragraph, PhrasingContent, Root, RootContent } from "mdast";
import { Fragment, memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactElement, type ReactNode } from "react";
import { invoke } from "../../bridge";
import { BlockSplitter, findPaths, liveLink, parseMarkdown, shortPath } from "./parse";
import { closedParagraph, lastCut } from "./pieces";
import { IntakeBudget } from "../../base/intakeBudget";
import type { StreamCut } from "../../base/streamedText";
import "./Markdown.css";

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/** A button that copies a text and says so for a moment. */
export function CopyButton({ text, label, done, className, icon }: { text: string; label: string; done: string; className?: string; icon?: boolean }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      className={className ?? "md-copy"}
      aria-label={copied ? done : label}
      title={label}
      onClick={(event) => {
        event.stopPropagation();
        void copyText(text).then((ok) => {
          if (!ok) return;
          setCopied(true);
          setTimeout(() => setCopied(false), 1500);
        });
      }}
    >
      {icon ? <span aria-hidden="true">{copied ? "✓" : "⧉"}</span> : copied ? done : label}
    </button>
  );
}

export function PathChip({ path }: { path: string }) {
  return (
    <span className="md-path" title={path}>
      <span className="md-path-text">{shortPath(path)}</span>
      <CopyButton text={path} label="Copy full path" done="Path copied" className="md-path-copy" icon />
    </span>
  );
}

/** Opens a live link through the shell; the page itself never navigates. */
export function openLink(url: string): void {
  const live = liveLink(url);
  if (live) invoke("plugin:opener|open_url", { url: live }).catch((error: unknown) => console.error(error));
}

interface Context {
  definitions: Map<string, Definition>;
  footnotes: Map<string, number>;
}

function textWithPaths(text: string, key: string | number): ReactNode {
  const pieces = findPaths(text);
  if (pieces.length === 1 && "text" in pieces[0]) return text;
  return pieces.map((piece, index) => ("path" in piece ? <PathChip key={`${key}-${index}`} path={piece.path} /> : piece.text));
}

function children(node: { children: RootContent[] }, context: Context): ReactNode[] {
  return node.children.map((child, index) => render(child, context, index));
}

function link(url: string, content: ReactNode, key: string | number, title?: string | null): ReactNode {
  const live = liveLink(url);
  if (!live) return <span key={key} className="md-dead-link">{content}</span>;
  return (
    <a
      key={key}
      href={live}
      title={title ?? live}
      rel="noreferrer noopener"
      onClick={(event) => {
        event.preventDefault();
        openLink(live);
      }}
    >
      {content}
    </a>
  );
}

function render(node: Nodes, context: Context, key: string | number): ReactNode {
  switch (node.type) {
    case "root":
      return children(node, context);
    case "paragraph":
      return <p key={key}>{children(node, context)}</p>;
    case "heading": {
      const Tag = `h${Math.min(6, node.depth + 2)}` as "h3";
      return <Tag key={key}>{children(node, context)}</Tag>;
    }
    case "thematicBreak":
      return <hr key={key} />;
    case "blockquote":
      return <blockquote key={key}>{children(node, context)}</blockquote>;
    case "list": {
      const items = children(node, context);
      return node.ordered ? (
        <ol key={key} start={node.start ?? undefined}>
          {items}
        </ol>
      ) : (
        <ul key={key}>{items}</ul>
      );
    }
    case "listItem":
      return (
        <li key={key} className={node.checked === null || node.checked === undefined ? undefined : "md-task"}>
          {node.checked === null || node.checked === undefined ? null : <input type="checkbox" checked={node.checked} disabled readOnly aria-label={node.checked ? "Done" : "Not done"} />}
          {node.spread ? children(node, context) : node.children.map((child, index) => (child.type === "paragraph" ? <span key={index}>{children(child, context)}</span> : render(child, context, index)))}
        </li>
      );
    case "code":
      return (
        <div key={key} className="md-code">
          <div className="md-code-bar">
            <span className="md-code-lang">{node.lang ?? ""}</span>
            <CopyButton text={node.value} label="Copy code" done="Copied" />
          </div>
          <pre>
            <code>{node.value}</code>
          </pre>
        </div>
      );
    case "html":
      return <span key={key} className="md-raw">{node.value}</span>;
    case "text":
      return <span key={key}>{textWithPaths(node.value, key)}</span>;
    case "emphasis":
      return <em key={key}>{children(node, context)}</em>;
    case "strong":
      return <strong key={key}>{children(node, context)}</strong>;
    case "delete":
      return <del key={key}>{children(node, context)}</del>;
    case "inlineCode": {
      const pieces = findPaths(node.value);
      if (pieces.length === 1 && "path" in pieces[0]) return <PathChip key={key} path={node.value} />;
      return <code key={key}>{node.value}</code>;
    }
    case "break":
      return <br key={key} />;
    case "link":
      return link(node.url, children(node, context), key, node.title);
    case "linkReference": {
      const definition = context.definitions.get(node.identifier);
      const content = children(node, context);
      return definition ? link(definition.url, content, key, definition.title) : <span key={key}>{content}</span>;
    }
    case "image":
    case "imageReference":
      // Pictures named by agent text are never fetched; their description stands in.
      return <span key={key} className="md-image-alt">{node.alt ? `[${node.alt}]` : "[image]"}</span>;
    case "definition":
      return null;
    case "table":
      return (
        <div key={key} className="md-table-wrap">
          <table>
            <thead>
              {node.children.slice(0, 1).map((row, r) => (
                <tr key={r}>
                  {row.children.map((cell, c) => (
                    <th key={c} style={{ textAlign: node.align?.[c] ?? undefined }}>
                      {children(cell, context)}
                    </th>
                  ))}
                </tr>
              ))}
            </thead>
            <tbody>
              {node.children.slice(1).map((row, r) => (
                <tr key={r}>
                  {row.children.map((cell, c) => (
                    <td key={c} style={{ textAlign: node.align?.[c] ?? undefined }}>
                      {children(cell, context)}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case "footnoteReference": {
      const number = context.footnotes.get(node.identifier);
      return <sup key={key} className="md-footnote-ref">{number ?? node.label ?? node.identifier}</sup>;
    }
    case "footnoteDefinition":
      return null;
    default:
      return "children" in node ? <span key={key}>{children(node as { children: RootContent[] }, context)}</span> : "value" in node ? <span key={key}>{String((node as { value: unknown }).value)}</span> : null;
  }
}

function collect(root: Root): { context: Context; notes: FootnoteDefinition[] } {
  const definitions = new Map<string, Definition>();
  const notes: FootnoteDefinition[] = [];
  const visit = (node: Nodes) => {
    if (node.type === "definition") definitions.set(node.identifier, node);
    if (node.type === "footnoteDefinition") notes.push(node);
    if ("children" in node) for (const child of node.children as Nodes[]) visit(child);
  };
  visit(root);
  return { context: { definitions, footnotes: new Map(notes.map((note, index) => [note.identifier, index + 1])) }, notes };
}

/**
 * Rendered blocks by text, the most recently used last: rows scrolled back into view skip the
 * parse and the tree walk (the elements are immutable and mount anew wherever they are used).
 */
const rendered = new Map<string, ReactNode>();
const RENDERED_LIMIT = 500;

function parseBlock(text: string): ReactNode {
  const tree = parseMarkdown(text);
  const { context, notes } = collect(tree);
  return (
    <>
      {render(tree, context, "root")}
      {notes.length > 0 ? (
        <ol className="md-footnotes">
          {notes.map((note) => (
            <li key={note.identifier}>{children(note, context)}</li>
          ))}
        </ol>
      ) : null}
    </>
  );
}

function remember(text: string, block: ReactNode): ReactNode {
  rendered.delete(text);
  if (rendered.size >= RENDERED_LIMIT) rendered.delete(rendered.keys().next().value!);
  rendered.set(text, block);
  return block;
}

function renderBlock(text: string): ReactNode {
  return remember(text, rendered.get(text) ?? parseBlock(text));
}

/**
 * Renders a text's blocks into the cache ahead of need, so that a row scrolled to later mounts
 * without parsing. Answers false when every block was cached already.
 */
export function prepareMarkdown(text: string): boolean {
  let parsed = false;
  for (const block of new BlockSplitter().split(text)) {
    if (rendered.has(block)) continue;
    renderBlock(block);
    parsed = true;
  }
  return parsed;
}

const Block = memo(function Block({ text }: { text: string }) {
  return useMemo(() => renderBlock(text), [text]);
});

/** A growing last block longer than this renders through its paragraph's pieces when it can. */
const LONG_BLOCK = 512;
/** A piece is cut off once the growing tail holds twice this much. */
const PIECE = 256;
/**
 * Pieces are sealed in groups of this many, each group a box of its own: a paragraph that
 * grows without end is laid out from its last group on, and groups out of view not at all.
 * (Until the paragraph ends, each group starts on a line of its own.)
 */
const GROUP = 16;

/**
 * A long block that starts with a paragraph, rendered as that paragraph's closed pieces
 * (each parsed once) and the tail after them, parsed on each change. Answers null when the
 * block cannot be shown that way; the caller then renders it whole.
 */
export class LongBlock {
  /** The sealed groups of pieces. */
  #groups: ReactNode[] = [];
  /** Every piece's paragraph, in order. */
  #paragraphs: Paragraph[] = [];
  /** The pieces' rendered content after the last group, each followed by the space that ended it. */
  #pieces: ReactNode[] = [];
  /** The text the pieces were cut from, up to the letter after the last piece's space. */
  #covered = "";
  /** Where the tail begins. */
  #end = 0;
  /** The tail's length at which cutting is tried again after a piece stayed open. */
  #retry = 0;

  render(text: string): ReactNode | null {
    if (!text.startsWith(this.#covered)) {
      this.#groups = [];
      this.#paragraphs = [];
      this.#pieces = [];
      this.#covered = "";
      this.#end = 0;
      this.#retry = 0;
    }
    const length = text.length - this.#end;
    if (length >= 2 * PIECE && length >= this.#retry) {
      const cut = lastCut(text, this.#end, text.length - 2);
      const source = cut < 0 ? "" : text.slice(this.#end, cut);
      const paragraph = source === "" ? null : closedParagraph(source, parseMarkdown(source));
      if (paragraph && cut >= 0) {
        this.#pieces.push(
          <Fragment key={this.#pieces.length}>
            {children(paragraph, { definitions: new Map(), footnotes: new Map() })}{" "}
          </Fragment>,
        );
        this.#paragraphs.push(paragraph);
        this.#end = cut + 1;
        this.#covered = text.slice(0, cut + 2);
        this.#retry = 0;
        if (this.#pieces.length === GROUP) {
          this.#groups.push(
            <span key={this.#groups.length} className="md-piece-group">
              {this.#pieces}
            </span>,
          );
          this.#pieces = [];
        }
      } else this.#retry = length + PIECE;
    }
    if (this.#pieces.length === 0 && this.#groups.length === 0) return null;
    const tree = parseMarkdown(text.slice(this.#end));
    const [head, ...rest] = tree.children;
    if (head?.type !== "paragraph") return null;
    const { context, notes } = collect(tree);
    if (notes.length > 0) return null;
    return (
      <>
        <p key={0}>
          {this.#groups.slice()}
          {this.#pieces.slice()}
          {children(head, context)}
        </p>
        {rest.map((node, index) => render(node, context, index + 1))}
      </>
    );
  }

  /**
   * The block once it stopped growing, drawn exactly as the whole text would be, from the pieces
   * already parsed and its tail: the pieces' paragraphs are joined into the one paragraph the
   * whole text parses to (each piece parses alone as it does within the whole), so a long answer
   * ends without a parse of all of it. Answers null when the text is not the one the pieces came
   * from or its tail cannot be joined so.
   */
  finish(text: string): ReactNode | null {
    if (this.#paragraphs.length === 0 || !text.startsWith(this.#covered)) return null;
    const tree = parseMarkdown(text.slice(this.#end));
    const [head, ...rest] = tree.children;
    if (head?.type !== "paragraph") return null;
    const { context, notes } = collect(tree);
    if (notes.length > 0 || context.definitions.size > 0) return null;
    const joined: PhrasingContent[] = [];
    // The parser gives adjacent text as one text: so does the join.
    const add = (node: PhrasingContent) => {
      const last = joined.at(-1);
      if (node.type === "text" && last?.type === "text") joined[joined.length - 1] = { type: "text", value: last.value + node.value };
      else joined.push(node);
    };
    for (const paragraph of this.#paragraphs) {
      paragraph.children.forEach(add);
      add({ type: "text", value: " " });
    }
    head.children.forEach(add);
    return (
      <>
        {render({ type: "paragraph", children: joined }, context, 0)}
        {rest.map((node, index) => render(node, context, index + 1))}
      </>
    );
  }
}

/**
 * The growing end of a streaming text: shown first as a whole; as it grows, through its
 * pieces; once it stops growing (`live` false), as the whole block, joined from its pieces
 * when it has them.
 */
const Long = memo(function Long({ text, live }: { text: string; live: boolean }) {
  const pieces = useRef<LongBlock | null>(null);
  return useMemo(() => {
    if (!live) {
      const finished = pieces.current?.finish(text);
      pieces.current = null;
      return finished === null || finished === undefined ? renderBlock(text) : remember(text, finished);
    }
    if (pieces.current === null) {
      pieces.current = new LongBlock();
      return renderBlock(text);
    }
    // A growing text's passing states are not kept.
    return pieces.current.render(text) ?? parseBlock(text);
  }, [text, live]);
});

/** Blocks render in runs of this many: a run wholly before a growing text's last blocks is kept as it was drawn. */
const RUN = 32;

/**
 * A run of blocks in its own element, so that while the text streams a run out of view is
 * skipped by layout. `live`: the run ends the text and the text still grows; its last block,
 * the only one still changing, is then re-parsed from its last piece on, not whole, and once
 * the text stops growing it is joined from those pieces (`ends`: the run ends the text). Every
 * other block is parsed once and drawn as a whole text would draw it.
 */
const Run = memo(function Run({ blocks, whole, live, ends }: { blocks: readonly string[]; whole: boolean; live: boolean; ends: boolean }) {
  const last = blocks.length - 1;
  return (
    <div className="md-run">
      {blocks.map((block, index) => (ends && index === last && !whole && block.length > LONG_BLOCK ? <Long key={index} text={block} live={live} /> : <Block key={index} text={block} />))}
    </div>
  );
});

/** The page's clock, which times what taking in new blocks cost. */
const pageClock = (): number => (typeof performance !== "undefined" ? performance.now() : Date.now());

/**
 * The runs of a text's blocks as the text changes. While it grows, every full run the
 * splitter took over unchanged is the element given before, so the page passes over it
 * without looking at its blocks again: an update costs the growing end, not the whole.
 *
 * A growing text takes in at one update only as much new block text as its intake budget
 * allows: a flood of text (a model writing faster than the page can parse and lay it out) is
 * then shown a frame's worth at a time and catches up frame by frame, instead of each frame
 * drawing all that came meanwhile. The view times each take from the update to its layout
 * (`taken`), and the budget sizes the next take by it.
 */
export class BlockRuns {
  readonly #splitter = new BlockSplitter();
  readonly #budget: IntakeBudget;
  readonly #clock: () => number;
  /** The block text the last update took in that its view has not yet timed, and when it took it. */
  #took = 0;
  #tookAt = 0;
  /** The elements of the leading full runs, whose blocks the next split of a growing text takes over. */
  #settled: ReactElement[] = [];
  /** How many blocks the last update showed, when it was one of a growing text's. */
  #shown = 0;
  /** Whether the last update left blocks out, to be shown by the next ones. */
  #behind = false;
  /** The last text (null when it came as a stream's cut), its stream and length, and its blocks. */
  #text: string | null = "";
  #stream: StreamCut["stream"] | null = null;
  #length = 0;
  #all: string[] = [];

  constructor(budget: IntakeBudget = new IntakeBudget(), clock: () => number = pageClock) {
    this.#budget = budget;
    this.#clock = clock;
  }

  get behind(): boolean {
    return this.#behind;
  }

  /** Whether the last update took in new block text that is not timed yet. */
  get taking(): boolean {
    return this.#took > 0;
  }

  /** The view drew and laid out what the last update took in: its cost sizes the next take. */
  taken(): void {
    if (this.#took === 0) return;
    this.#budget.record(this.#took, this.#clock() - this.#tookAt);
    this.#took = 0;
  }

  /**
   * `live`: the text is still growing (a streaming answer); a finished text is drawn as it is when
   * rendered whole. A growing text, and a text that stopped growing while blocks were still left
   * out, shows at most its intake budget of block text more than the update before (at least one
   * block): `behind` then tells that more is to come.
   */
  runs(text: string | StreamCut, live = false): ReactElement[] {
    const began = this.#clock();
    // The same text again (a frame catching up, or the end of a stream): its blocks are the last ones.
    let same: boolean;
    let all: string[];
    if (typeof text === "string") {
      // A text given whole after a stream (the answer ended) is compared with the stream once.
      same = this.#text !== null ? text === this.#text : this.#stream !== null && text.length === this.#length && text === this.#stream.slice(0, this.#length);
      all = same ? this.#all : this.#splitter.split(text);
      this.#text = text;
      this.#stream = null;
    } else {
      // A stream's cut: only what was added since the last cut of the same stream is read.
      const grows = text.stream === this.#stream && text.length >= this.#length;
      same = grows && text.length === this.#length;
      all = same ? this.#all : grows ? this.#splitter.extend(text.stream.slice(this.#length, text.length)) : this.#splitter.split(text.stream.slice(0, text.length));
      this.#text = null;
      this.#stream = text.stream;
    }
    const kept = same ? all.length : this.#splitter.kept;
    this.#length = text.length;
    this.#all = all;
    const settled = this.#settled;
    settled.length = Math.min(settled.length, Math.floor(kept / RUN));
    const taken = kept > 0 ? Math.min(this.#shown, all.length) : 0;
    let limit = all.length;
    let added = 0;
    if (live || (this.#behind && taken > 0)) {
      limit = taken;
      const budget = this.#budget.size;
      for (; limit < all.length && (added < budget || limit === taken); limit += 1) added += all[limit].length;
    }
    this.#took = added;
    this.#tookAt = began;
    this.#behind = limit < all.length;
    this.#shown = live || this.#behind ? limit : 0;
    const blocks = this.#behind ? all.slice(0, limit) : all;
    // While blocks are left out, every block shown is complete: none is the growing end.
    const growing = live && !this.#behind;
    // Definitions and footnotes reach across the text, which then is one block: it is never cut in pieces.
    const whole = all.length === 1 && (all[0].includes("]:") || all[0].includes("[^"));
    const runs = settled.slice();
    for (let first = settled.length * RUN; first < blocks.length; first += RUN) {
      const ends = first + RUN >= blocks.length && !this.#behind;
      const run = <Run key={first} blocks={blocks.slice(first, first + RUN)} whole={whole} live={growing && ends} ends={ends} />;
      // A growing text's next split takes over every block before its last two.
      if (first + RUN <= Math.min(blocks.length, all.length - 2)) settled.push(run);
      runs.push(run);
    }
    return runs;
  }
}

/**
 * Renders agent or user text as Markdown; a long text renders block by block. `streaming`:
 * the text is an answer still arriving. Its runs out of view are then left unlaid, and its
 * last block is re-parsed only from its last piece; once it ends, it is drawn exactly as the
 * same text given whole.
 */
export const Markdown = memo(function Markdown({ text, className, streaming = false }: { text: string | StreamCut; className?: string; streaming?: boolean }) {
  const runs = useRef<BlockRuns | null>(null);
  runs.current ??= new BlockRuns();
  const body = useRef<HTMLDivElement | null>(null);
  // Blocks left out by an update come in at the next frames, text or no new text.
  const [frame, setFrame] = useState(0);
  const shown = useMemo(() => runs.current!.runs(text, streaming), [text, streaming, frame]);
  const behind = runs.current.behind;
  useLayoutEffect(() => {
    if (!runs.current!.taking) return;
    // What was taken in is laid out now, as it would be before the frame is drawn anyway, so
    // that its cost is timed with it.
    void body.current?.offsetHeight;
    runs.current!.taken();
  }, [shown]);
  useEffect(() => {
    if (!behind) return;
    const next = requestAnimationFrame(() => setFrame((count) => count + 1));
    return () => cancelAnimationFrame(next);
  }, [behind, shown]);
  const classes = ["md", className, streaming ? "md-streaming" : null].filter(Boolean).join(" ");
  return (
    <div ref={body} className={classes}>
      {shown}
    </div>
  );
});
