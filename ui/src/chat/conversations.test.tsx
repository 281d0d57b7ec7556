import { beforeEach, describe, expect, it, test, vi } from 'vitest';
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { AppLayout } from '../layout/AppLayout';
import { AgentConnection } from '../connection/AgentConnection';
import { useAppStore } from '../store/appStore';
import type { ChatMessage } from '../store/records';
import { FakeSocket } from '../test/fakeSocket';
import { rewindFiles, shortDate } from './conversations';

// Tagged code blocks ask the editor for colours: a stand-in that knows Python only.
vi.mock('../editor/editorHost', async () => {
  const { fakeColorizer } = await import('../test/fakeColorizer');
  return { loadColorizer: async () => fakeColorizer(), editorLoaded: () => false };
});

const store = () => useAppStore.getState();
const PROJECT = '/home/u/proj';

beforeEach(() => store().setLang('pt'));

/** The app on a fake agent socket, with the project open unless told otherwise. */
function renderApp({ project = true } = {}) {
  FakeSocket.all = [];
  const view = render(<AppLayout createConnection={() => new AgentConnection((u) => new FakeSocket(u))} />);
  const socket = FakeSocket.all[0];
  act(() => socket.open());
  if (project) act(() => store().setProjectPath(PROJECT));
  socket.sent = [];
  const says = (...frames: object[]) => act(() => frames.forEach((f) => socket.receive(f)));
  const chat = () => [...view.container.querySelectorAll('.message')].map((m) => m.className.replace('message ', ''));
  return { ...view, socket, says, chat, user: userEvent.setup() };
}

const summary = (number: number, title: string, current = false, userMessages = 2) => ({
  number,
  id: `c${number}`,
  title,
  updated: `2026-12-1${number} 0${number}:30:15`,
  user_messages: userMessages,
  current,
});

const edit = (call_id: string, path: string, is_new = false) => ({
  type: 'file_edit',
  call_id,
  path,
  is_new,
  diff: `--- a/${path}\n+++ b/${path}\n@@ -1 +1 @@\n-velho\n+novo`,
  additions: 1,
  deletions: 1,
});

/** Two turns as the agent keeps them: a read and a new file, then a changed file and a second round. */
const TWO_TURNS = [
  { type: 'user', content: 'crie calc.py', number: 1 },
  { type: 'tool', tool: 'read_file', call_id: 'c1', args: { absolute_path: '/p/README.md' }, result: '# Demo' },
  { type: 'answer', content: 'Criei o modulo.', reasoning: 'O usuario quer um modulo.' },
  edit('auto_1', 'calc.py', true),
  { type: 'answer', content: ' Tudo pronto.', reasoning: 'Nada falta.' },
  { type: 'user', content: 'mude notes.txt\ne calc.py', number: 2 },
  { type: 'tool', tool: 'glob', call_id: 'c2', args: { pattern: '*.txt' } },
  edit('auto_2', 'notes.txt'),
  edit('auto_3', 'calc.py'),
  { type: 'answer', content: 'Mudei os dois.', reasoning: '' },
];

