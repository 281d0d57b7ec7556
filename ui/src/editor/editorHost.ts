/** The small surface of the code editor component that the panel uses. */
export interface EditorOptions {
  value: string;
  language: string;
  readOnly: boolean;
}

export interface EditorInstance {
  getValue(): string;
  dispose(): void;
}

export interface EditorFactory {
  create(container: HTMLElement, options: EditorOptions, onChange: (text: string) => void): EditorInstance;
}

/** The editor's own colouring of code, as the chat's code blocks use it. */
export interface Colorizer {
  /** The editor's language for a code fence's tag ("py", "Python", "c++"), or null when it has none. */
  languageFor(tag: string): string | null;
  /**
   * The editor's coloured HTML of `text`: per line one span holding one span per token (its
   * class names the token's colour), each line followed by a <br/>.
   */
  colorize(text: string, language: string): Promise<string>;
}

let loading: Promise<typeof import('./monacoSetup')> | null = null;
const loadMonaco = () => (loading ??= import('./monacoSetup'));

/**
 * Loads the editor component once, on first use, from the UI's own assets; every editor
 * shown afterwards shares it. A failed load is not retried: the panel keeps "Loading...".
 */
export function loadEditor(): Promise<EditorFactory> {
  return loadMonaco().then((m) => m.monacoFactory);
}

/** Loads the editor component (once, shared with the editor) for its colourizer. */
export function loadColorizer(): Promise<Colorizer> {
  return loadMonaco().then((m) => m.monacoColorizer);
}
