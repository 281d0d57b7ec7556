/** The agent sends at most this many characters of a file. */
export const MAX_SENT_CHARS = 50000;

function codePointCount(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) i++;
    }
    n++;
  }
  return n;
}

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

/**
 * Whether the agent sent only the beginning of the file: the text is at the limit and the
 * file on disk is larger than that text. Saving such a text would cut the file short.
 */
export function isCutShort(content: string, size: number | undefined): boolean {
  if (typeof size !== 'number') return false;
  if (codePointCount(content) < MAX_SENT_CHARS) return false;
  return size > utf8Length(content);
}
