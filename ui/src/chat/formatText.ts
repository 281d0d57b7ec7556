/** The chat's only markup: fenced code blocks and inline code spans. */

export type InlinePart = { kind: 'text' | 'code'; text: string };
/** A fenced block: its code and its language tag ('' when the fence names none). */
export type CodeBlockPiece = { kind: 'block'; code: string; lang: string };
export type Segment = { kind: 'prose'; parts: InlinePart[] } | CodeBlockPiece;

const FENCE = /```([\s\S]*?)```/g;
const INLINE = /`([^`]+)`/g;

/** Cuts prose into plain text and inline code spans (without their backticks). */
export function splitInline(prose: string): InlinePart[] {
  const parts: InlinePart[] = [];
  let last = 0;
  for (const m of prose.matchAll(INLINE)) {
    const at = m.index!;
    if (at > last) parts.push({ kind: 'text', text: prose.slice(last, at) });
    parts.push({ kind: 'code', text: m[1] });
    last = at + m[0].length;
  }
  if (last < prose.length) parts.push({ kind: 'text', text: prose.slice(last) });
  return parts;
}

/**
 * A fenced block from its inside: a first line that is not blank is the language tag and is
 * dropped from the code; a blank first line stays, and the block has no tag.
 */
export function codeBlock(inside: string): CodeBlockPiece {
  const lines = inside.split('\n');
  const tag = lines[0].trim();
  if (tag === '') return { kind: 'block', code: inside, lang: '' };
  return { kind: 'block', code: lines.slice(1).join('\n'), lang: tag };
}

/**
 * Splits a message text into prose and fenced blocks. A fence runs from three backticks
 * to the next three backticks; an opening fence without its closing one stays prose.
 */
export function formatText(text: string): Segment[] {
  const segments: Segment[] = [];
  let last = 0;
  for (const m of text.matchAll(FENCE)) {
    const at = m.index!;
    if (at > last) segments.push({ kind: 'prose', parts: splitInline(text.slice(last, at)) });
    segments.push(codeBlock(m[1]));
    last = at + m[0].length;
  }
  if (last < text.length) segments.push({ kind: 'prose', parts: splitInline(text.slice(last)) });
  return segments;
}

/** A piece of formatted output: a code block, or prose that ends where a line ends. */
export type Piece = CodeBlockPiece | { kind: 'prose'; parts: InlinePart[] };

/** Prose is handed out in pieces of about this many characters. */
const PIECE_CHARS = 2048;
/** Pieces are handed out in runs of this many (see `IncrementalFormatter.runs`). */
export const RUN_PIECES = 8;

/**
 * Formats a text that grows at its end (a streamed answer), taking each appended text once:
 * the work per append is about the size of what was appended and of the last line, not of
 * the whole text. At any moment the pieces read, text for text, as `formatText` of all that
 * was appended.
 *
 * The pieces come in two kinds. Final ones no appended text can change: a closed fenced
 * block, the prose before it, and prose that lies before any "```" and before any backtick a
 * later one could still pair with. The others ("the rest") are drawn as if nothing more came,
 * and only their end is formatted again as text arrives; two events reach further back: a
 * backtick that pairs with an earlier open one (the rest is formatted again from the piece
 * holding that one), and a fence that closes (the rest turns into its prose and its block).
 * Each costs about the text it covers, once.
 */
export class IncrementalFormatter {
  private pieces: Piece[] = [];
  private final = 0; // pieces that no appended text can change
  // The text of the rest, as appended, in chunks; `ends[i]` is where chunks[i] ends.
  private chunks: string[] = [];
  private ends: number[] = [];
  private length = 0;
  private starts: number[] = []; // where each piece of the rest starts in its text
  private inCode: boolean[] = []; // whether it starts inside inline code
  private fence = -1; // first "```" of the rest: it opens a block if another one follows
  private decidedBeforeFence = 0; // length of the prose before `fence` whose inline code is decided
  private opener = -1; // a backtick of the rest that a later one may still pair with
  private changedFrom = Infinity; // lowest piece index changed since `runs` was last built
  private built: Piece[][] = [];

