import subsetRanges from '@fontsource/noto-color-emoji/unicode.json';

/**
 * The colour emoji font that ships with the UI, so icons and emoji in the chat look the same
 * whatever fonts the user's system has. The package splits the font into subsets by code point;
 * each subset becomes one face with its unicode-range, so the browser fetches a subset file only
 * when the page draws one of its characters. The package's whole-font file (no range) is left out.
 *
 * The subsets are taken in their WOFF form: the package's WOFF2 subsets hold their glyphs only as
 * SVG, which neither Chromium nor WebKitGTK draws (they come out blank), while the WOFF subsets
 * also carry them as COLRv1 colour outlines.
 */
export const EMOJI_FAMILY = 'Tavio Color Emoji';

const SUBSET_FILES = import.meta.glob<string>(
  '/node_modules/@fontsource/noto-color-emoji/files/noto-color-emoji-[0-9]*-400-normal.woff',
  { eager: true, query: '?url', import: 'default' },
);

/** The subset's file name in the package: "[3]" → "noto-color-emoji-3-400-normal.woff". */
const fileName = (subset: string) => `noto-color-emoji-${subset.replace(/^\[|\]$/g, '')}-400-normal.woff`;

/**
 * One @font-face rule per numbered subset that has a file: `ranges` maps a subset ("[0]") to
 * its unicode-range, `files` maps a path ending in the subset's file name to its URL.
 */
export function emojiFontFaces(ranges: Record<string, string>, files: Record<string, string>): string {
  const urlOf = (name: string) => Object.entries(files).find(([path]) => path.endsWith('/' + name))?.[1];
  const rules: string[] = [];
  for (const [subset, range] of Object.entries(ranges)) {
    if (!/^\[\d+\]$/.test(subset)) continue;
    const url = urlOf(fileName(subset));
    if (!url) continue;
    rules.push(
      `@font-face{font-family:'${EMOJI_FAMILY}';font-style:normal;font-weight:400;font-display:swap;` +
        `src:url(${JSON.stringify(url)}) format('woff');unicode-range:${range};}`,
    );
  }
  return rules.join('\n');
}

/** Declares the emoji faces in the page once; nothing is fetched until a character needs it. */
export function installEmojiFont(doc: Document = document): void {
  if (doc.getElementById('tavio-emoji-font')) return;
  const style = doc.createElement('style');
  style.id = 'tavio-emoji-font';
  style.textContent = emojiFontFaces(subsetRanges as Record<string, string>, SUBSET_FILES);
  doc.head.appendChild(style);
}
