import { describe, expect, test } from 'vitest';
import { formatText, IncrementalFormatter, type InlinePart, type Segment, type Piece } from './formatText';

type Token = [kind: 'text' | 'code' | 'block', text: string];

/** What the reader sees: text, inline code and blocks in order, adjacent text merged. */
function tokens(items: (Segment | Piece)[]): Token[] {
  const out: Token[] = [];
  const push = (t: Token) => {
    const last = out.at(-1);
    if (t[0] === 'text' && last?.[0] === 'text') last[1] += t[1];
    else if (t[0] !== 'text' || t[1] !== '') out.push([...t]);
  };
  for (const item of items) {
    if (item.kind === 'block') push(['block', item.code]);
    else item.parts.forEach((p: InlinePart) => push([p.kind, p.text]));
  }
  return out;
}

/** A seeded pseudo-random generator, so a failure can be replayed. */
function rng(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

function randomText(rand: () => number, length: number): string {
  const alphabet = ['a', 'b', ' ', '\n', '`', '`', '```', 'word ', 'x'.repeat(300) + '\n'];
  let s = '';
  while (s.length < length) s += alphabet[Math.floor(rand() * alphabet.length)];
  return s;
}

describe('IncrementalFormatter', () => {
  test.each([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])('streamed in random pieces gives what formatText gives (seed %i)', (seed) => {
    const rand = rng(seed);
    const text = randomText(rand, 12000);
    const f = new IncrementalFormatter();
    let at = 0;
    let previousStable: Piece[] = [];
    while (at < text.length) {
      at = Math.min(text.length, at + 1 + Math.floor(rand() * 400));
      const shown = text.slice(0, at);
      const { stable, tail } = f.update(shown);
      expect(tokens([...stable, ...tail])).toEqual(tokens(formatText(shown)));
      // Kept output only grows; kept prose ends at a line end unless a block follows it.
      expect(stable.slice(0, previousStable.length)).toEqual(previousStable);
      stable.forEach((p, i) => {
        if (p.kind === 'prose' && stable[i + 1]?.kind !== 'block') expect(p.parts.at(-1)!.text.endsWith('\n')).toBe(true);
      });
      previousStable = stable;
    }
  });

  test('long prose keeps almost all of its text', () => {
    const f = new IncrementalFormatter();
    const line = 'lorem ipsum `code` dolor sit amet\n';
    const text = line.repeat(3000);
    const { stable, tail } = f.update(text);
    const tailChars = tokens(tail).reduce((n, t) => n + t[1].length, 0);
    expect(stable.length).toBeGreaterThan(10);
    expect(tailChars).toBeLessThan(2 * 2048 + line.length);
  });

  test('a text that is not a continuation starts afresh', () => {
    const f = new IncrementalFormatter();
    f.update('```a\n1\n```' + 'x\n'.repeat(3000));
    const { stable, tail } = f.update('new text');
    expect(tokens([...stable, ...tail])).toEqual([['text', 'new text']]);
  });
});