  /**
   * The pieces in runs of RUN_PIECES (the last run may be shorter). A run keeps its identity
   * for as long as none of its pieces changes, so a view can skip every run it already drew.
   */
  runs(): Piece[][] {
    if (this.changedFrom === Infinity) return this.built;
    const first = Math.floor(this.changedFrom / RUN_PIECES);
    const runs = this.built.slice(0, first);
    for (let at = first * RUN_PIECES; at < this.pieces.length; at += RUN_PIECES) {
      runs.push(this.pieces.slice(at, at + RUN_PIECES));
    }
    this.built = runs;
    this.changedFrom = Infinity;
    return runs;
  }

  /** How many pieces, from the first, no appended text can change. */
  get finalCount(): number {
    return this.final;
  }

  append(more: string): void {
    let from = 0;
    while (from < more.length) {
      // The rest followed by more[from..]: where its first fence opens, and closes.
      const opening = this.fence < 0;
      if (opening) this.fence = this.findFence(more, from, 0);
      const close = this.fence >= 0 ? this.findFence(more, from, this.fence + 3) : -1;
      const end = close >= 0 ? from + close + 3 - this.length : more.length;
      this.push(more.slice(from, end));
      if (opening && this.fence >= 0) this.decidedBeforeFence = decidedLength(this.slice(0, this.fence));
      if (close >= 0) {
        this.closeBlock(close);
      } else {
        this.formatEnd(more.includes('`', from));
        this.settle();
      }
      from = end;
    }
  }

  private push(text: string) {
    this.chunks.push(text);
    this.length += text.length;
    this.ends.push(this.length);
  }

  /**
   * Where the first "```" starting at or after `min` lies in the rest followed by more[from..],
   * as an offset in that text; -1 when there is none.
   */
  private findFence(more: string, from: number, min: number): number {
    // One may start in the last two characters of the rest and end in `more`.
    const tail = this.slice(Math.max(0, this.length - 2), this.length);
    const joint = tail + more.slice(from, from + 2);
    for (let at = joint.indexOf('```'); at >= 0 && at < tail.length; at = joint.indexOf('```', at + 1)) {
      const found = this.length - tail.length + at;
      if (found >= min) return found;
    }
    const at = more.indexOf('```', from + Math.max(0, min - this.length));
    return at >= 0 ? this.length + at - from : -1;
  }

  /** The text of the rest from `from` to `to`. */
  private slice(from: number, to: number): string {
    if (from >= to) return '';
    let i = upperBound(this.ends, from);
    const chunkStart = (k: number) => (k === 0 ? 0 : this.ends[k - 1]);
    if (to <= this.ends[i]) return this.chunks[i].slice(from - chunkStart(i), to - chunkStart(i));
    const out = [this.chunks[i].slice(from - chunkStart(i))];
    for (i++; to > this.ends[i]; i++) out.push(this.chunks[i]);
    out.push(this.chunks[i].slice(0, to - chunkStart(i)));
    return out.join('');
  }

  private replaceFrom(index: number, pieces: Piece[]) {
    this.pieces.length = index;
    this.pieces.push(...pieces);
    this.changedFrom = Math.min(this.changedFrom, index);
  }

  /** Formats the end of the rest again: from its last piece, or from the open backtick's. */
  private formatEnd(newBacktick: boolean) {
    let k = Math.max(0, this.starts.length - 1);
    if (newBacktick && this.opener >= 0) k = Math.max(0, upperBound(this.starts, this.opener) - 1);
    const start = k < this.starts.length ? this.starts[k] : 0;
    // A piece that starts inside inline code is read with the code's opening backtick before it.
    const tick = this.inCode[k] ? '`' : '';
    const text = tick + this.slice(start, this.length);
    const { pieces, sources, inCode } = cutProse(splitInline(text));
    const decided = start + decidedLength(text) - tick.length;
    const open = decided < this.length ? decided : -1;
    // An open backtick before `start` stays open: no backtick came after it.
    if (this.opener < 0 || this.opener >= start) this.opener = open;
    this.starts.length = k;
    this.inCode.length = k;
    let at = start - tick.length;
    sources.forEach((n, i) => {
      this.starts.push(i === 0 ? start : at);
      this.inCode.push(i === 0 ? tick !== '' : inCode[i]);
      at += n;
    });
    this.replaceFrom(this.final + k, pieces);
  }

