import { beforeEach, describe, expect, it, test, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MenuBar } from './MenuBar';
import { MENU_DEFINITIONS } from './menuDefinitions';
import { initialLanguage } from '../store/language';
import { ChatHeader } from './ChatHeader';
import { AppRoot } from './AppRoot';
import { AppLayout } from './AppLayout';
import { resetAppStore, useAppStore } from '../store/appStore';
import { AgentConnection } from '../connection/AgentConnection';
import { FakeSocket } from '../test/fakeSocket';

const store = () => useAppStore.getState();
const setNavigatorLanguage = (lang: string) =>
  Object.defineProperty(navigator, 'language', { value: lang, configurable: true });

// The store reads the webview's language when it is created: create it again after setting it.
beforeEach(() => {
  setNavigatorLanguage('pt-BR');
  resetAppStore();
});

describe('initialLanguage', () => {
  test.each([
    ['en', 'pt-BR', 'en'],
    ['pt', 'en-US', 'pt'],
    [null, 'pt-BR', 'pt'],
    [null, 'pt', 'pt'],
    [null, 'PT-pt', 'pt'],
    [null, 'en-US', 'en'],
    [null, undefined, 'en'],
    ['fr', 'de', 'en'],
  ] as const)('stored %j, webview %j -> %s', (stored, preferred, expected) => {
    expect(initialLanguage(stored, preferred)).toBe(expected);
  });
});

