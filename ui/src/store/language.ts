/** The UI's two languages: the menu bar switches between them and a few chat texts follow. */
export type Lang = 'pt' | 'en';

/** The language at start: the stored choice, else "pt" when the webview prefers Portuguese. */
export function initialLanguage(stored: string | null, preferred: string | undefined): Lang {
  if (stored === 'pt' || stored === 'en') return stored;
  return (preferred ?? '').toLowerCase().startsWith('pt') ? 'pt' : 'en';
}
