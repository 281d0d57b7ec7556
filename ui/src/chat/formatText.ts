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

/**
 * Formats a text that grows at its end (a streamed answer) without parsing all of it
 * again for every piece that arrives. Everything up to a point where no later text can
 * change the result is formatted once and kept (`stable`, which only ever grows); only the
 * rest (`tail`) is formatted anew. Together they give exactly what `formatText` gives for
 * the whole text.
 *
 * Why the kept part is final: a fenced block that is closed stays as it is whatever follows;
 * prose after the last closed block can only be cut by a fence that opens at its first
 * "```" (or in its last two characters, when it holds none); and inline code pairs each
 * backtick with the next one, so all pairs before the last unpaired backtick are decided.
 */
export class IncrementalFormatter {
  /** Output that no appended text can change. */
  stable: Piece[] = [];
  private done = 0; // characters of the text covered by `stable`
  private covered = ''; // those characters

  update(text: string): { stable: Piece[]; tail: Segment[] } {
    if (!text.startsWith(this.covered)) {
      this.stable = [];
      this.done = 0;
    }
    const before = this.done;
    this.advance(text);
    if (this.done !== before) this.covered = text.slice(0, this.done);
    return { stable: this.stable, tail: formatText(text.slice(this.done)) };
  }

  private advance(text: string) {
    // Closed fenced blocks, and the prose before each, are final.
    const fence = /```([\s\S]*?)```/g;
    fence.lastIndex = this.done;
    let m: RegExpExecArray | null;
    while ((m = fence.exec(text)) !== null) {
      this.pushProse(splitInline(text.slice(this.done, m.index)), true);
      this.stable = [...this.stable, codeBlock(m[1])];
      this.done = m.index + m[0].length;
    }
    // In the open prose, keep what lies before any possible fence and any undecided backtick.
    const rest = text.slice(this.done);
    const open = rest.indexOf('```');
    const limit = open >= 0 ? open : Math.max(0, rest.length - 2);
    if (limit < PIECE_CHARS) return;
    const decided = decidedLength(rest.slice(0, limit));
    if (decided < PIECE_CHARS) return;
    this.pushProse(splitInline(rest.slice(0, decided)), false);
  }

  /**
   * Appends prose to `stable`. Unless `whole`, only up to the last line break outside
   * inline code, so that every kept piece ends where a line ends.
   */
  private pushProse(parts: InlinePart[], whole: boolean) {
    let keep = parts;
    if (!whole) {
      let cut = -1;
      for (let i = parts.length - 1; i >= 0 && cut < 0; i--) {
        if (parts[i].kind === 'text' && parts[i].text.includes('\n')) cut = i;
      }
      if (cut < 0) return;
      const nl = parts[cut].text.lastIndexOf('\n') + 1;
      keep = [...parts.slice(0, cut), { kind: 'text', text: parts[cut].text.slice(0, nl) }];
    }
    const pieces = splitPieces(keep);
    for (const p of pieces) this.done += p.parts.reduce((n, x) => n + x.text.length + (x.kind === 'code' ? 2 : 0), 0);
    this.stable = [...this.stable, ...pieces];
  }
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

/** Cuts prose parts into pieces of about PIECE_CHARS, each ending after a line break. */
export function splitPieces(parts: InlinePart[]): { kind: 'prose'; parts: InlinePart[] }[] {
  const pieces: { kind: 'prose'; parts: InlinePart[] }[] = [];
  let current: InlinePart[] = [];
  let size = 0;
  for (const part of parts) {
    if (part.kind === 'code' || size + part.text.length < PIECE_CHARS) {
      current.push(part);
      size += part.text.length;
      continue;
    }
    let text = part.text;
    while (size + text.length >= PIECE_CHARS) {
      const cut = text.indexOf('\n', Math.max(0, PIECE_CHARS - size - 1));
      if (cut < 0) break;
      current.push({ kind: 'text', text: text.slice(0, cut + 1) });
      pieces.push({ kind: 'prose', parts: current });
      current = [];
      size = 0;
      text = text.slice(cut + 1);
    }
    if (text) {
      current.push({ kind: 'text', text });
      size += text.length;
    }
  }
  if (current.length) pieces.push({ kind: 'prose', parts: current });
  return pieces;
}
