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

let loading: Promise<EditorFactory> | null = null;

/**
 * Loads the editor component once, on first use, from the UI's own assets; every editor
 * shown afterwards shares it. A failed load is not retried: the panel keeps "Loading...".
 */
export function loadEditor(): Promise<EditorFactory> {
  loading ??= import('./monacoSetup').then((m) => m.monacoFactory);
  return loading;
}
