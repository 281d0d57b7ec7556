import type { Token } from 'markdown-it';
import { beforeBreaks, closingIndex, inlineTree, parseTokens, topBlock, type Block, type OpenEnd, type ParseEnv } from './markdown';

/**
 * One top-level block of a message text as drawn, or a part of one (see `continues`). `src` is
 * the text it stands for, from its first line up to the next piece's: the pieces' sources put
 * together are the text as appended (line endings made "\n").
 */
export interface Piece {
  readonly block: Block;
  readonly src: string;
  /** A paragraph or list cut at a line or an item: the next piece goes on with it. */
  readonly continues?: boolean;
}

/** Pieces drawn together in one block of the view; `first` is the index of the first piece. */
export interface Run {
  readonly first: number;
  readonly pieces: readonly Piece[];
}

/** A streamed paragraph longer than this is cut at a line after which nothing is left open. */
export const PIECE_CHARS = 2048;
/** A paragraph longer than this is cut at a line even if some emphasis, code or link is open there. */
export const FORCE_CUT_CHARS = 16384;
/** A streamed list longer than this is cut before its last item. */
export const LIST_CUT_CHARS = 8192;
/** A run holds pieces up to about this many characters, and at most RUN_PIECES pieces. */
export const RUN_CHARS = 16384;
export const RUN_PIECES = 64;

/**
 * An unfinished last line made only of these characters (list and quote marks, a rule, a
 * fence, a table's delimiter row, a heading's hashes, a number) is drawn as written until it
 * ends or more follows: read now it would flash as something it is not ("-" under a line
 * makes that line a heading).
 */
const MARKS_ONLY = /^[ \t>*+\-=_`~|:#.)(![\]\\\d]*$/;
/** A fence's opening line (its info string follows the marks). */
const OPENING_FENCE = /^ {0,3}(`{3,}|~{3,})([^\n]*)\n/;
const CLOSING_FENCE = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;

/** The end of the text is drawn as written while it may still become this: an open fence, or a table. */
type Raw = { kind: 'fence'; marks: string; scanned: number } | { kind: 'table'; scanned: number };

/**
 * Reads a text that grows at its end (a streamed answer) as Markdown, taking each appended text
 * once. The text is cut into top-level blocks; a block is final ("settled") once the text after
 * it has begun another block whose kind no later text can change, and it is read and drawn once.
 * Only the blocks after the last final one (usually one) are read again as text arrives. A long
 * paragraph or list at the end is cut at a line or an item so that what is read again stays small.
 *
 * What is still open at the end is drawn as written until it closes: a fenced block (only its new
 * lines are looked at, for the closing fence), a table (until a line ends it, or the text ends),
 * and an unfinished line of marks only. `runs(ended)` with `ended` true draws the text as complete.
 *
 * Link reference definitions apply to the blocks read together with them (in practice, the
 * blocks near them), not across the whole text.
 */
export class MarkdownStream {
  private pieces: Piece[] = [];
  private settled = 0; // leading pieces that no appended text can change
  private tail = ''; // the text after the settled pieces
  private heldCr = false; // a "\r" ending the last append: a "\n" may follow in the next one
  private raw: Raw | null = null;
  private noCutBelow = 0; // the last paragraph was found uncuttable at this size
  private changedFrom = Infinity; // lowest piece index changed since `runs` was last built
  private built: Run[] = [];
  private closed: boolean[] = []; // whether each built run is full (later pieces start a new one)
  private drawnEnded: boolean | null = null;

  append(more: string): void {
    let text = this.heldCr ? '\r' + more : more;
    this.heldCr = text.endsWith('\r');
    if (this.heldCr) text = text.slice(0, -1);
    if (text === '') return;
    this.tail += text.replace(/\r\n?/g, '\n');
    this.drawnEnded = null;
  }

  /** How many pieces, from the first, no appended text can change. */
  get finalCount(): number {
    return this.settled;
  }

