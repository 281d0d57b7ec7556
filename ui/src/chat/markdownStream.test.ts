import { describe, expect, test, vi } from 'vitest';
import * as markdown from './markdown';
import { markdownBlocks, type Block, type Inline } from './markdown';
import { FORCE_CUT_CHARS, LIST_CUT_CHARS, MarkdownStream, PIECE_CHARS, type Piece, type Run } from './markdownStream';

/** A seeded pseudo-random generator, so a failure can be replayed. */
function rng(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

/** Adjacent strings of an inline list as one. */
function joinText(list: Inline[]): Inline[] {
  const out: Inline[] = [];
  for (const n of list) {
    const last = out.at(-1);
    if (typeof n === 'string' && typeof last === 'string') out[out.length - 1] = last + n;
    else if (n !== '') out.push(n);
  }
  return out;
}

/**
 * The blocks pieces stand for: a paragraph or list cut while it streamed is put back together
 * (a cut paragraph's parts meet at a line break). Whether a list item's paragraph is drawn
 * bare (tight list) is left out: each part of a cut list is tight or loose on its own.
 */
function blocksOf(pieces: readonly Piece[]): Block[] {
  const out: Block[] = [];
  let joinNext = false;
  for (const { block, continues } of pieces) {
    const last = out.at(-1);
    // What is drawn as written may come in several pieces.
    if (last?.t === 'text' && block.t === 'text') out[out.length - 1] = { t: 'text', text: last.text + block.text };
    else if (joinNext && last?.t === 'p' && block.t === 'p') out[out.length - 1] = { t: 'p', c: joinText([...last.c, '\n', ...block.c]) };
    else if (joinNext && last?.t === 'list' && block.t === 'list') out[out.length - 1] = { ...last, items: [...last.items, ...block.items] };
    else out.push(block);
    joinNext = !!continues;
  }
  return noBare(out);
}
/** Blocks without the `bare` marks, and text drawn as written without its last line breaks. */
const noBare = (blocks: Block[]): Block[] =>
  JSON.parse(JSON.stringify(blocks, (k, v) => (k === 'bare' ? undefined : v?.t === 'text' ? { t: 'text', text: v.text.replace(/\n+$/, '') } : v)));

const pieces = (runs: Run[]) => runs.flatMap((r) => r.pieces);
const sources = (runs: Run[]) => pieces(runs).map((p) => p.src).join('');

/**
 * Text of random pieces of `alphabet`. A blank line every `lines` lines keeps paragraphs under
 * FORCE_CUT_CHARS, where cuts change nothing.
 */
function randomText(rand: () => number, length: number, alphabet: string[], lines = 150): string {
  let s = '';
  for (let line = 0; s.length < length; ) {
    const t = alphabet[Math.floor(rand() * alphabet.length)];
    s += t;
    if (t.includes('\n') && ++line % lines === 0) s += '\n\n';
  }
  return s;
}

const words = ['lorem ', 'ipsum ', 'dolor ', 'sit ', 'amet ', 'x'.repeat(120) + ' '];
const alphabets = {
  // Inline marks of every kind, closed or not, in long paragraphs.
  inline: [...words, ...words, '\n', '\n', '\n  ', '`', '``', '*', '**', '_', '~~', '[', ']', '[a](http://x.io)', '(', ')', 'www.x.org ', '\\', '\n\n'],
  // Block starts: headings, lists, quotes, fences, tables, rules, indented code.
  blocks: [
    ...words, '\n', '\n', '\n\n', '# ', '## ', '- ', '* ', '1. ', '3. ', '  - ', '> ', '- [ ] ', '- [x] ',
    '```\n', '```py\n', '~~~\n', '| a | b |\n|---|---|\n', '| 1 | 2 |\n', '    code\n', '\n---\n', '`x` ', '**b** ',
  ],
  // Long paragraphs of closed marks, which are cut as they stream; some lines begin with spaces
  // or with what would start another block on a line of its own.
  cuts: [
    ...Array(12).fill(words).flat(), ...Array(4).fill(['\nlorem ', '\nsit ', '\namet ']).flat(), '\n  dolor ', '\n    ipsum ',
    '\n2. x ', '\n[x] y ', '`c` ', '**b** ',
    '*e* ', '~~d~~ ', '[a](http://x.io) ', 'www.x.org ',
  ],
  // Mostly lists, long enough to be cut.
  lists: ['- item ', '1. item ', 'lorem ', '**b** ', '`c` ', '\n', '\n- ', '\n- ', '\n  - sub ', '\n\n- ', '\n2. ', 'x'.repeat(80)],
};

describe('MarkdownStream', () => {
  test.each(
    Object.keys(alphabets).flatMap((kind) => [1, 2, 3, 4].map((seed) => [kind as keyof typeof alphabets, seed] as const)),
  )('%s text streamed in random pieces reads as the whole text does (seed %i)', (kind, seed) => {
    const rand = rng(seed);
    const text = randomText(rand, 40000, alphabets[kind], kind === 'cuts' ? 60 : 150);
    const s = new MarkdownStream();
    let before: { settled: Piece[]; runs: Run[] } = { settled: [], runs: [] };
    for (let at = 0; at < text.length; ) {
      const next = Math.min(text.length, at + 1 + Math.floor(rand() * (rand() < 0.1 ? 3000 : 60)));
      s.append(text.slice(at, next));
      at = next;
      const runs = s.runs();
      const all = pieces(runs);
      // Nothing is lost or drawn twice, and settled pieces never change.
      expect(sources(runs)).toBe(text.slice(0, at));
      before.settled.forEach((p, i) => expect(all[i]).toBe(p));
      // A run whose pieces did not change is the same array.
      runs.forEach((run, i) => {
        const old = before.runs[i];
        if (old && old.first === run.first && old.pieces.length === run.pieces.length && old.pieces.every((p, j) => p === run.pieces[j])) {
          expect(run).toBe(old);
        }
      });
      before = { settled: all.slice(0, s.finalCount), runs };
    }
    const ended = s.runs(true);
    expect(sources(ended)).toBe(text);
    expect(blocksOf(pieces(ended))).toEqual(noBare(markdownBlocks(text)));
    if (kind === 'cuts') expect(pieces(ended).filter((p) => p.continues).length).toBeGreaterThan(5);
  });

  test('line endings: "\\r\\n" and a lone "\\r" end lines, even when an append splits "\\r\\n"', () => {
    const s = new MarkdownStream();
    for (const part of ['# a\r', '\nb\r', '\r\n', '```\rx\r\n```\r\n']) s.append(part);
    expect(sources(s.runs(true))).toBe('# a\nb\n\n```\nx\n```\n');
    expect(blocksOf(pieces(s.runs(true)))).toEqual(noBare(markdownBlocks('# a\nb\n\n```\nx\n```\n')));
  });

  /**
   * The most characters given to the parser at one drawing while `text` streams in `step`-sized
   * appends, each drawn, and the characters given in all.
   */
  function charsRead(text: string, step: number): { most: number; all: number } {
    const parse = vi.spyOn(markdown, 'parseTokens');
    try {
      const s = new MarkdownStream();
      let most = 0;
      for (let at = 0; at < text.length; at += step) {
        s.append(text.slice(at, at + step));
        parse.mockClear();
        s.runs();
        most = Math.max(most, parse.mock.calls.reduce((n, [src]) => n + src.length, 0));
      }
      parse.mockClear();
      s.runs(true);
      return { most, all: parse.mock.calls.reduce((n, [src]) => n + src.length, 0) };
    } finally {
      parse.mockRestore();
    }
  }

  const line = 'lorem ipsum `code` dolor **sit** amet, [a link](https://x.io) and more\n';
  test.each([
    ['one long paragraph', line.repeat(1500), 2 * PIECE_CHARS],
    ['one long paragraph with a backtick left open', 'a lone ` here\n' + line.repeat(1500), 2 * (FORCE_CUT_CHARS + PIECE_CHARS)],
    ['one long list', ('- ' + line).repeat(1500), LIST_CUT_CHARS + 2 * PIECE_CHARS],
    ['one long ordered list of loose items', Array.from({ length: 1200 }, (_, i) => `${i + 1}. ${line}\n`).join(''), LIST_CUT_CHARS + 2 * PIECE_CHARS],
    ['an open fence', '```python\n' + 'x = `a` + 1\n'.repeat(10000), PIECE_CHARS],
    ['a long table', '| a | b |\n|---|---|\n' + '| `x` | **y** |\n'.repeat(5000), PIECE_CHARS],
    ['short paragraphs', ('para ' + line + '\n').repeat(1500), PIECE_CHARS],
  ])('%s: what is read again as text arrives stays bounded', (_name, text, bound) => {
    const read = charsRead(text, 40);
    expect(read.most).toBeLessThan(bound);
    // Once the text has ended only its last block is read again; a table at the end is read whole.
    expect(read.all).toBeLessThan(text.startsWith('|') ? text.length + 1 : bound);
  });

  test('a long paragraph is cut only where nothing is open, and reads the same', () => {
    const opener = 'starts *here and goes on\n' + 'plain words\n'.repeat(400) + 'ends here* then\n';
    const text = opener + 'more `code` text\n'.repeat(1000);
    const s = new MarkdownStream();
    for (let at = 0; at < text.length; at += 50) {
      s.append(text.slice(at, at + 50));
      s.runs();
    }
    const all = pieces(s.runs(true));
    expect(all.length).toBeGreaterThan(4);
    expect(all.slice(0, -1).every((p) => p.continues && p.src.length >= PIECE_CHARS)).toBe(true);
    // The emphasis spans the first cut's place: the first piece holds all of it.
    expect(all[0].src.startsWith(opener)).toBe(true);
    expect(blocksOf(all)).toEqual(markdownBlocks(text));
  });

  test('past FORCE_CUT_CHARS a paragraph is cut even with an opener left open, which then stays as written', () => {
    const text = 'a *lone opener\n' + 'plain words\n'.repeat(FORCE_CUT_CHARS / 10) + 'closed* late\n';
    const s = new MarkdownStream();
    for (let at = 0; at < text.length; at += 50) {
      s.append(text.slice(at, at + 50));
      s.runs();
    }
    const all = pieces(s.runs(true));
    expect(all[0].src.length).toBeGreaterThan(FORCE_CUT_CHARS - 2 * 'plain words\n'.length);
    expect(all[0].block).toMatchObject({ t: 'p', c: [expect.stringMatching(/^a \*lone opener\n/)] });
    expect(sources(s.runs(true))).toBe(text);
  });

  test.each([
    // [name, streamed so far, kinds drawn while streaming, kinds drawn once the text ends]
    ['an open fence', 'Veja:\n\n```py\nx = 1\n', ['p', 'text'], ['p', 'text']],
    ['a closed fence', 'Veja:\n\n```py\nx = 1\n```\n', ['p', 'code'], ['p', 'code']],
    ['a fence whose closing line has not ended', 'Veja:\n\n```py\nx = 1\n```', ['p', 'text'], ['p', 'code']],
    ['a table', 'Dados:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n', ['p', 'text'], ['p', 'table']],
    ['a table ended by a blank line', '| a | b |\n|---|---|\n| 1 | 2 |\n\n', ['table'], ['table']],
    ['a header row without its delimiter row yet', 'x\n\n| a | b |\n|--', ['p', 'p', 'text'], ['p', 'p']],
    ['a rule under a line, not yet ended', 'Title\n---', ['p', 'text'], ['h']],
    ['a list marker without its text', 'Passos:\n\n1.', ['p', 'text'], ['p', 'list']],
    ['unclosed emphasis', 'isto e **importante', ['p'], ['p']],
  ])('%s: drawn as written until it closes', (_name, text, streaming, ended) => {
    const s = new MarkdownStream();
    s.append(text);
    expect(pieces(s.runs(false)).map((p) => p.block.t)).toEqual(streaming);
    expect(pieces(s.runs(true)).map((p) => p.block.t)).toEqual(ended);
    expect(sources(s.runs(false))).toBe(text);
  });

  test('an open fence is drawn exactly as written, in pieces that do not change once full', () => {
    const s = new MarkdownStream();
    const code = 'def f(x):\n    return `x` * 2  # **not bold**\n'.repeat(200);
    s.append('```python\n');
    let before: Piece[] = [];
    for (let at = 0; at < code.length; at += 33) {
      s.append(code.slice(at, at + 33));
      const now = pieces(s.runs());
      before.slice(0, -1).forEach((p, i) => expect(now[i]).toBe(p));
      before = now;
    }
    expect(before.length).toBeGreaterThan(3);
    expect(before.map((p) => (p.block.t === 'text' ? p.block.text : '?')).join('')).toBe('```python\n' + code);
    s.append('```\n');
    expect(pieces(s.runs())).toEqual([{ block: { t: 'code', code, lang: 'python' }, src: '```python\n' + code + '```\n' }]);
  });

  test('a table keeps being drawn as written while rows come, then once as a table', () => {
    const s = new MarkdownStream();
    s.append('| a | b |\n|---|---|\n');
    for (let i = 0; i < 50; i++) {
      s.append(`| ${i} | x |\n`);
      expect(pieces(s.runs()).map((p) => p.block.t)).toEqual(['text']);
    }
    s.append('\nDepois.\n');
    const [table, after] = pieces(s.runs());
    expect(table.block).toMatchObject({ t: 'table', head: [['a'], ['b']] });
    expect((table.block as Extract<Block, { t: 'table' }>).rows).toHaveLength(50);
    expect(after.block).toEqual({ t: 'p', c: ['Depois.'] });
  });
});