describe('MenuBar', () => {
  const triggers = () => [...document.querySelectorAll('.menu-trigger')].map((e) => e.textContent);

  it('menus in Portuguese; switching to English is stored and survives a restart', async () => {
    const view = render(<MenuBar onCommand={vi.fn()} />);
    expect(triggers()).toEqual(['Sessao', 'Contexto', 'Codigo', 'Ajuda']);
    const lang = screen.getByRole('button', { name: 'PT' });
    expect(lang.getAttribute('title')).toBe('Switch to English');
    await userEvent.click(lang);
    expect(triggers()).toEqual(['Session', 'Context', 'Code', 'Help']);
    expect(localStorage.getItem('tavio-code-lang')).toBe('en');
    expect(screen.getByRole('button', { name: 'EN' }).getAttribute('title')).toBe('Mudar para Portugues');
    view.unmount();
    render(<MenuBar onCommand={vi.fn()} />);
    expect(triggers()).toEqual(['Session', 'Context', 'Code', 'Help']);
  });

  it('click opens and closes; pointing at another trigger switches; a press outside closes', async () => {
    const user = userEvent.setup();
    render(
      <div>
        <MenuBar onCommand={vi.fn()} />
        <div>chat area</div>
      </div>,
    );
    const items = () => screen.queryAllByRole('menuitem').map((e) => e.querySelector('.menu-item-label')!.textContent);
    await user.hover(screen.getByText('Contexto'));
    expect(items()).toEqual([]);
    await user.click(screen.getByText('Sessao'));
    expect(items()).toEqual([
      'Conversas anteriores\u2026', 'Limpar conversa', 'Resetar tudo', 'Compactar contexto', 'Indexar projeto (RAG)', 'Uso de tokens',
      'Configurar modelo\u2026',
    ]);
    await user.hover(screen.getByText('Contexto'));
    expect(items()).toEqual(['Listar contexto', 'Listar arquivos', 'Remover todos']);
    await user.click(screen.getByText('Contexto'));
    expect(items()).toEqual([]);
    await user.click(screen.getByText('Ajuda'));
    expect(items()).toEqual(['Comandos']);
    fireEvent.mouseDown(screen.getByText('chat area'));
    expect(items()).toEqual([]);
  });

  it('an item shows command, shortcut and tooltip; a click closes the menu and sends the command', async () => {
    const onCommand = vi.fn();
    render(<MenuBar onCommand={onCommand} />);
    await userEvent.click(screen.getByText('Sessao'));
    const clear = screen.getByText('Limpar conversa').closest('.menu-item')!;
    expect(clear.querySelector('.menu-item-command')!.textContent).toBe('/clear');
    expect(clear.querySelector('.menu-item-shortcut')!.textContent).toBe('Ctrl+L');
    expect(clear.querySelector('.menu-item-tooltip')!.textContent).toBe('Limpa o historico de mensagens da conversa atual');
    fireEvent.mouseDown(document.body);
    await userEvent.click(screen.getByText('Contexto'));
    await userEvent.click(screen.getByText('Remover todos'));
    expect(onCommand).toHaveBeenCalledWith('/drop');
    expect(screen.queryAllByRole('menuitem')).toEqual([]);
  });

  it('Ctrl+L is a label only', () => {
    const onCommand = vi.fn();
    render(<MenuBar onCommand={onCommand} />);
    fireEvent.keyDown(document.body, { key: 'l', ctrlKey: true });
    expect(onCommand).not.toHaveBeenCalled();
  });

  it('the menu table holds every command once, in order, the model page and the conversations panel', () => {
    expect(MENU_DEFINITIONS.flatMap((m) => m.items.map((i) => i.command ?? i.page ?? i.panel))).toEqual([
      'conversations', '/clear', '/reset', '/compact', '/rag', '/tokens', '/dashboard/model', '/context', '/ls', '/drop', '/diff', '/undo', '/commit', '/help',
    ]);
  });

  describe('"Configurar modelo…" opens the account service\'s model page in the browser', () => {
    const PAGE = 'http://10.0.0.7:9000/dashboard/model';
    test.each([
      ['through the shell', 'ok', { invoked: true, window: false }],
      ['in a new window when the shell refuses', 'refuses', { invoked: true, window: true }],
      ['in a new window in a plain browser', 'none', { invoked: false, window: true }],
    ] as const)('%s', async (_name, shell, expected) => {
      localStorage.setItem('tavio-code-server', 'http://10.0.0.7:9000');
      const invoke = vi.fn(async () => {
        if (shell === 'refuses') throw new Error('not_allowed');
        return null;
      });
      if (shell !== 'none') window.__TAVIO_NATIVE__ = { invoke };
      const open = vi.spyOn(window, 'open').mockReturnValue(null);
      const onCommand = vi.fn();
      try {
        render(<MenuBar onCommand={onCommand} />);
        await userEvent.click(screen.getByText('Sessao'));
        const item = screen.getByText('Configurar modelo\u2026').closest('.menu-item')!;
        expect(item.querySelector('.menu-item-command')).toBeNull();
        await userEvent.click(item);
        const calls = Number(expected.invoked) + Number(expected.window);
        await vi.waitFor(() => expect(invoke.mock.calls.length + open.mock.calls.length).toBe(calls));
        expect(invoke.mock.calls).toEqual(expected.invoked ? [['sidecar:open', { path: PAGE }]] : []);
        expect(open.mock.calls).toEqual(expected.window ? [[PAGE, '_blank', 'noopener']] : []);
        expect(onCommand).not.toHaveBeenCalled();
        expect(screen.queryAllByRole('menuitem')).toEqual([]);
      } finally {
        delete window.__TAVIO_NATIVE__;
      }
    });

    it('reads "Configure model…" in English', async () => {
      store().setLang('en');
      render(<MenuBar onCommand={vi.fn()} />);
      await userEvent.click(screen.getByText('Session'));
      expect(screen.getAllByRole('menuitem').at(-1)!.querySelector('.menu-item-label')!.textContent).toBe('Configure model\u2026');
    });
  });
});

