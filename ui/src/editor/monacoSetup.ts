import * as monaco from 'monaco-editor';
import EditorWorker from 'monaco-editor/editor/editor.worker.js?worker';
import JsonWorker from 'monaco-editor/language/json/json.worker.js?worker';
import CssWorker from 'monaco-editor/language/css/css.worker.js?worker';
import HtmlWorker from 'monaco-editor/language/html/html.worker.js?worker';
import TsWorker from 'monaco-editor/language/typescript/ts.worker.js?worker';
import type { Colorizer, EditorFactory, EditorWarmUp } from './editorHost';

// Workers are bundled with the UI; nothing is fetched from elsewhere.
self.MonacoEnvironment = {
  getWorker(_id: string, label: string) {
    switch (label) {
      case 'json':
        return new JsonWorker();
      case 'css':
      case 'scss':
      case 'less':
        return new CssWorker();
      case 'html':
      case 'handlebars':
      case 'razor':
        return new HtmlWorker();
      case 'typescript':
      case 'javascript':
        return new TsWorker();
      default:
        return new EditorWorker();
    }
  },
};

// A single project file has no view of its imports: report syntax errors only.
for (const defaults of [monaco.typescript.typescriptDefaults, monaco.typescript.javascriptDefaults]) {
  defaults.setDiagnosticsOptions({ noSemanticValidation: true, noSyntaxValidation: false });
}

const THEME = 'vs-dark';

export const monacoFactory: EditorFactory = {
  create(container, { value, language, readOnly }, onChange) {
    const model = monaco.editor.createModel(value, language);
    const editor = monaco.editor.create(container, {
      model,
      readOnly,
      theme: THEME,
      fontSize: 13,
      fontFamily: "'JetBrains Mono', monospace",
      minimap: { enabled: false },
      scrollBeyondLastLine: false,
      lineNumbers: 'on',
      renderWhitespace: 'selection',
      tabSize: 4,
      wordWrap: 'off',
      padding: { top: 8 },
      automaticLayout: true,
    });
    const sub = editor.onDidChangeModelContent(() => onChange(editor.getValue()));
    return {
      getValue: () => editor.getValue(),
      dispose() {
        sub.dispose();
        editor.dispose();
        model.dispose();
      },
    };
  },
};

let tagLanguages: Map<string, string> | null = null;

/** Fence tags the editor knows, lower case: language ids first, then names, then file extensions. */
function languagesByTag(): Map<string, string> {
  if (tagLanguages) return tagLanguages;
  const map = new Map<string, string>();
  const languages = monaco.languages.getLanguages().filter((l) => l.id !== 'plaintext');
  const add = (tag: string, id: string) => {
    const key = tag.toLowerCase();
    if (key && !map.has(key)) map.set(key, id);
  };
  for (const l of languages) add(l.id, l.id);
  for (const l of languages) for (const alias of l.aliases ?? []) add(alias, l.id);
  for (const l of languages) for (const ext of l.extensions ?? []) add(ext.replace(/^\./, ''), l.id);
  tagLanguages = map;
  return map;
}

export const monacoColorizer: Colorizer = {
  languageFor(tag) {
    const word = tag.trim().split(/\s+/)[0].toLowerCase();
    return languagesByTag().get(word) ?? null;
  },
  colorize(text, language) {
    // The token colours are the editor's theme, written into the page by the colourizer.
    monaco.editor.setTheme(THEME);
    return monaco.editor.colorize(text, language, { tabSize: 4 });
  },
};

/** The languages whose grammars are loaded ahead: those answers' code blocks use most. */
const SAMPLE_LANGUAGES = ['python', 'typescript', 'javascript', 'shell', 'json', 'cpp', 'rust', 'go', 'java', 'css', 'html'];

export const monacoWarmUp: EditorWarmUp = {
  async colorizeSamples() {
    monaco.editor.setTheme(THEME);
    const known = new Set(monaco.languages.getLanguages().map((l) => l.id));
    await Promise.all(SAMPLE_LANGUAGES.filter((l) => known.has(l)).map((l) => monaco.editor.colorize('x = 1', l, { tabSize: 4 })));
  },
  openAndClose() {
    const host = document.createElement('div');
    host.style.cssText = 'position:fixed;left:-10000px;top:0;width:600px;height:300px;visibility:hidden';
    document.body.appendChild(host);
    try {
      // Plain text: a language with a worker of its own (TypeScript) would start it here, and it
      // would work on another thread for seconds, beside whatever the page does next.
      monacoFactory.create(host, { value: 'x\n', language: 'plaintext', readOnly: true }, () => {}).dispose();
    } finally {
      host.remove();
    }
  },
};