describe('the list of kept conversations', () => {
  const openList = async (user: ReturnType<typeof userEvent.setup>, menu = 'Sessao', item = 'Conversas anteriores\u2026') => {
    await user.click(screen.getByRole('button', { name: menu }));
    await user.click(screen.getByText(item));
  };

  it('with no folder open the item is disabled: a click neither asks nor opens anything', async () => {
    const { socket, user } = renderApp({ project: false });
    await user.click(screen.getByRole('button', { name: 'Sessao' }));
    const item = screen.getByText('Conversas anteriores\u2026').closest('.menu-item')!;
    expect(item.getAttribute('aria-disabled')).toBe('true');
    await user.click(item);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(socket.sent).toEqual([]);
  });

  test.each([
    ['pt', 'Sessao', 'Conversas anteriores\u2026', 'Conversas anteriores', ['2 mensagens', '1 mensagem'], 'atual'],
    ['en', 'Session', 'Previous conversations\u2026', 'Previous conversations', ['2 messages', '1 message'], 'current'],
  ] as const)('%s: asks the agent when it opens, lists newest first, and a click resumes one', async (lang, menu, item, title, counts, mark) => {
    act(() => store().setLang(lang));
    const { socket, says, user } = renderApp();
    await openList(user, menu, item);
    const dialog = screen.getByRole('dialog', { name: title });
    expect(socket.sent).toEqual([{ type: 'list_conversations' }]);
    expect(dialog.querySelector('.conversations-note')!.textContent).toBe(lang === 'pt' ? 'Carregando...' : 'Loading...');

    says({ type: 'conversation_list', conversations: [summary(2, 'mude notes.txt', true), summary(1, 'crie calc.py', false, 1)] });
    const rows = within(dialog).getAllByRole('button', { name: /calc|notes/ });
    expect(rows.map((r) => [...r.children].map((c) => c.textContent))).toEqual([
      ['mude notes.txt', mark, `2026-12-12 02:30 \u00B7 ${counts[0]}`],
      ['crie calc.py', `2026-12-11 01:30 \u00B7 ${counts[1]}`],
    ]);
    expect(document.activeElement).toBe(rows[0]);

    await user.click(rows[1]);
    expect(socket.sent.at(-1)).toEqual({ type: 'message', content: '/resume 1', project_path: PROJECT });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  test.each([
    ['pt', 'Nenhuma conversa salva neste projeto.'],
    ['en', 'No saved conversation in this project.'],
  ] as const)('%s: an empty list says so', async (lang, text) => {
    act(() => store().setLang(lang));
    const { says, user } = renderApp();
    await openList(user, lang === 'pt' ? 'Sessao' : 'Session', lang === 'pt' ? 'Conversas anteriores\u2026' : 'Previous conversations\u2026');
    says({ type: 'conversation_list', conversations: [] });
    expect(screen.getByRole('dialog').querySelector('.conversations-note')!.textContent).toBe(text);
  });

  it('nothing can be resumed while the agent works; Escape closes the list without sending', async () => {
    const { socket, says, user } = renderApp();
    says({ type: 'conversation_list', conversations: [summary(1, 'crie calc.py')] });
    await openList(user);
    says({ type: 'status', status: 'thinking' });
    const row = within(screen.getByRole('dialog')).getByRole('button', { name: /crie calc\.py/ }) as HTMLButtonElement;
    expect(row.disabled).toBe(true);
    await user.click(row);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(socket.sent).toEqual([{ type: 'list_conversations' }]);
  });

  it('another project forgets the list of the one before until its own comes', async () => {
    const { says, socket, user } = renderApp();
    says({ type: 'conversation_list', conversations: [summary(1, 'crie calc.py')] });
    vi.spyOn(window, 'prompt').mockReturnValue('/home/u/outro');
    await user.click(document.querySelector('.project-box')!);
    expect(socket.sent).toEqual([{ type: 'browse_files', path: '/home/u/outro' }, { type: 'list_conversations' }]);
    expect(store().conversationList).toBeNull();
  });
});

describe('the empty chat offers to resume the last conversation', () => {
  test.each([
    ['an older conversation kept: offered', [summary(2, 'atual', true), summary(1, 'antiga')], true],
    ['only the current one: not offered', [summary(1, 'atual', true)], false],
    ['none kept: not offered', [], false],
  ])('%s', (_name, conversations, offered) => {
    renderApp();
    act(() => store().setConversationList(conversations.map((c) => ({ ...c, userMessages: c.user_messages }))));
    expect(screen.queryByRole('button', { name: 'Retomar a ultima conversa' }) !== null).toBe(offered);
  });

  test.each([
    ['pt', 'Retomar a ultima conversa'],
    ['en', 'Resume the last conversation'],
  ] as const)('%s: the button sends /resume, and is disabled while the agent works', async (lang, label) => {
    act(() => store().setLang(lang));
    const { says, socket, user } = renderApp();
    says({ type: 'conversation_list', conversations: [summary(1, 'antiga')] });
    const button = screen.getByRole('button', { name: label }) as HTMLButtonElement;
    says({ type: 'status', status: 'thinking' });
    expect(button.disabled).toBe(true);
    says({ type: 'done' });
    await user.click(button);
    expect(socket.sent).toEqual([{ type: 'message', content: '/resume', project_path: PROJECT }]);
  });

  it('is not offered with no folder open, even with a list on hand', () => {
    renderApp({ project: false });
    act(() => store().setConversationList([{ number: 1, id: 'c1', title: 't', updated: '', userMessages: 1, current: false }]));
    expect(screen.queryByRole('button', { name: 'Retomar a ultima conversa' })).toBeNull();
  });

  it('a chat emptied by "Nova conversa" asks for the list again, and offers an older conversation once it comes', async () => {
    const { says, socket, user } = renderApp();
    says({ type: 'conversation_list', conversations: [] });
    await user.type(screen.getByRole('textbox'), 'ola{Enter}');
    says({ type: 'user_message', number: 1 }, { type: 'content_delta', content: 'Oi.' }, { type: 'done' });
    socket.sent = [];
    await user.click(screen.getByText('Nova conversa'));
    expect(socket.sent).toEqual([{ type: 'list_conversations' }]);
    expect(screen.queryByRole('button', { name: 'Retomar a ultima conversa' })).toBeNull();
    says({ type: 'conversation_list', conversations: [summary(2, 'ola', true, 1), summary(1, 'antes')] });
    expect(screen.getByRole('button', { name: 'Retomar a ultima conversa' })).toBeTruthy();
  });
});

describe('a conversation from the agent replaces the chat, drawn as it looked', () => {
  it('user bubbles, one answer per user message with its rounds\' text and reasoning, finished tool cards and file edits', async () => {
    const { says, chat, container, user } = renderApp();
    await user.type(screen.getByRole('textbox'), 'outra coisa{Enter}');
    says({ type: 'content_delta', content: 'meio caminho' });
    says({ type: 'conversation', id: 'c1', messages: TWO_TURNS });

    expect(chat()).toEqual(['user', 'assistant', 'user', 'assistant']);
    const [first, second] = container.querySelectorAll('.message.assistant');
    expect(container.querySelector('.message.user .message-bubble')!.textContent).toBe('crie calc.py');
    expect(container.querySelectorAll('.message.user .message-bubble')[1].textContent).toBe('mude notes.txt\ne calc.py');
    expect(first.querySelector('.message-bubble p')!.textContent).toBe('Criei o modulo. Tudo pronto.');
    expect(store().streamingContent).toBe('');

    await user.click(within(first as HTMLElement).getByRole('button', { name: 'Raciocinio' }));
    expect(first.querySelector('.reasoning-text')!.textContent).toBe('O usuario quer um modulo.\n\nNada falta.');
    expect(second.querySelector('.reasoning-block')).toBeNull();

    const tools = [...container.querySelectorAll('.tool-card')];
    expect(tools.map((t) => [t.className, t.querySelector('.tool-name')!.textContent, t.querySelector('.tool-status')!.textContent])).toEqual([
      ['tool-card done', 'read_file', 'ok'],
      ['tool-card done', 'glob', 'ok'],
    ]);
    await user.click(tools[0].querySelector('.tool-card-header')!);
    expect(tools[0].querySelector('.tool-card-body')!.textContent).toBe('# Demo');
    await user.click(tools[1].querySelector('.tool-card-header')!);
    expect(tools[1].querySelector('.tool-card-body')).toBeNull();

    const cards = [...container.querySelectorAll('.file-edit-card')];
    expect(cards.map((c) => [c.querySelector('.file-edit-path')!.textContent, c.querySelector('.file-edit-badge')!.textContent])).toEqual([
      ['calc.py', 'novo'],
      ['notes.txt', 'editado'],
      ['calc.py', 'editado'],
    ]);
    // Kept edits have no whole texts: the diff viewer draws their unified diff, as for a live edit.
    expect(container.querySelector('.diff-viewer')).toBeNull();
    await user.click(cards[1]);
    const diff = container.querySelector('.right-panel .diff-viewer')!;
    expect(diff.querySelector('.diff-path')!.textContent).toBe('notes.txt');
    expect([...diff.querySelectorAll('.diff-line')].map((l) => [l.className, l.textContent])).toEqual([
      ['diff-line', '--- a/notes.txt'],
      ['diff-line', '+++ b/notes.txt'],
      ['diff-line hunk', '@@ -1 +1 @@'],
      ['diff-line removed', '-velho'],
      ['diff-line added', '+novo'],
    ]);
    // The last answer that wrote files offers Revert, as it did live.
    expect(second.querySelectorAll('.file-edit-revert')).toHaveLength(2);
    expect(first.querySelectorAll('.file-edit-revert')).toHaveLength(0);
  });

  it('the command\'s answer follows the drawn conversation; a diff of the chat that went is closed', async () => {
    const { says, chat, container, user } = renderApp();
    await user.type(screen.getByRole('textbox'), 'crie a.ts{Enter}');
    says(edit('auto_9', 'a.ts', true));
    expect(container.querySelector('.diff-viewer')).not.toBeNull();
    await user.type(screen.getByRole('textbox'), '/resume 1{Enter}');
    says(
      { type: 'conversation', id: 'c1', messages: TWO_TURNS.slice(0, 5) },
      { type: 'command_result', command: '/resume', message: 'Conversa retomada: 1 mensagens' },
      { type: 'done' },
    );
    expect(chat()).toEqual(['user', 'assistant', 'system']);
    expect(container.querySelector('.message.system')!.textContent).toBe('Conversa retomada: 1 mensagens');
    expect(container.querySelector('.diff-viewer')).toBeNull();
    expect(store()).toMatchObject({ viewingDiff: null, rightPanelOpen: false, status: 'idle' });
  });

  it('items before the first user message get an answer bubble; an empty conversation empties the chat', () => {
    const { says, chat } = renderApp();
    says({ type: 'conversation', id: 'c', messages: [{ type: 'answer', content: 'Resumo anterior.', reasoning: '' }, TWO_TURNS[0]] });
    expect(chat()).toEqual(['assistant', 'user']);
    says({ type: 'conversation', id: 'c', messages: [] });
    expect(chat()).toEqual([]);
  });
});

describe('Rewind here on the user messages', () => {
  const rewindButtons = () => screen.queryAllByRole('button', { name: 'Voltar aqui' });

  /** The app after a resume of TWO_TURNS followed by one live turn, numbered 3 by the agent. */
  async function afterThreeTurns() {
    const app = renderApp();
    app.says({ type: 'conversation', id: 'c1', messages: TWO_TURNS });
    await app.user.type(screen.getByRole('textbox'), 'apague notes.txt{Enter}');
    app.says({ type: 'status', status: 'thinking' }, { type: 'user_message', number: 3 }, edit('auto_4', 'notes.txt'), { type: 'done' });
    app.socket.sent = [];
    return app;
  }

  it('only the numbered user messages offer it: a live message once the agent has numbered it, and no command', async () => {
    const { says, user, container } = renderApp();
    await user.type(screen.getByRole('textbox'), '/tokens{Escape}{Enter}');
    await user.type(screen.getByRole('textbox'), 'explique{Enter}');
    expect(rewindButtons()).toHaveLength(0);
    says({ type: 'user_message', number: 4 });
    const bubbles = [...container.querySelectorAll('.message.user')];
    expect(bubbles.map((b) => b.querySelector('.rewind-button') !== null)).toEqual([false, true]);
    expect(store().messages.filter((m) => m.role === 'user').map((m) => m.number)).toEqual([undefined, 4]);
  });

  test.each([
    ['the first message: every file written from it on, each once', 0, ['calc.py', 'notes.txt']],
    ['the second message', 1, ['notes.txt', 'calc.py']],
    ['the last message', 2, ['notes.txt']],
  ])('%s is named before anything is sent', async (_name, index, files) => {
    const { socket, user } = await afterThreeTurns();
    await user.click(rewindButtons()[index]);
    const dialog = screen.getByRole('alertdialog', { name: 'Voltar a conversa para antes desta mensagem?' });
    expect([...dialog.querySelectorAll('.rewind-files li')].map((li) => li.textContent)).toEqual(files);
    expect(socket.sent).toEqual([]);
  });

  it('a message whose answers wrote nothing says no file changes', async () => {
    const { says, user } = renderApp();
    says({ type: 'conversation', id: 'c', messages: [TWO_TURNS[0], { type: 'answer', content: 'Nada a fazer.', reasoning: '' }] });
    await user.click(rewindButtons()[0]);
    const dialog = screen.getByRole('alertdialog');
    expect(dialog.querySelector('.rewind-files')).toBeNull();
    expect(dialog.querySelector('.rewind-files-intro')!.textContent).toBe('Nenhum arquivo sera alterado.');
  });

  it('confirmed, it sends /rewind N and puts the message\'s text in the input box, to edit and send again', async () => {
    const { socket, user, says } = await afterThreeTurns();
    const box = screen.getByRole('textbox') as HTMLTextAreaElement;
    await user.type(box, 'rascunho');
    await user.click(rewindButtons()[1]);
    await user.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Voltar aqui' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(socket.sent).toEqual([{ type: 'message', content: '/rewind 2', project_path: PROJECT }]);
    expect(box.value).toBe('mude notes.txt\ne calc.py');
    expect(document.activeElement).toBe(box);
    expect(store().inputDraft).toBeNull();

    // The agent answers with the cut conversation; the edited text then goes as a new message.
    says({ type: 'conversation', id: 'c1', messages: TWO_TURNS.slice(0, 5) }, { type: 'command_result', command: '/rewind', message: 'ok' }, { type: 'done' });
    expect(box.value).toBe('mude notes.txt\ne calc.py');
    await user.keyboard(' tambem{Enter}');
    expect(socket.sent.at(-1)).toEqual({ type: 'message', content: 'mude notes.txt\ne calc.py tambem', project_path: PROJECT });
  });

  it('works from the keyboard: the action is a button, the dialog opens on its confirm, Escape cancels', async () => {
    const { socket, user } = await afterThreeTurns();
    act(() => rewindButtons()[0].focus());
    await user.keyboard('{Enter}');
    expect(document.activeElement!.textContent).toBe('Voltar aqui');
    expect(document.activeElement!.closest('[role="alertdialog"]')).not.toBeNull();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(socket.sent).toEqual([]);
    act(() => rewindButtons()[0].focus());
    await user.keyboard('{Enter}');
    await user.keyboard('{Enter}');
    expect(socket.sent).toEqual([{ type: 'message', content: '/rewind 1', project_path: PROJECT }]);
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe('crie calc.py');
  });

  it('is disabled while the agent works, also in a confirmation already open', async () => {
    const { says, socket, user } = await afterThreeTurns();
    await user.click(rewindButtons()[0]);
    says({ type: 'status', status: 'thinking' });
    const confirm = within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Voltar aqui' }) as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    await user.click(confirm);
    expect(socket.sent).toEqual([]);
    await user.click(screen.getByRole('button', { name: 'Cancelar' }));
    expect(rewindButtons().map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true, true]);
    says({ type: 'done' });
    expect(rewindButtons().map((b) => (b as HTMLButtonElement).disabled)).toEqual([false, false, false]);
  });

  test.each([
    ['the agent restarts (a new connection is a new session)', (app: Awaited<ReturnType<typeof afterThreeTurns>>) => {
      vi.useFakeTimers();
      try {
        act(() => app.socket.drop());
        act(() => vi.advanceTimersByTime(3000));
        act(() => FakeSocket.all.at(-1)!.open());
      } finally {
        vi.useRealTimers();
      }
    }],
    ['/new begins another conversation', (app: Awaited<ReturnType<typeof afterThreeTurns>>) =>
      app.says({ type: 'command_result', command: '/new', message: 'Nova conversa.' })],
    ['/load replaces the history', (app: Awaited<ReturnType<typeof afterThreeTurns>>) =>
      app.says({ type: 'command_result', command: '/load', message: 'Sessao carregada.' })],
    ['another project is opened', (_app: Awaited<ReturnType<typeof afterThreeTurns>>) => act(() => store().setProjectPath('/home/u/outro'))],
  ])('is taken away when the chat stops being the agent\'s conversation: %s', async (_name, leave) => {
    const app = await afterThreeTurns();
    expect(rewindButtons()).toHaveLength(3);
    leave(app);
    expect(rewindButtons()).toHaveLength(0);
    expect(app.container.querySelectorAll('.message.user')).toHaveLength(3);
  });

  it('reads "Rewind here" in English', async () => {
    act(() => store().setLang('en'));
    const { says, user } = renderApp();
    says({ type: 'conversation', id: 'c1', messages: TWO_TURNS });
    const buttons = screen.getAllByRole('button', { name: 'Rewind here' });
    expect(buttons[0].getAttribute('title')).toBe('Takes the conversation and the files back to just before this message');
    await user.click(buttons[0]);
    const dialog = screen.getByRole('alertdialog', { name: 'Go back to just before this message?' });
    expect(dialog.querySelector('.rewind-files-intro')!.textContent).toBe('These files will be put back as they were before it:');
    expect(within(dialog).getByRole('button', { name: 'Cancel' })).toBeTruthy();
  });
});

describe('rewindFiles and shortDate', () => {
  const m = (role: ChatMessage['role'], paths: string[] = []): ChatMessage => ({
    id: crypto.randomUUID(),
    role,
    content: '',
    fileEdits: paths.map((path) => ({ callId: path, path, isNew: false, diff: '', additions: 0, deletions: 0 })),
  });

  it('takes the files of the message\'s own answer and every later one, not earlier ones; none for an unknown id', () => {
    const chat = [m('user'), m('assistant', ['a.ts']), m('user'), m('assistant', ['b.ts', 'a.ts']), m('system'), m('assistant', ['c.ts', 'b.ts'])];
    expect(rewindFiles(chat, chat[2].id)).toEqual(['b.ts', 'a.ts', 'c.ts']);
    expect(rewindFiles(chat, 'nao-existe')).toEqual([]);
  });

  test.each([
    ['2026-12-18 08:30:22', '2026-12-18 08:30'],
    ['ontem', 'ontem'],
    ['', ''],
  ])('%j shows as %j', (updated, shown) => {
    expect(shortDate(updated)).toBe(shown);
  });
});