describe('ChatHeader', () => {
  test.each([
    ['idle', 'Pronto'],
    ['thinking', 'Pensando...'],
    ['executing', 'Executando tool...'],
    ['error', 'Erro'],
  ] as const)('%s', (status, label) => {
    store().setStatus(status);
    const { container } = render(<ChatHeader />);
    expect(container.querySelector('.status-dot')!.className).toBe(`status-dot ${status}`);
    expect(container.querySelector('.status-label')!.textContent).toBe(label);
  });

  it('shows the user name when known', () => {
    useAppStore.setState({ user: { name: 'Ana' } });
    render(<ChatHeader />);
    expect(screen.getByText('Ana')).toBeTruthy();
  });
});

describe('ChatHeader sandbox control', () => {
  const button = () => document.querySelector<HTMLButtonElement>('.sandbox-mode');

  it('shows nothing until the agent names the mode', () => {
    render(<ChatHeader />);
    expect(button()).toBeNull();
  });

  test.each([
    ['pt', 'project', 'Sandbox: projeto'],
    ['pt', 'offline', 'Sandbox: offline'],
    ['pt', 'off', 'Sandbox: desligado'],
    ['en', 'project', 'Sandbox: project'],
    ['en', 'offline', 'Sandbox: offline'],
    ['en', 'off', 'Sandbox: off'],
  ] as const)('%s, %s: %s', (lang, mode, label) => {
    useAppStore.setState({ lang, sandboxMode: mode });
    render(<ChatHeader />);
    expect(button()!.textContent).toBe(label);
    // Only "off" wears the warning colour's class.
    expect(button()!.classList.contains('off')).toBe(mode === 'off');
  });

  it('offers the three modes and sends the chosen one as its command', async () => {
    const user = userEvent.setup();
    const onCommand = vi.fn();
    useAppStore.setState({ lang: 'en', sandboxMode: 'project' });
    render(<ChatHeader onCommand={onCommand} />);
    await user.click(button()!);
    const choices = screen.getAllByRole('menuitemradio');
    expect(choices.map((c) => c.querySelector('.sandbox-choice-label')!.textContent)).toEqual([
      'Sandbox: project',
      'Sandbox: offline',
      'Sandbox: off',
    ]);
    expect(choices.map((c) => c.getAttribute('aria-checked'))).toEqual(['true', 'false', 'false']);
    await user.click(choices[2]);
    expect(onCommand).toHaveBeenCalledWith('/sandbox off');
    expect(screen.queryAllByRole('menuitemradio')).toEqual([]);
    expect(button()!.textContent).toBe('Sandbox: project'); // until the agent reports the change

    await user.click(button()!);
    await user.click(document.body);
    expect(screen.queryAllByRole('menuitemradio')).toEqual([]);
    expect(onCommand).toHaveBeenCalledTimes(1);
  });
});


