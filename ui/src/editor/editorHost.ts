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

/** What is done ahead of need while the page is idle, one step at a time (see editorPreload.ts). */
export interface EditorWarmUp {
  /** Colours a line in each language answers use most (loads their grammars and the theme). */
  colorizeSamples(): Promise<void>;
  /** Makes an editor out of sight and drops it (the first file opened then costs no more than the next). */
  openAndClose(): void;
}

let loading: Promise<typeof import('./monacoSetup')> | null = null;
let loaded = false;
const loadMonaco = () =>
  (loading ??= import('./monacoSetup').then((m) => {
    loaded = true;
    return m;
  }));

/** Whether the editor component is loaded: colouring a block or opening a file no longer waits for it. */
export function editorLoaded(): boolean {
  return loaded;
}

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

/** Loads the editor component (once, shared) for its warm-up steps. */
export function loadWarmUp(): Promise<EditorWarmUp> {
  return loadMonaco().then((m) => m.monacoWarmUp);
}
