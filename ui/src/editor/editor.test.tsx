import { beforeEach, describe, expect, it, test, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useAppStore } from '../store/appStore';
import { editorLanguage } from './editorLanguages';
import { isCutShort, isReadOnly, READ_ONLY_NOTICES, readOnlyNotice } from './readOnly';
import { CodeEditorPanel } from './CodeEditorPanel';
import { DiffViewer, diffLineClass } from './DiffViewer';
import type { EditorOptions } from './editorHost';
import { AppLayout } from '../layout/AppLayout';
import { AgentConnection } from '../connection/AgentConnection';
import { FakeSocket } from '../test/fakeSocket';

/** A stand-in for the real editor component: a text box that reports every change. */
const created: { options: EditorOptions; box: HTMLTextAreaElement; disposed: boolean }[] = [];
let failLoad = false;
vi.mock('./editorHost', () => ({
  loadEditor: () =>
    failLoad
      ? Promise.reject(new Error('no editor'))
      : Promise.resolve({
          create(container: HTMLElement, options: EditorOptions, onChange: (t: string) => void) {
            const box = document.createElement('textarea');
            box.value = options.value;
            box.readOnly = options.readOnly;
            box.setAttribute('aria-label', 'editor');
            box.addEventListener('input', () => onChange(box.value));
            container.appendChild(box);
            const entry = { options, box, disposed: false };
            created.push(entry);
            return { getValue: () => box.value, dispose: () => { entry.disposed = true; box.remove(); } };
          },
        }),
}));

const store = () => useAppStore.getState();

beforeEach(() => {
  created.length = 0;
  failLoad = false;
});

describe('editor language', () => {
  test.each([
    ['src/main.rs', 'rust'],
    ['settings.toml', 'ini'],
    ['.env', 'ini'],
    ['Dockerfile', 'plaintext'],
    ['a/b/App.TSX', 'typescript'],
    ['x.jsx', 'javascript'],
    ['index.php', 'php'],
    ['a.py', 'python'],
    ['c.yml', 'yaml'],
    ['d.yaml', 'yaml'],
    ['page.html.twig', 'twig'],
    ['run.sh', 'shell'],
    ['notes.txt', 'plaintext'],
    ['data.csv', 'plaintext'],
    ['q.sql', 'sql'],
    ['r.md', 'markdown'],
    ['p.xml', 'xml'],
    ['s.css', 'css'],
    ['i.html', 'html'],
    ['k.json', 'json'],
  ])('%s -> %s', (path, lang) => {
    expect(editorLanguage(path)).toBe(lang);
  });
});

describe('isCutShort', () => {
  const full = 'a'.repeat(50000);
  test.each([
    ['small file', 'abc', 3, false],
    ['exactly the limit and the whole file', full, 50000, false],
    ['the limit and a larger file', full, 50001, true],
    ['multi-byte text at the limit, whole file', '\u00e9'.repeat(50000), 100000, false],
    ['multi-byte text at the limit, larger file', '\u00e9'.repeat(50000), 100002, true],
    ['astral characters count once', '\u{1F600}'.repeat(50000), 200004, true],
    ['under the limit never', 'a'.repeat(49999), 10 ** 9, false],
    ['no size known', full, undefined, false],
  ])('%s', (_n, content, size, expected) => {
    expect(isCutShort(content, size)).toBe(expected);
  });
});

describe('isReadOnly', () => {
  const cut = 'a'.repeat(50000);
  test.each([
    ['the agent says so for a short file', { content: 'caf\uFFFD', size: 4, readOnly: true }, true],
    ["the agent's no wins over the size guess", { content: cut, size: 90000, readOnly: false }, false],
    ['an older agent: a cut-short file is guessed', { content: cut, size: 90000 }, true],
    ['an older agent: a whole file is not', { content: 'abc', size: 3 }, false],
    ['an older agent without a size', { content: cut }, false],
  ])('%s', (_n, file, expected) => {
    expect(isReadOnly({ path: 'f', ...file })).toBe(expected);
  });
});

