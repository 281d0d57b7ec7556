import { vi } from 'vitest';
import type { Colorizer } from '../editor/editorHost';

const KEYWORDS = new Set(['def', 'return', 'if', 'import']);
const escape = (text: string) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/**
 * A stand-in for the editor's colourizer that writes HTML the way the editor does: one span
 * per line holding one span per token, spaces as no-break spaces, `<` and `&` escaped, a <br/>
 * after every line. Keywords get class "mtk8", everything else "mtk1". It knows the tags
 * "python" and "py".
 */
export function fakeColorizer() {
  const colorizer = {
    languageFor: vi.fn((tag: string) => (['python', 'py'].includes(tag.toLowerCase()) ? 'python' : null)),
    colorize: vi.fn(async (text: string, _language: string) =>
      text
        .split(/\r\n|\r|\n/)
        .map((line) => {
          const tokens = line.match(/\w+|\s+|[^\w\s]+/g) ?? [];
          const spans = tokens.map(
            (t) => `<span class="${KEYWORDS.has(t) ? 'mtk8' : 'mtk1'}">${escape(t).replace(/ /g, '\u00a0')}</span>`,
          );
          return `<span>${spans.join('') || '<span></span>'}</span><br/>`;
        })
        .join(''),
    ),
  } satisfies Colorizer;
  return colorizer;
}
