import { describe, expect, it, test, vi } from 'vitest';
import { act, createEvent, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useAppStore } from '../store/appStore';
import type { FileTreeNode } from '../store/records';
import { fileIcon } from './fileIcons';
import { formatSize } from './formatSize';
import { FileTreePanel } from './FileTreePanel';
import { ContextBar } from './ContextBar';
import { ContextUsageBar } from './ContextUsageBar';
import { Sidebar } from './Sidebar';

const store = () => useAppStore.getState();

describe('formatSize', () => {
  test.each([
    [0, '0B'],
    [512, '512B'],
    [1023, '1023B'],
    [1024, '1.0KB'],
    [1536, '1.5KB'],
    [1048575, '1024.0KB'],
    [1048576, '1.0MB'],
    [5 * 1048576 + 104858, '5.1MB'],
    [undefined, '0B'],
  ])('%s -> %s', (n, expected) => {
    expect(formatSize(n)).toBe(expected);
  });
});

describe('file icons', () => {
  test.each([
    ['index.php', '\u{1F418}'],
    ['a.py', '\u{1F40D}'],
    ['App.TSX', '\u24C9'],
    ['a.jsx', '\u{1F7E1}'],
    ['s.css', '\u{1F3A8}'],
    ['i.html', '\u{1F310}'],
    ['config.YML', '\u2699'],
    ['p.json', '\u2699'],
    ['README.md', '\u{1F4DD}'],
    ['q.sql', '\u{1F5C3}'],
    ['run.sh', '\u{1F4BB}'],
    ['base.html.twig', '\u{1F33F}'],
    ['notes.txt', '\u{1F4C4}'],
    ['Makefile', '\u{1F4C4}'],
    ['.env', '\u{1F4C4}'],
    ['php', '\u{1F418}'],
    ['constructor', '\u{1F4C4}'],
  ])('%s', (name, icon) => {
    expect(fileIcon(name)).toBe(icon);
  });
});

const tree: FileTreeNode[] = [
  {
    name: 'src',
    path: 'src',
    type: 'directory',
    children: [
      { name: 'lib', path: 'src/lib', type: 'directory', children: [{ name: 'deep.ts', path: 'src/lib/deep.ts', type: 'file', size: 10 }] },
      { name: 'main.ts', path: 'src/main.ts', type: 'file', size: 1023 },
    ],
  },
  { name: 'README.md', path: 'README.md', type: 'file', size: 1024 },
];

function renderTree() {
  const handlers = { onViewFile: vi.fn(), onAddContext: vi.fn(), onRefresh: vi.fn() };
  const view = render(<FileTreePanel {...handlers} />);
  const row = (name: string) => screen.getByText(name).closest('.tree-node') as HTMLElement;
  const names = () => [...view.container.querySelectorAll('.tree-name')].map((e) => e.textContent);
  return { ...handlers, ...view, row, names };
}