  /**
   * The pieces in runs of about RUN_CHARS characters. A run keeps its identity for as long as
   * none of its pieces changes, so a view can skip every run it already drew. `ended`: the text
   * is complete for now (nothing is streaming into it), so what it ends with is drawn as it reads.
   */
  runs(ended = false): Run[] {
    if (this.drawnEnded !== ended) {
      this.update(ended);
      this.drawnEnded = ended;
    }
    if (this.changedFrom === Infinity) return this.built;
    let keep = 0;
    while (keep < this.built.length && this.closed[keep]) {
      const run = this.built[keep];
      if (run.first + run.pieces.length > this.changedFrom) break;
      keep++;
    }
    const runs = this.built.slice(0, keep);
    const closed = this.closed.slice(0, keep);
    let at = keep > 0 ? runs[keep - 1].first + runs[keep - 1].pieces.length : 0;
    while (at < this.pieces.length) {
      let chars = 0;
      let end = at;
      while (end < this.pieces.length && chars < RUN_CHARS && end - at < RUN_PIECES) chars += this.pieces[end++].src.length;
      // A run rebuilt with the same pieces is the same run.
      const old = this.built[runs.length];
      const same = old && old.first === at && old.pieces.length === end - at && old.pieces.every((p, i) => p === this.pieces[at + i]);
      runs.push(same ? old : { first: at, pieces: this.pieces.slice(at, end) });
      // Only settled pieces close a run: the others may still grow or be replaced.
      closed.push(end <= this.settled && (chars >= RUN_CHARS || end - at >= RUN_PIECES));
      at = end;
    }
    this.built = runs;
    this.closed = closed;
    this.changedFrom = Infinity;
    return runs;
  }

  /** Reads the tail again: settles what became final, and draws the rest. */
  private update(ended: boolean) {
    const settled: Piece[] = [];
    let open: Piece[] = [];
    for (;;) {
      if (this.raw && this.rawGoesOn()) {
        // Complete for now: a table is drawn as one, and a fence is read if its last line closes it.
        open = ended && this.rawEnds() ? this.readTail(true, settled, false).open : this.rawPieces();
        break;
      }
      this.raw = null;
      const fence = this.settleFence();
      if (fence) {
        settled.push(fence);
        continue;
      }
      if (this.raw) continue;
      const read = this.readTail(ended, settled, true);
      if (read.again) continue;
      open = read.open;
      break;
    }
    this.replaceFrom(settled, open);
  }

  /** Puts `settled` after the settled pieces and `open` after them, keeping unchanged pieces. */
  private replaceFrom(settled: Piece[], open: Piece[]) {
    const old = this.pieces.slice(this.settled);
    const next = [...settled, ...open];
    let first = -1;
    next.forEach((p, i) => {
      const o = old[i];
      if (o && o.src === p.src && o.block.t === p.block.t && o.continues === p.continues) next[i] = o;
      else if (first < 0) first = i;
    });
    if (first < 0 && next.length !== old.length) first = Math.min(next.length, old.length);
    if (first >= 0) this.changedFrom = Math.min(this.changedFrom, this.settled + first);
    this.pieces.length = this.settled;
    this.pieces.push(...next);
    this.settled += settled.length;
  }

  private take(length: number): string {
    const taken = this.tail.slice(0, length);
    this.tail = this.tail.slice(length);
    this.noCutBelow = 0;
    return taken;
  }

  /**
   * A fenced block at the start of the tail: when its closing fence has come, the block is
   * settled and returned; while it is open, the tail is drawn as written (raw mode).
   */
  private settleFence(): Piece | null {
    const m = OPENING_FENCE.exec(this.tail);
    if (!m || (m[1][0] === '`' && m[2].includes('`'))) return null;
    const close = this.closingFence(m[1], m[0].length);
    if (close.end < 0) {
      this.raw = { kind: 'fence', marks: m[1], scanned: close.scanned };
      return null;
    }
    const src = this.take(close.end);
    const tokens = parseTokens(src);
    const lines = src.split('\n');
    return { block: topBlock(tokens, 0, (n) => lines[n] ?? ''), src };
  }

  /**
   * Looks for the line that closes a fence opened with `marks`, among the complete lines of the
   * tail from `from`. `end`: where that line ends (after its "\n"), or -1; `scanned`: where the
   * lines looked at end.
   */
  private closingFence(marks: string, from: number): { end: number; scanned: number } {
    let at = from;
    for (let nl = this.tail.indexOf('\n', at); nl >= 0; at = nl + 1, nl = this.tail.indexOf('\n', at)) {
      const m = CLOSING_FENCE.exec(this.tail.slice(at, nl));
      if (m && m[1][0] === marks[0] && m[1].length >= marks.length) return { end: nl + 1, scanned: nl + 1 };
    }
    return { end: -1, scanned: at };
  }

  /** Whether the raw end goes on: no line that may end it has come since it was last looked at. */
  private rawGoesOn(): boolean {
    const raw = this.raw!;
    if (raw.kind === 'fence') {
      const close = this.closingFence(raw.marks, raw.scanned);
      raw.scanned = close.scanned;
      return close.end < 0;
    }
    // A table goes on until a blank line or a line without a cell separator (which may start another block).
    let at = raw.scanned;
    for (let nl = this.tail.indexOf('\n', at); nl >= 0; at = nl + 1, nl = this.tail.indexOf('\n', at)) {
      const line = this.tail.slice(at, nl);
      if (line.trim() === '' || !line.includes('|')) return false;
    }
    raw.scanned = at;
    return true;
  }