describe('readOnlyNotice', () => {
  test.each([
    ['pt', 'a NUL byte', 'x\u0000y', READ_ONLY_NOTICES.pt.notText],
    ['en', 'a NUL byte', 'x\u0000y', READ_ONLY_NOTICES.en.notText],
    ['pt', 'one character under the limit', 'a'.repeat(49999), READ_ONLY_NOTICES.pt.notText],
    ['pt', 'at the limit', 'a'.repeat(50000), READ_ONLY_NOTICES.pt.notTextOrCut],
    ['en', 'at the limit in astral characters', '\u{1F600}'.repeat(50000), READ_ONLY_NOTICES.en.notTextOrCut],
    ['en', 'half the limit in astral characters (its UTF-16 length is the limit)', '\u{1F600}'.repeat(25000), READ_ONLY_NOTICES.en.notText],
  ] as const)('%s: %s', (lang, _n, content, expected) => {
    expect(readOnlyNotice(content, lang)).toBe(expected);
  });

  test('the texts say why, in either language', () => {
    expect(READ_ONLY_NOTICES.pt.notTextOrCut).toBe(
      'Somente leitura: o arquivo nao e texto UTF-8 ou foi cortado em 50000 caracteres; salvar o substituiria.',
    );
    expect(READ_ONLY_NOTICES.en.notTextOrCut).toBe(
      'Read-only: the file is not UTF-8 text or was cut at 50000 characters; saving would replace it.',
    );
    expect(READ_ONLY_NOTICES.pt.notText).toBe('Somente leitura: o arquivo nao e texto UTF-8; salvar o substituiria.');
    expect(READ_ONLY_NOTICES.en.notText).toBe('Read-only: the file is not UTF-8 text; saving would replace it.');
  });
});

async function openFile(path: string, content: string, size?: number, readOnly?: boolean) {
  await act(async () => store().viewFile(path, content, size, readOnly));
}

