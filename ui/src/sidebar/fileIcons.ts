import { extensionOf } from '../util/paths';

const ICONS: Record<string, string> = {
  php: '\u{1F418}',
  py: '\u{1F40D}',
  ts: '\u24C9',
  tsx: '\u24C9',
  js: '\u{1F7E1}',
  jsx: '\u{1F7E1}',
  css: '\u{1F3A8}',
  html: '\u{1F310}',
  json: '\u2699',
  yml: '\u2699',
  yaml: '\u2699',
  md: '\u{1F4DD}',
  sql: '\u{1F5C3}',
  sh: '\u{1F4BB}',
  txt: '\u{1F4C4}',
  twig: '\u{1F33F}',
};

export const FILE_ICONS: Readonly<Record<string, string>> = ICONS;
export const DEFAULT_FILE_ICON = '\u{1F4C4}';

export function fileIcon(name: string): string {
  const ext = extensionOf(name);
  return Object.prototype.hasOwnProperty.call(ICONS, ext) ? ICONS[ext] : DEFAULT_FILE_ICON;
}