  /** Whether the raw end, read as complete, ends: a table does, a fence when its unfinished last line closes it. */
  private rawEnds(): boolean {
    const raw = this.raw!;
    if (raw.kind === 'table') return true;
    const m = CLOSING_FENCE.exec(this.tail.slice(this.tail.lastIndexOf('\n') + 1));
    return !!m && m[1][0] === raw.marks[0] && m[1].length >= raw.marks.length;
  }

  /** The raw tail in pieces of about PIECE_CHARS, each ending where a line ends. */
  private rawPieces(): Piece[] {
    const out: Piece[] = [];
    let at = 0;
    while (at < this.tail.length) {
      const nl = this.tail.indexOf('\n', at + PIECE_CHARS - 1);
      const end = nl < 0 ? this.tail.length : nl + 1;
      const src = this.tail.slice(at, end);
      out.push({ block: { t: 'text', text: src }, src });
      at = end;
    }
    return out;
  }

  /**
   * Reads the tail as Markdown. With `settle`, the blocks that became final are taken from it
   * into `settled`, a long paragraph or list at its end is cut, and a table at its end enters raw
   * mode; `again` asks for another pass (the tail now starts with a fence, or was cut). `open`:
   * the pieces of what is left.
   */
  private readTail(ended: boolean, settled: Piece[], settle: boolean): { again: boolean; open: Piece[] } {
    const tail = this.tail;
    const complete = tail.lastIndexOf('\n') + 1;
    const partial = tail.slice(complete);
    const hold = !ended && partial !== '' && MARKS_ONLY.test(partial);
    const src = hold ? tail.slice(0, complete) : tail;
    const starts = lineStarts(src);
    const finished = starts.length - 1; // lines of `src` that end with "\n"
    const line = (n: number) => src.slice(starts[n], n + 1 < starts.length ? starts[n + 1] - 1 : src.length);
    const offset = (n: number) => (n < starts.length ? starts[n] : src.length);
    const env: ParseEnv = { breaks: new Map() };
    const tokens = src === '' ? [] : parseTokens(src, env);
    const blocks: { i: number; line: number }[] = [];
    for (let i = 0; i < tokens.length; i = closingIndex(tokens, i) + 1) blocks.push({ i, line: tokens[i].map![0] });

    // Every block but the last is final once the next one has two finished lines: its kind is
    // then decided (a table needs its second line), and nothing after it can reach back.
    let k = 0;
    if (settle) {
      while (k + 1 < blocks.length && blocks[k + 1].line + 2 <= finished) k++;
      for (let j = 0; j < k; j++) {
        const from = j === 0 ? 0 : offset(blocks[j].line);
        settled.push({ block: topBlock(tokens, blocks[j].i, line), src: src.slice(from, offset(blocks[j + 1].line)) });
      }
      if (k > 0) {
        this.take(offset(blocks[k].line));
        if (OPENING_FENCE.test(this.tail)) return { again: true, open: [] };
      }
    }
    const base = k > 0 ? offset(blocks[k].line) : 0;
    const last = blocks.at(-1);
    if (settle && last && blocks.length === k + 1) {
      const first = tokens[last.i];
      const size = src.length - base;
      // A table that runs to the last finished line may still grow (a blank line would end it).
      if (first.type === 'table_open' && !ended && last.line + 2 <= finished && first.map![1] >= finished) {
        this.raw = { kind: 'table', scanned: complete - base };
        return { again: true, open: [] };
      }
      if (first.type === 'paragraph_open' && size > PIECE_CHARS) {
        const breaks = env.breaks!.get(tokens[last.i + 1].content) ?? [];
        const cut = this.cutParagraph(tokens, last.i, breaks, line, offset, finished, base, size);
        if (cut.length > 0) {
          settled.push(...cut);
          return { again: true, open: [] };
        }
      }
      if ((first.type === 'bullet_list_open' || first.type === 'ordered_list_open') && size > LIST_CUT_CHARS) {
        const cut = this.cutList(tokens, last.i, line, offset, finished, base);
        if (cut) {
          settled.push(cut);
          return { again: true, open: [] };
        }
      }
    }
    const open: Piece[] = [];
    for (let j = k; j < blocks.length; j++) {
      const from = j === k ? base : offset(blocks[j].line);
      const to = j + 1 < blocks.length ? offset(blocks[j + 1].line) : src.length;
      open.push({ block: topBlock(tokens, blocks[j].i, line), src: src.slice(from, to) });
    }
    if (blocks.length === 0 && src.length > base) open.push({ block: { t: 'text', text: '' }, src: src.slice(base) });
    if (hold) open.push({ block: { t: 'text', text: partial }, src: partial });
    return { again: false, open };
  }