describe('CodeEditorPanel', () => {
  function setup() {
    const onSave = vi.fn();
    const view = render(<CodeEditorPanel onSave={onSave} />);
    const saveButton = () => screen.getByRole('button', { name: 'Salvar' }) as HTMLButtonElement;
    const box = () => screen.getByLabelText('editor') as HTMLTextAreaElement;
    return { onSave, saveButton, box, ...view };
  }

  it('draws nothing without a file', () => {
    const { container } = setup();
    expect(container.innerHTML).toBe('');
  });

  it('creates the editor with the file text and its language', async () => {
    const { container } = setup();
    await openFile('src/lib.rs', 'fn main() {}');
    expect(created[0].options).toEqual({ value: 'fn main() {}', language: 'rust', readOnly: false });
    expect(container.querySelector('.code-editor-path')!.getAttribute('title')).toBe('src/lib.rs');
    expect(screen.getByTitle('Salvar (Ctrl+S)')).toBeTruthy();
  });

  it('shows "Loading..." until the editor is ready, and keeps it when loading fails', async () => {
    failLoad = true;
    const { saveButton } = setup();
    await openFile('a.ts', 'x');
    expect(screen.getByText('Loading...')).toBeTruthy();
    expect(saveButton().disabled).toBe(true);
  });

  it('typing sets the mark, undoing the change clears it', async () => {
    const { box, saveButton } = setup();
    await openFile('a.ts', 'abc');
    expect(screen.queryByText('Loading...')).toBeNull();
    fireEvent.input(box(), { target: { value: 'abcd' } });
    expect(screen.getByText('modificado')).toBeTruthy();
    expect(saveButton().disabled).toBe(false);
    fireEvent.input(box(), { target: { value: 'abc' } });
    expect(screen.queryByText('modificado')).toBeNull();
    expect(saveButton().disabled).toBe(true);
  });

  it('Ctrl+S saves only after a change, and the mark waits for the agent to confirm that path', async () => {
    const { box, onSave, container } = setup();
    await openFile('a.ts', 'abc');
    const panel = container.querySelector('.code-editor-panel')!;
    const ctrlS = () => {
      const ev = new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true, cancelable: true });
      box().dispatchEvent(ev);
      return ev;
    };
    const marked = () => screen.queryByText('modificado') !== null;
    expect(ctrlS().defaultPrevented).toBe(true);
    expect(onSave).not.toHaveBeenCalled();
    fireEvent.input(box(), { target: { value: 'abcX' } });
    act(() => void ctrlS());
    expect(onSave.mock.calls).toEqual([['a.ts', 'abcX']]);
    expect(marked()).toBe(true);
    act(() => store().answerSave('a.ts', false));
    expect(marked()).toBe(true);
    fireEvent.keyDown(panel, { key: 'S', ctrlKey: true, shiftKey: true });
    fireEvent.keyDown(panel, { key: 's', metaKey: true });
    expect(onSave.mock.calls).toEqual([['a.ts', 'abcX'], ['a.ts', 'abcX']]);
    act(() => store().answerSave('b.ts', true));
    expect(marked()).toBe(true);
    act(() => store().answerSave('a.ts', true));
    expect(marked()).toBe(false);
    // From now on the text on disk is the saved one.
    fireEvent.input(box(), { target: { value: 'abc' } });
    expect(marked()).toBe(true);
    fireEvent.input(box(), { target: { value: 'abcX' } });
    expect(marked()).toBe(false);
  });

  it('answers settle the saves in the order they were sent; typing after a save keeps the mark', async () => {
    const { box, onSave, saveButton } = setup();
    await openFile('a.ts', 'v0');
    const marked = () => screen.queryByText('modificado') !== null;
    for (const text of ['v1', 'v2']) {
      fireEvent.input(box(), { target: { value: text } });
      await userEvent.click(saveButton());
    }
    fireEvent.input(box(), { target: { value: 'v3' } });
    expect(onSave.mock.calls).toEqual([['a.ts', 'v1'], ['a.ts', 'v2']]);
    act(() => store().answerSave('a.ts', true)); // v1 is on disk
    act(() => store().answerSave('a.ts', false)); // v2 is not
    expect(marked()).toBe(true);
    fireEvent.input(box(), { target: { value: 'v2' } });
    expect(marked()).toBe(true);
    fireEvent.input(box(), { target: { value: 'v1' } });
    expect(marked()).toBe(false);
    expect(saveButton().disabled).toBe(true);
  });

  it('an answer for a save this editor did not send clears nothing', async () => {
    const { box } = setup();
    await openFile('a.ts', 'abc');
    fireEvent.input(box(), { target: { value: 'abcd' } });
    act(() => store().answerSave('a.ts', true));
    expect(screen.getByText('modificado')).toBeTruthy();
  });

  it('another file starts afresh: no mark, disabled button, a new editor', async () => {
    const { box, saveButton } = setup();
    await openFile('a.ts', 'AAA');
    fireEvent.input(box(), { target: { value: 'AAA changed' } });
    await openFile('b.ts', 'BBB');
    expect(created).toHaveLength(2);
    expect(created[0].disposed).toBe(true);
    expect(box().value).toBe('BBB');
    expect(screen.queryByText('modificado')).toBeNull();
    expect(saveButton().disabled).toBe(true);
  });

  // The fake editor reports a change even when read-only; the real one takes none.
  test.each([
    ['pt', 'not UTF-8 by the agent', 'latin1.txt', 'caf\uFFFD', 4, true, READ_ONLY_NOTICES.pt.notText],
    ['en', 'not UTF-8 by the agent', 'latin1.txt', 'caf\uFFFD', 4, true, READ_ONLY_NOTICES.en.notText],
    ['pt', 'cut by the agent', 'big.log', 'a'.repeat(50000), 80000, true, READ_ONLY_NOTICES.pt.notTextOrCut],
    ['en', 'cut, from an older agent', 'big.log', 'a'.repeat(50000), 80000, undefined, READ_ONLY_NOTICES.en.notTextOrCut],
    ['pt', 'editable by the agent', 'a.txt', 'cafe', 4, false, null],
    ['pt', 'editable, from an older agent', 'a.txt', 'cafe', 4, undefined, null],
  ] as const)('%s: a file %s', async (lang, _n, path, content, size, readOnly, notice) => {
    store().setLang(lang);
    const { box, onSave, saveButton, container } = setup();
    await openFile(path, content, size, readOnly);
    expect(created[0].options.readOnly).toBe(notice !== null);
    expect(container.querySelector('.code-editor-notice')?.textContent ?? null).toBe(notice);
    fireEvent.input(box(), { target: { value: 'shorter' } });
    fireEvent.keyDown(container.querySelector('.code-editor-panel')!, { key: 's', ctrlKey: true });
    fireEvent.input(box(), { target: { value: 'short' } });
    expect(saveButton().disabled).toBe(notice !== null);
    await userEvent.click(saveButton());
    expect(onSave.mock.calls).toEqual(notice === null ? [[path, 'shorter'], [path, 'short']] : []);
  });

  it('closing the right panel discards the editor', async () => {
    const { container } = setup();
    await openFile('a.ts', 'x');
    await act(async () => store().closeRightPanel());
    expect(created[0].disposed).toBe(true);
    expect(container.innerHTML).toBe('');
  });
});

