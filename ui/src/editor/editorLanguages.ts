import { extensionOf } from '../util/paths';

export const EDITOR_LANGUAGES: Readonly<Record<string, string>> = {
  php: 'php',
  py: 'python',
  js: 'javascript',
  jsx: 'javascript',
  ts: 'typescript',
  tsx: 'typescript',
  css: 'css',
  html: 'html',
  json: 'json',
  md: 'markdown',
  sql: 'sql',
  yml: 'yaml',
  yaml: 'yaml',
  xml: 'xml',
  sh: 'shell',
  rs: 'rust',
  toml: 'ini',
  env: 'ini',
  twig: 'twig',
  txt: 'plaintext',
};

/** The editor language for a path, by the text after its last "." (lower case). */
export function editorLanguage(path: string): string {
  const ext = extensionOf(path);
  return Object.prototype.hasOwnProperty.call(EDITOR_LANGUAGES, ext) ? EDITOR_LANGUAGES[ext] : 'plaintext';
}