describe('AppRoot and AppLayout', () => {
  it('shows the sign-in screen until a token is stored', () => {
    render(<AppRoot />);
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeTruthy();
  });

  function renderApp() {
    FakeSocket.all = [];
    const view = render(<AppLayout createConnection={() => new AgentConnection((u) => new FakeSocket(u))} />);
    const socket = FakeSocket.all[0];
    act(() => socket.open());
    return { ...view, socket };
  }

  it("shows the agent's sandbox mode and sends the mode chosen in the header", async () => {
    const user = userEvent.setup();
    useAppStore.setState({ lang: 'pt', projectPath: '/home/u/proj' });
    const { socket } = renderApp();
    expect(document.querySelector('.sandbox-mode')).toBeNull();
    act(() => socket.receive({ type: 'sandbox', mode: 'project' }));
    await user.click(screen.getByText('Sandbox: projeto'));
    await user.click(screen.getByText('Sandbox: desligado'));
    expect(socket.sent.at(-1)).toEqual({ type: 'message', content: '/sandbox off', project_path: '/home/u/proj' });
    act(() => socket.receive({ type: 'sandbox', mode: 'off' }));
    expect(document.querySelector('.sandbox-mode')!.className).toBe('sandbox-mode off');
    expect(document.querySelector('.sandbox-mode')!.textContent).toBe('Sandbox: desligado');
  });

  it('binds menu, input, folder choice, tree, context and editor to the connection', async () => {
    const user = userEvent.setup();
    vi.spyOn(window, 'prompt').mockReturnValue('/home/u/proj');
    const { socket, container } = renderApp();
    expect(container.querySelector('.tavio-app > .menu-bar')).not.toBeNull();
    expect(container.querySelector('.tavio-app-body > .left-panel')).not.toBeNull();
    expect(container.querySelector('.right-panel')).toBeNull();

    await user.click(screen.getByText('Abrir pasta...'));
    expect(store().projectPath).toBe('/home/u/proj');
    expect(socket.sent).toEqual([{ type: 'browse_files', path: '/home/u/proj' }, { type: 'list_conversations' }]);

    act(() => socket.receive({ type: 'file_tree', root: '/home/u/proj', tree: [{ name: 'a.ts', path: 'a.ts', type: 'file', size: 3 }] }));
    await user.click(screen.getByText('a.ts'));
    expect(socket.sent.at(-1)).toEqual({ type: 'view_file', path: 'a.ts' });
    fireEvent.contextMenu(screen.getByText('a.ts'));
    expect(socket.sent.at(-1)).toEqual({ type: 'add_context', paths: ['a.ts'] });
    await user.click(screen.getByTitle('Atualizar arvore de arquivos'));
    expect(socket.sent.at(-1)).toEqual({ type: 'browse_files', path: '/home/u/proj' });

    await user.click(screen.getByRole('button', { name: 'Sessao' }));
    await user.click(screen.getByText('Uso de tokens'));
    expect(socket.sent.at(-1)).toEqual({ type: 'message', content: '/tokens', project_path: '/home/u/proj' });
    expect(store().messages.map((m) => m.role)).toEqual(['user', 'assistant']);

    await user.type(screen.getByRole('textbox'), 'explique{Enter}');
    expect(socket.sent.at(-1)).toEqual({ type: 'message', content: 'explique', project_path: '/home/u/proj' });

    act(() => socket.receive({ type: 'context_update', files: ['a.ts'] }));
    await user.click(screen.getByTitle('Remover a.ts'));
    expect(socket.sent.at(-1)).toEqual({ type: 'remove_context', paths: ['a.ts'] });
  });

  it('refresh without a project sends nothing', async () => {
    const { socket } = renderApp();
    await userEvent.click(screen.getByTitle('Atualizar arvore de arquivos'));
    expect(socket.sent).toEqual([]);
  });

  it('while a tool runs the header says so and the input takes no text', async () => {
    const { socket } = renderApp();
    act(() => {
      socket.receive({ type: 'status', status: 'thinking' });
      socket.receive({ type: 'tool_call_start', tool: 'glob', call_id: 'c', args: { pattern: '*' } });
    });
    expect(screen.getByText('Executando tool...')).toBeTruthy();
    expect(document.querySelector('.status-dot.executing')).not.toBeNull();
    // Read-only rather than disabled, so the focus stays in the box and Escape can stop.
    const box = screen.getByRole('textbox') as HTMLTextAreaElement;
    expect(box.readOnly).toBe(true);
    await userEvent.type(box, 'mais{Enter}');
    expect(box.value).toBe('');
    expect(socket.sent).toEqual([]);
  });

  it('Escape and Stop send cancel; the cancelled turn ends and the next message goes out', async () => {
    const user = userEvent.setup();
    const { socket, container } = renderApp();
    act(() => store().setProjectPath('/home/u/proj'));
    const box = screen.getByRole('textbox') as HTMLTextAreaElement;
    await user.type(box, 'explique{Enter}');
    act(() => socket.receive({ type: 'status', status: 'thinking' }));
    expect(document.activeElement).toBe(box);
    await user.keyboard('{Escape}');
    expect(socket.sent.at(-1)).toEqual({ type: 'cancel' });

    act(() => {
      socket.receive({ type: 'content_delta', content: 'Vou procurar' });
      socket.receive({ type: 'tool_call_start', tool: 'glob', call_id: 'c1', args: { pattern: '*.ts' } });
    });
    await user.click(screen.getByRole('button', { name: 'Parar' }));
    expect(socket.sent.filter((m) => m.type === 'cancel')).toHaveLength(2);
    act(() => socket.receive({ type: 'status', status: 'cancelled' }));

    const answer = container.querySelector('.message.assistant')!;
    expect(answer.querySelector('.message-bubble .interrupted-mark')!.textContent).toBe('interrompido');
    expect(answer.querySelector('.message-bubble')!.textContent).toBe('Vou procurar' + 'interrompido');
    expect(answer.querySelector('.tool-card')!.className).toBe('tool-card stopped');
    expect(screen.getByText('Pronto')).toBeTruthy();
    expect(box.readOnly).toBe(false);
    expect(screen.queryByRole('button', { name: 'Parar' })).toBeNull();

    await user.type(box, 'de novo{Enter}');
    expect(socket.sent.at(-1)).toEqual({ type: 'message', content: 'de novo', project_path: '/home/u/proj' });
    expect(container.querySelectorAll('.interrupted-mark')).toHaveLength(1);
  });

  it('Revert on the last file-writing turn sends /revert like the input bar, with the project folder', async () => {
    const user = userEvent.setup();
    const { socket, container } = renderApp();
    act(() => store().setProjectPath('/home/u/proj'));
    await user.type(screen.getByRole('textbox'), 'crie a.ts{Enter}');
    act(() => {
      socket.receive({ type: 'status', status: 'thinking' });
      socket.receive({ type: 'file_edit', call_id: 'auto_1', path: 'a.ts', is_new: true, original: '', modified: 'x', diff: '+x', additions: 1, deletions: 0 });
    });
    const revert = screen.getByRole('button', { name: 'Reverter' }) as HTMLButtonElement;
    expect(revert.disabled).toBe(true);
    act(() => socket.receive({ type: 'done', usage: { rounds: 1 } }));
    expect(revert.disabled).toBe(false);
    const sentBefore = socket.sent.length;
    await user.click(revert);
    expect(socket.sent.slice(sentBefore)).toEqual([{ type: 'message', content: '/revert', project_path: '/home/u/proj' }]);
    expect(store().messages.map((m) => [m.role, m.content])).toEqual([
      ['user', 'crie a.ts'],
      ['assistant', ''],
      ['user', '/revert'],
      ['assistant', ''],
    ]);
    // The command's own answer wrote nothing: the button stays on the cards of the turn before.
    act(() => {
      socket.receive({ type: 'command_result', command: '/revert', message: 'ok' });
      socket.receive({ type: 'done', usage: { rounds: 0 } });
    });
    expect(container.querySelectorAll('.file-edit-revert')).toHaveLength(1);
  });

  it('the right panel holds the editor above the diff when an edit arrives while a file is open', () => {
    const { socket, container } = renderApp();
    act(() => socket.receive({ type: 'file_content', path: 'a.ts', content: 'x', size: 1 }));
    expect(container.querySelector('.right-panel')!.children).toHaveLength(1);
    act(() =>
      socket.receive({ type: 'file_edit', call_id: 'auto_1', path: 'b.ts', is_new: true, original: '', modified: 'y', diff: '+y', additions: 1, deletions: 0 }),
    );
    expect([...container.querySelector('.right-panel')!.children].map((e) => e.className)).toEqual(['code-editor-panel', 'diff-viewer']);
  });

  it('unmounting tears the connection down without a retry', () => {
    vi.useFakeTimers();
    try {
      const { unmount } = renderApp();
      unmount();
      vi.advanceTimersByTime(10000);
      expect(FakeSocket.all).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
