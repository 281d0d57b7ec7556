import { describe, expect, test } from 'vitest';
import { formatText, IncrementalFormatter, RUN_PIECES, type InlinePart, type Segment, type Piece } from './formatText';

type Token = [kind: 'text' | 'code' | 'block', text: string];

/**
 * What the reader sees: text, inline code and blocks in order. Adjacent text is merged, and
 * so is inline code cut where a line ends (it reads the same on either side of the cut).
 */
function tokens(items: (Segment | Piece)[]): Token[] {
  const out: Token[] = [];
  const push = (t: Token) => {
    const last = out.at(-1);
    if (t[0] === 'text' && last?.[0] === 'text') last[1] += t[1];
    else if (t[0] === 'code' && last?.[0] === 'code' && last[1].endsWith('\n')) last[1] += t[1];
    else if (t[0] !== 'text' || t[1] !== '') out.push([...t]);
  };
  for (const item of items) {
    if (item.kind === 'block') push(['block', item.code]);
    else item.parts.forEach((p: InlinePart) => push([p.kind, p.text]));
  }
  return out;
}

const pieceChars = (p: Piece) => (p.kind === 'block' ? p.code.length : p.parts.reduce((n, x) => n + x.text.length, 0));

/** A seeded pseudo-random generator, so a failure can be replayed. */
function rng(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

function randomText(rand: () => number, length: number, alphabet: string[]): string {
  let s = '';
  while (s.length < length) s += alphabet[Math.floor(rand() * alphabet.length)];
  return s;
}

const longLine = 'x'.repeat(300) + '\n';
const texts = {
  // Backticks everywhere: pairs, empty pairs, fences opening and closing often.
  dense: ['a', 'b', ' ', '\n', '`', '`', '```', 'word ', longLine],
  // Mostly prose with few backticks: long runs become final, a stray backtick stays open for long.
  sparse: ['lorem ', 'ipsum ', '\n', longLine, longLine, longLine, '`', '```py\n'],
  // Lines longer than a piece, in and out of inline code and blocks.
  long: ['`', '\n', 'ab', '``', '```', 'y'.repeat(2100)],
};

describe('IncrementalFormatter', () => {
  test.each(
    Object.keys(texts).flatMap((kind) => [1, 2, 3, 4, 5, 6].map((seed) => [kind as keyof typeof texts, seed] as const)),
  )('%s text streamed in random pieces reads as formatText of it (seed %i)', (kind, seed) => {
    const rand = rng(seed);
    const text = randomText(rand, 30000, texts[kind]);
    const f = new IncrementalFormatter();
    let at = 0;
    let before: { final: Piece[]; runs: Piece[][] } = { final: [], runs: [] };
    while (at < text.length) {
      const next = Math.min(text.length, at + 1 + Math.floor(rand() * (rand() < 0.1 ? 5000 : 200)));
      f.append(text.slice(at, next));
      at = next;
      const runs = f.runs();
      const pieces = runs.flat();
      expect(tokens(pieces)).toEqual(tokens(formatText(text.slice(0, at))));
      // Final pieces stay the same objects; a run whose pieces did not change stays the same array.
      expect(pieces.slice(0, before.final.length)).toEqual(before.final);
      pieces.slice(0, before.final.length).forEach((p, i) => expect(p).toBe(before.final[i]));
      runs.forEach((run, i) => {
        const old = before.runs[i];
        if (old && old.length === run.length && old.every((p, j) => p === run[j])) expect(run).toBe(old);
      });
      expect(runs.slice(0, -1).every((run) => run.length === RUN_PIECES)).toBe(true);
      // Final prose ends where a line ends, unless a block follows it.
      const final = pieces.slice(0, f.finalCount);
      final.forEach((p, i) => {
        if (p.kind === 'prose' && pieces[i + 1]?.kind !== 'block') expect(p.parts.at(-1)!.text.endsWith('\n')).toBe(true);
      });
      before = { final, runs };
    }
  });

  test('a whole text given at once reads as formatText of it', () => {
    const text = 'a `b` c\n```py\nx = 1\n```\n' + 'line `q` of prose\n'.repeat(400) + '```\nopen';
    const f = new IncrementalFormatter();
    f.append(text);
    expect(tokens(f.runs().flat())).toEqual(tokens(formatText(text)));
  });

  test('long prose: all but the last line or so is final, and only the last run changes', () => {
    const f = new IncrementalFormatter();
    const line = 'lorem ipsum `code` dolor sit amet\n';
    let runs: Piece[][] = [];
    for (let i = 0; i < 6000; i++) {
      f.append(line.slice(0, 20));
      f.append(line.slice(20));
      const next = f.runs();
      // Every run that was complete before is the very same array.
      runs.slice(0, -1).forEach((run, j) => expect(next[j]).toBe(run));
      runs = next;
    }
    const pieces = runs.flat();
    const open = pieces.slice(f.finalCount).reduce((n, p) => n + pieceChars(p), 0);
    expect(runs.length).toBeGreaterThan(2);
    expect(open).toBeLessThan(2 * 2048 + line.length);
  });

  test.each([
    ['an open fence', 'intro\n```python\n', 'x = a + 1\n'],
    ['an open fence, in code with backticks', 'intro\n```js\n', 'const s = `${a}-${b}`;\n'],
    ['an unpaired backtick', 'intro `\n', 'more text\n'],
  ])('text after %s is drawn as it streams, and only the last run changes', (_name, start, line) => {
    const f = new IncrementalFormatter();
    f.append(start);
    let runs = f.runs();
    for (let i = 0; i < 20000; i++) {
      f.append(line);
      const next = f.runs();
      runs.slice(0, -1).forEach((run, j) => expect(next[j]).toBe(run));
      runs = next;
    }
    expect(runs.length).toBeGreaterThan(2);
    expect(tokens(runs.flat())).toEqual(tokens(formatText(start + line.repeat(20000))));
  });

  test.each([
    ['the fence closes', 'intro\n```python\n' + 'x = `a` + 1\n'.repeat(3000), '```\nend', ['text', 'block', 'text']],
    ['a backtick pairs with the open one', 'intro `' + 'x = 1\n'.repeat(3000), '` end', ['text', 'code', 'text']],
  ])('when %s, the text from there on is formatted again', (_name, body, closing, kinds) => {
    const f = new IncrementalFormatter();
    for (let i = 0; i < body.length; i += 37) f.append(body.slice(i, i + 37));
    f.append(closing);
    const shown = tokens(f.runs().flat());
    expect(shown).toEqual(tokens(formatText(body + closing)));
    expect(shown.map((t) => t[0])).toEqual(kinds);
  });
});