describe('DiffViewer', () => {
  test.each([
    ['+added', 'added'],
    ['+++ b/file', ''],
    ['-removed', 'removed'],
    ['--- a/file', ''],
    ['@@ -1,2 +1,3 @@', 'hunk'],
    [' context', ''],
    ['', ''],
  ])('%j is %j', (line, cls) => {
    expect(diffLineClass(line)).toBe(cls);
  });

  it('a new file: header lines plain, one hunk, then added lines; footer and counts', () => {
    store().addFileEdit({
      callId: 'auto_1',
      path: 'src/new.ts',
      isNew: true,
      diff: '--- /dev/null\n+++ b/src/new.ts\n@@ -0,0 +1,2 @@\n+a\n+b',
      additions: 2,
      deletions: 0,
    });
    const { container } = render(<DiffViewer />);
    expect([...container.querySelectorAll('.diff-line')].map((e) => e.className)).toEqual([
      'diff-line',
      'diff-line',
      'diff-line hunk',
      'diff-line added',
      'diff-line added',
    ]);
    expect(container.querySelector('.diff-path')!.textContent).toBe('(novo) src/new.ts');
    expect(container.querySelector('.diff-stats')!.textContent).toBe('+2 -0');
    expect(screen.getByText('Aplicado automaticamente')).toBeTruthy();
  });

  it('closing the diff also closes the file shown above it', async () => {
    store().viewFile('a.ts', 'x');
    store().addFileEdit({ callId: 'c', path: 'a.ts', isNew: false, diff: '-x\n+y', additions: 1, deletions: 1 });
    render(<DiffViewer />);
    await userEvent.click(screen.getByText('x'));
    expect(store()).toMatchObject({ rightPanelOpen: false, viewingFile: null, viewingDiff: null });
  });
});

describe('saving through the agent connection', () => {
  function renderApp() {
    FakeSocket.all = [];
    render(<AppLayout createConnection={() => new AgentConnection((u) => new FakeSocket(u))} />);
    const socket = FakeSocket.all[0];
    act(() => socket.open());
    const saves = () => socket.sent.filter((m) => m.type === 'save_file');
    const systemTexts = () => store().messages.filter((m) => m.role === 'system').map((m) => m.content);
    const marked = () => screen.queryByText('modificado') !== null;
    const typeAndSave = async (text: string) => {
      fireEvent.input(screen.getByLabelText('editor'), { target: { value: text } });
      fireEvent.keyDown(document.querySelector('.code-editor-panel')!, { key: 's', ctrlKey: true });
      const button = screen.getByRole('button', { name: 'Salvar' }) as HTMLButtonElement;
      if (!button.disabled) await userEvent.click(button);
    };
    return { socket, saves, systemTexts, marked, typeAndSave };
  }

  it('a file the agent calls read-only sends no save_file by any means; an editable one does', async () => {
    store().setLang('pt');
    const { socket, saves, typeAndSave } = renderApp();
    await act(async () => socket.receive({ type: 'file_content', path: 'latin1.txt', content: 'caf\uFFFD', size: 4, read_only: true }));
    await typeAndSave('cafe');
    expect(screen.getByText(READ_ONLY_NOTICES.pt.notText)).toBeTruthy();
    expect(saves()).toEqual([]);

    await act(async () => socket.receive({ type: 'file_content', path: 'a.txt', content: 'cafe', size: 4, read_only: false }));
    expect(document.querySelector('.code-editor-notice')).toBeNull();
    await typeAndSave('cafe!');
    expect(saves()).toEqual([
      { type: 'save_file', path: 'a.txt', content: 'cafe!' },
      { type: 'save_file', path: 'a.txt', content: 'cafe!' },
    ]);
  });

  test.each([
    ['pt', 'Falha ao salvar: src/a.ts \u2014 Permission denied'],
    ['en', 'Failed to save: src/a.ts \u2014 Permission denied'],
  ] as const)('%s: a failed save is told in the chat and keeps the mark; only a success for that path clears it', async (lang, failure) => {
    store().setLang(lang);
    const { socket, systemTexts, marked, typeAndSave } = renderApp();
    await act(async () => socket.receive({ type: 'file_content', path: 'src/a.ts', content: 'x', size: 1, read_only: false }));
    await typeAndSave('y');
    act(() => socket.receive({ type: 'file_saved', path: 'src/a.ts', success: false, error: 'Permission denied' }));
    expect(systemTexts()).toEqual([failure]);
    expect(marked()).toBe(true);
    act(() => socket.receive({ type: 'file_saved', path: 'src/b.ts', success: true }));
    expect(marked()).toBe(true);
    act(() => socket.receive({ type: 'file_saved', path: 'src/a.ts', success: true }));
    expect(marked()).toBe(false);
    expect(systemTexts()).toEqual([failure, 'Arquivo salvo: src/b.ts', 'Arquivo salvo: src/a.ts']);
  });
});