  /**
   * Cuts the paragraph at the end of the tail at line breaks after which nothing is left open
   * (see `ParseEnv.breaks`), into pieces of about PIECE_CHARS (a long paragraph is laid out
   * faster in parts); the rest, read again alone, must start with a line that starts a
   * paragraph, and keeps the last finished line (it may yet begin a table). Past
   * FORCE_CUT_CHARS, with no such break, it is cut at a line all the same: what is open there
   * stays as written. Answers the settled pieces, or none.
   */
  private cutParagraph(
    tokens: Token[],
    i: number,
    breaks: OpenEnd[],
    line: (n: number) => string,
    offset: (n: number) => number,
    finished: number,
    base: number,
    size: number,
  ): Piece[] {
    const [start, end] = tokens[i].map!;
    const inline = tokens[i + 1];
    const lastLine = Math.min(end, finished) - 1; // the first line the rest may start with
    // The line each break ends: breaks are in order, so one walk over the content counts them.
    const content = inline.content;
    const cuts: { line: number; ordinal: number }[] = [];
    let lineOf = start;
    let from = start;
    let at = -1;
    for (const b of breaks) {
      for (at = content.indexOf('\n', at + 1); at >= 0 && at <= b.pos; at = content.indexOf('\n', at + 1)) lineOf++;
      at = b.pos;
      if (lineOf > lastLine) break;
      if (offset(lineOf) - offset(from) < PIECE_CHARS) continue;
      cuts.push({ line: lineOf, ordinal: b.ordinal });
      from = lineOf;
    }
    while (cuts.length > 0 && !startsParagraph(line(cuts[cuts.length - 1].line))) cuts.pop();
    if (cuts.length > 0) {
      const parts = beforeBreaks(inline.children ?? [], cuts.map((c) => c.ordinal));
      const src = this.take(offset(cuts[cuts.length - 1].line) - base);
      return parts.map((part, k) => ({
        block: { t: 'p', c: inlineTree(part) },
        src: src.slice(k === 0 ? 0 : offset(cuts[k - 1].line) - base, offset(cuts[k].line) - base),
        continues: true,
      }));
    }
    if (size <= FORCE_CUT_CHARS || size < this.noCutBelow) return [];
    for (let n = lastLine; n > start && n > lastLine - 3; n--) {
      if (offset(n) - base < PIECE_CHARS || !startsParagraph(line(n))) continue;
      const prefix = this.tail.slice(0, offset(n) - base);
      const read = parseTokens(prefix);
      if (read.length !== 3 || read[0].type !== 'paragraph_open') continue;
      this.take(prefix.length);
      return [{ block: { t: 'p', c: inlineTree(read[1].children ?? []) }, src: prefix, continues: true }];
    }
    this.noCutBelow = size + PIECE_CHARS;
    return [];
  }

  /** Cuts the list at the end of the tail before its last item (once that item's line has ended). */
  private cutList(
    tokens: Token[],
    i: number,
    line: (n: number) => string,
    offset: (n: number) => number,
    finished: number,
    base: number,
  ): Piece | null {
    const close = closingIndex(tokens, i);
    let lastItem = -1;
    let items = 0;
    for (let j = i + 1; j < close; j = closingIndex(tokens, j) + 1) {
      lastItem = j;
      items++;
    }
    const at = tokens[lastItem]?.map?.[0];
    if (items < 2 || at === undefined || at + 1 > finished) return null;
    const block = topBlock(tokens, i, line);
    if (block.t !== 'list') return null;
    const src = this.take(offset(at) - base);
    return { block: { ...block, items: block.items.slice(0, -1) }, src, continues: true };
  }
}

/** Where each line of `text` starts (a text ending with "\n" has an empty last line). */
function lineStarts(text: string): number[] {
  const starts = [0];
  for (let nl = text.indexOf('\n'); nl >= 0; nl = text.indexOf('\n', nl + 1)) starts.push(nl + 1);
  return starts;
}

/**
 * Whether a line that goes on a paragraph reads the same when it starts one. Not so for lines
 * that cannot interrupt a paragraph but start something else (indented code, an ordered item
 * not numbered 1, an empty item, a link reference definition), nor for a line that begins with
 * spaces: a paragraph keeps them on the lines that go on it (see markdown.ts), not on its first.
 */
function startsParagraph(line: string): boolean {
  if (/^[ \t]/.test(line)) return false;
  return !/^\d{1,9}[.)](?:[ \t]|$)/.test(line) && !/^[-+*][ \t]*$/.test(line) && !line.startsWith('[');
}

