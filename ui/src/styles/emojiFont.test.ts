import { describe, expect, it } from 'vitest';
import { EMOJI_FAMILY, installEmojiFont } from './emojiFont';
import { DEFAULT_TOOL_ICON, TOOL_ICONS } from '../chat/toolIcons';
import { DEFAULT_FILE_ICON, FILE_ICONS } from '../sidebar/fileIcons';
import symbolRanges from '@fontsource/noto-sans-symbols/unicode.json';

type Face = { url: string; ranges: [number, number][] };

const parseRange = (range: string) =>
  range.split(',').map((part) => {
    const [first, last] = part.trim().replace(/^U\+/i, '').split('-');
    return [parseInt(first, 16), parseInt(last ?? first, 16)] as [number, number];
  });
const inRanges = (ranges: [number, number][], cp: number) => ranges.some(([a, b]) => cp >= a && cp <= b);

function installedFaces(): Face[] {
  document.getElementById('tavio-emoji-font')?.remove();
  installEmojiFont();
  installEmojiFont(); // a second call adds nothing
  const styles = document.querySelectorAll('#tavio-emoji-font');
  expect(styles).toHaveLength(1);
  const rules = styles[0].textContent!.split('\n');
  return rules.map((rule) => {
    expect(rule).toContain(`font-family:'${EMOJI_FAMILY}'`);
    const url = /src:url\("([^"]+)"\)/.exec(rule)?.[1] ?? '';
    const range = /unicode-range:([^;]+);/.exec(rule)?.[1] ?? '';
    return { url, ranges: parseRange(range) };
  });
}

describe('bundled emoji font', () => {
  it('declares one ranged face per subset file of the package, never the whole font', () => {
    const faces = installedFaces();
    expect(faces).toHaveLength(11);
    for (const face of faces) {
      expect(face.url).toMatch(/noto-color-emoji-\d+-400-normal\.woff$/);
      expect(face.ranges.length).toBeGreaterThan(0);
      for (const [first, last] of face.ranges) expect(first <= last && Number.isFinite(last)).toBe(true);
    }
    expect(new Set(faces.map((f) => f.url)).size).toBe(11);
  });

  it('covers every icon the UI draws, with the bundled symbols for the rest; letters stay text', () => {
    const faces = installedFaces();
    const covered = (cp: number) => faces.some((f) => inRanges(f.ranges, cp));
    const icons = [
      ...Object.values(TOOL_ICONS),
      DEFAULT_TOOL_ICON,
      ...Object.values(FILE_ICONS),
      DEFAULT_FILE_ICON,
      '\u2728', // new file
      '\u{1F4C1}', // project folder
    ];
    // The TypeScript icon is a circled letter and the tree's arrows are shapes: no emoji font has
    // them, the bundled symbols font does.
    const missing = [...new Set(icons)].filter((icon) => !covered(icon.codePointAt(0)!));
    expect(missing).toEqual(['\u24C9']);
    const symbols = parseRange(symbolRanges.symbols);
    for (const ch of ['\u24C9', '\u25B8', '\u25BE']) expect(inRanges(symbols, ch.codePointAt(0)!)).toBe(true);
    expect(covered('A'.codePointAt(0)!)).toBe(false);
  });
});