describe('FileTreePanel', () => {
  test.each([
    ['', 'Abra uma pasta para comecar'],
    ['/home/u/proj', 'Carregando...'],
  ])('empty tree with project %j says %s', (project, text) => {
    store().setProjectPath(project);
    renderTree();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('header shows the project name and refreshes', async () => {
    store().setProjectPath('/home/u/proj');
    const { onRefresh, container } = renderTree();
    const name = container.querySelector('.file-tree-project')!;
    expect(name.textContent).toBe('proj');
    expect(name.getAttribute('title')).toBe('/home/u/proj');
    await userEvent.click(screen.getByTitle('Atualizar arvore de arquivos'));
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });

  it('top-level directories start expanded, deeper ones collapsed; rows carry type, depth and tooltips', () => {
    store().setFileTree(tree);
    const { row, names } = renderTree();
    expect(names()).toEqual(['src', 'lib', 'main.ts', 'README.md']);
    expect(row('src').className).toBe('tree-node directory');
    expect(row('src').textContent).toContain('\u25BE');
    expect(row('lib').textContent).toContain('\u25B8');
    expect(row('lib').style.paddingLeft).toBe('24px');
    expect(row('main.ts').getAttribute('title')).toBe('src/main.ts (1023B) \u2014 arraste para adicionar ao contexto');
    expect(row('README.md').getAttribute('title')).toBe('README.md (1.0KB) \u2014 arraste para adicionar ao contexto');
    expect(row('src').getAttribute('title')).toBe('src');
    expect(row('src').getAttribute('draggable')).toBe('false');
  });

  it('expanded state follows the path across new trees and a collapsed parent', async () => {
    store().setFileTree(tree);
    const { row, names } = renderTree();
    await userEvent.click(row('lib'));
    expect(names()).toContain('deep.ts');
    act(() => store().setFileTree(structuredClone(tree)));
    expect(names()).toContain('deep.ts');
    await userEvent.click(row('src'));
    expect(names()).toEqual(['src', 'README.md']);
    await userEvent.click(row('src'));
    expect(names()).toContain('deep.ts');
  });

  it('click on a file views it; right-click adds it once and never opens the menu', () => {
    store().setFileTree(tree);
    store().setContextFiles(['README.md']);
    const { row, onViewFile, onAddContext } = renderTree();
    fireEvent.click(row('main.ts'));
    expect(onViewFile).toHaveBeenCalledWith('src/main.ts');
    for (const [name, adds] of [['main.ts', true], ['README.md', false], ['src', false]] as const) {
      onAddContext.mockClear();
      const ev = createEvent.contextMenu(row(name));
      fireEvent(row(name), ev);
      expect(ev.defaultPrevented).toBe(true);
      expect(onAddContext.mock.calls).toEqual(adds ? [[[row(name).title.split(' ')[0]]]] : []);
    }
    expect(row('README.md').className).toBe('tree-node file in-context');
    expect(row('README.md').querySelector('.ctx-badge')!.textContent).toBe('ctx');
  });

  it('a dragged file carries its path as plain text and offers a copy', () => {
    store().setFileTree(tree);
    const { row } = renderTree();
    const data: Record<string, string> = {};
    const dataTransfer = { setData: (t: string, v: string) => (data[t] = v), effectAllowed: '' };
    fireEvent.dragStart(row('main.ts'), { dataTransfer });
    expect(data).toEqual({ 'text/plain': 'src/main.ts' });
    expect(dataTransfer.effectAllowed).toBe('copy');
  });

  it('draws only the rows in view of a very large tree', () => {
    const files: FileTreeNode[] = Array.from({ length: 5000 }, (_, i) => ({ name: `f${i}.ts`, path: `big/f${i}.ts`, type: 'file', size: i }));
    store().setFileTree([{ name: 'big', path: 'big', type: 'directory', children: files }]);
    const { container } = renderTree();
    const drawn = container.querySelectorAll('.tree-node').length;
    expect(drawn).toBeGreaterThan(10);
    expect(drawn).toBeLessThan(200);
    expect((container.querySelector('.file-tree-rows') as HTMLElement).style.height).toBe(`${5001 * 24}px`);
    const scroller = container.querySelector('.file-tree-scroll') as HTMLElement;
    scroller.scrollTop = 24 * 3000;
    fireEvent.scroll(scroller);
    expect(screen.getByText('f2999.ts')).toBeTruthy();
    expect(screen.queryByText('f10.ts')).toBeNull();
  });
});

describe('ContextBar', () => {
  it('shows the hint when empty', () => {
    const { container } = render(<ContextBar onAddContext={vi.fn()} onRemoveContext={vi.fn()} />);
    expect(container.firstElementChild!.className).toBe('context-bar empty');
    expect(screen.getByText('Arraste arquivos aqui para adicionar ao contexto do agente')).toBeTruthy();
  });

  it('shows one chip per file with a remove button', async () => {
    store().setContextFiles(['src/app/main.ts', 'README.md']);
    const onRemove = vi.fn();
    const { container } = render(<ContextBar onAddContext={vi.fn()} onRemoveContext={onRemove} />);
    expect(screen.getByText('Contexto:')).toBeTruthy();
    expect([...container.querySelectorAll('.context-chip-name')].map((e) => e.textContent)).toEqual(['main.ts', 'README.md']);
    await userEvent.click(screen.getByTitle('Remover src/app/main.ts'));
    expect(onRemove).toHaveBeenCalledWith(['src/app/main.ts']);
  });

  test.each([
    ['a tree file', 'src/main.ts', [['src/main.ts']]],
    ['selected text', 'some words', [['some words']]],
    ['nothing', '', []],
  ])('dropping %s', (_n, text, calls) => {
    const onAdd = vi.fn();
    const { container } = render(<ContextBar onAddContext={onAdd} onRemoveContext={vi.fn()} />);
    const bar = container.firstElementChild!;
    const over = createEvent.dragOver(bar, { dataTransfer: { dropEffect: 'none' } });
    fireEvent(bar, over);
    expect(over.defaultPrevented).toBe(true);
    fireEvent.drop(bar, { dataTransfer: { getData: (t: string) => (t === 'text/plain' ? text : '') } });
    expect(onAdd.mock.calls).toEqual(calls.map((c) => [c]));
  });
});

describe('ContextUsageBar', () => {
  test.each([
    [0, null, null],
    [-1, null, null],
    [12.3, 'var(--bright-cyan)', '12%'],
    [69.5, 'var(--bright-cyan)', '70%'],
    [70, 'rgb(240, 173, 78)', '70%'],
    [89.9, 'rgb(240, 173, 78)', '90%'],
    [90, 'rgb(255, 68, 68)', '90%'],
    [100, 'rgb(255, 68, 68)', '100%'],
  ])('%s%%', (pct, color, label) => {
    store().setContextPercentage(pct);
    const { container } = render(<ContextUsageBar />);
    const fill = container.querySelector('.context-usage-fill') as HTMLElement | null;
    if (color === null) {
      expect(container.innerHTML).toBe('');
      return;
    }
    expect(fill!.style.background).toBe(color);
    expect(fill!.style.width).toBe(`${Math.min(pct, 100)}%`);
    expect(container.querySelector('.context-usage-label')!.textContent).toBe(label);
  });

  it('shows the warning until a reset, also after a new report', () => {
    store().setContextPercentage(86);
    store().setContextWarning('Contexto em 86%');
    const { container } = render(<ContextUsageBar />);
    act(() => store().setContextPercentage(87));
    expect(container.querySelector('.context-usage-warning')!.textContent).toBe('Contexto em 86%');
    act(() => store().reset());
    expect(container.innerHTML).toBe('');
  });
});

describe('Sidebar', () => {
  it('without a project', () => {
    render(<Sidebar onOpenFolder={vi.fn()} />);
    expect(screen.getByText('Abrir pasta...')).toBeTruthy();
    expect(screen.getByText('Nenhum projeto aberto')).toBeTruthy();
    expect(screen.getByText('Norvale \u00B7 Tavio Code v2.0')).toBeTruthy();
  });

  it('with a project shows its name and full path', () => {
    store().setProjectPath('/home/u/shop');
    const { container } = render(<Sidebar onOpenFolder={vi.fn()} />);
    expect(container.querySelector('.project-name')!.textContent).toBe('shop');
    expect(container.querySelector('.project-path')!.textContent).toBe('/home/u/shop');
    expect(container.querySelector('.project-box')!.getAttribute('title')).toBe('/home/u/shop');
  });

  test.each([
    ['a folder', '/home/u/p', ['/home/u/p']],
    ['a cancel', null, []],
    ['several paths', ['/a', '/b'], []],
  ])('the native dialog answering %s', async (_n, answer, calls) => {
    const invoke = vi.fn().mockResolvedValue(answer);
    window.__TAVIO_NATIVE__ = { invoke };
    try {
      const onOpen = vi.fn();
      render(<Sidebar onOpenFolder={onOpen} />);
      await userEvent.click(screen.getByText('Abrir pasta...'));
      expect(invoke).toHaveBeenCalledWith('dialog:open', { directory: true, multiple: false, title: 'Selecionar pasta do projeto' });
      expect(onOpen.mock.calls).toEqual(calls.map((c) => [c]));
    } finally {
      delete window.__TAVIO_NATIVE__;
    }
  });

  test.each([
    ['an absolute path', '  /srv/app ', [['/srv/app']]],
    ['a relative path', 'app', []],
    ['cancel', null, []],
  ])('without a shell, a prompt answering %s', async (_n, answer, calls) => {
    vi.spyOn(window, 'prompt').mockReturnValue(answer);
    const onOpen = vi.fn();
    render(<Sidebar onOpenFolder={onOpen} />);
    await userEvent.click(screen.getByText('Abrir pasta...'));
    expect(onOpen.mock.calls).toEqual(calls);
  });

  it('"Nova conversa" empties the chat and closes the panel but keeps chips and tree', async () => {
    store().setFileTree(tree);
    store().setContextFiles(['README.md']);
    store().addMessage({ id: '1', role: 'user', content: 'x' });
    store().viewFile('a', 'b');
    render(<Sidebar onOpenFolder={vi.fn()} />);
    await userEvent.click(screen.getByText('Nova conversa'));
    expect(store()).toMatchObject({ messages: [], rightPanelOpen: false, contextFiles: ['README.md'], fileTree: tree });
  });
});