  /** Makes final the leading pieces of the rest that nothing appended can change any more. */
  private settle() {
    let limit = this.fence >= 0 ? this.decidedBeforeFence : this.length - 2;
    if (this.fence < 0 && this.opener >= 0) limit = Math.min(limit, this.opener);
    // The last piece stays open (appended text may still join it), and the rest must start
    // where no inline code is open.
    let n = 0;
    while (n + 1 < this.starts.length && this.starts[n + 1] <= limit) n++;
    while (n > 0 && this.inCode[n]) n--;
    if (n === 0) return;
    const cut = this.starts[n];
    const rest = this.slice(cut, this.length);
    this.final += n;
    this.chunks = rest ? [rest] : [];
    this.ends = rest ? [rest.length] : [];
    this.length = rest.length;
    this.starts = this.starts.slice(n).map((s) => s - cut);
    this.inCode = this.inCode.slice(n);
    if (this.fence >= 0) {
      this.fence -= cut;
      this.decidedBeforeFence -= cut;
    }
    if (this.opener >= 0) this.opener -= cut;
  }

  /** The "```" at `close`, the end of the rest, closes its fence: its prose and block become final. */
  private closeBlock(close: number) {
    const prose = this.slice(0, this.fence);
    const block = codeBlock(this.slice(this.fence + 3, close));
    this.replaceFrom(this.final, [...cutProse(splitInline(prose)).pieces, block]);
    this.final = this.pieces.length;
    this.chunks = [];
    this.ends = [];
    this.length = 0;
    this.starts = [];
    this.inCode = [];
    this.fence = -1;
    this.decidedBeforeFence = 0;
    this.opener = -1;
  }
}

/** Index of the first value in the ascending `values` that is greater than `x`. */
function upperBound(values: number[], x: number): number {
  let lo = 0;
  let hi = values.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (values[mid] <= x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Length of the start of `prose` whose inline-code pairing no later text can change. */
function decidedLength(prose: string): number {
  let i = prose.indexOf('`');
  while (i >= 0) {
    const next = prose.indexOf('`', i + 1);
    if (next < 0) return i; // unpaired so far: a later backtick may close it
    if (next === i + 1) {
      i = next; // empty pair: this backtick stays text, the next one starts afresh
      continue;
    }
    i = prose.indexOf('`', next + 1);
  }
  return prose.length;
}

type ProsePiece = { kind: 'prose'; parts: InlinePart[] };

/**
 * Cuts prose parts into pieces of about PIECE_CHARS, each ending after a line break; inline
 * code that runs over several lines may be cut too. `sources` holds the length each piece
 * takes in the text, backticks included, and `inCode` whether it starts inside inline code.
 */
function cutProse(parts: InlinePart[]): { pieces: ProsePiece[]; sources: number[]; inCode: boolean[] } {
  const pieces: ProsePiece[] = [];
  const sources: number[] = [];
  const inCode: boolean[] = [false];
  let current: InlinePart[] = [];
  let size = 0;
  let source = 0;
  const close = () => {
    pieces.push({ kind: 'prose', parts: current });
    sources.push(source);
    current = [];
    size = 0;
    source = 0;
  };
  for (const part of parts) {
    const ticks = part.kind === 'code' ? 1 : 0;
    let text = part.text;
    source += ticks; // the opening backtick
    while (text && size + text.length >= PIECE_CHARS) {
      const cut = text.indexOf('\n', Math.max(0, PIECE_CHARS - size - 1));
      if (cut < 0) break;
      current.push({ kind: part.kind, text: text.slice(0, cut + 1) });
      source += cut + 1;
      text = text.slice(cut + 1);
      if (text === '') source += ticks; // the closing backtick ends this piece too
      close();
      inCode.push(text !== '' && ticks === 1);
    }
    if (text) {
      current.push({ kind: part.kind, text });
      size += text.length;
      source += text.length + ticks; // and the closing one
    }
  }
  if (current.length) close();
  inCode.length = pieces.length;
  return { pieces, sources, inCode };
}
