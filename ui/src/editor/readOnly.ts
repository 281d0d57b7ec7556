import type { Lang } from '../store/language';
import type { ViewedFile } from '../store/records';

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

/**
 * Whether saving the shown text could damage the file. The agent says so with `read_only`;
 * an agent that does not send it only gets the guess from the text's length and the size.
 */
export function isReadOnly(file: ViewedFile): boolean {
  return file.readOnly ?? isCutShort(file.content, file.size);
}

/** The notice above a read-only file, by language. */
export const READ_ONLY_NOTICES: Record<Lang, { notText: string; notTextOrCut: string }> = {
  pt: {
    notText: 'Somente leitura: o arquivo nao e texto UTF-8; salvar o substituiria.',
    notTextOrCut: `Somente leitura: o arquivo nao e texto UTF-8 ou foi cortado em ${MAX_SENT_CHARS} caracteres; salvar o substituiria.`,
  },
  en: {
    notText: 'Read-only: the file is not UTF-8 text; saving would replace it.',
    notTextOrCut: `Read-only: the file is not UTF-8 text or was cut at ${MAX_SENT_CHARS} characters; saving would replace it.`,
  },
};

/**
 * Why a read-only file is read-only, as far as its text tells: a text shorter than the limit
 * was not cut, so its bytes were not UTF-8 text; a text at the limit may have been either.
 */
export function readOnlyNotice(content: string, lang: Lang): string {
  const notices = READ_ONLY_NOTICES[lang];
  return codePointCount(content) >= MAX_SENT_CHARS ? notices.notTextOrCut : notices.notText;
}
