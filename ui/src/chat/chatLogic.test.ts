import { describe, expect, test } from 'vitest';
import { argsPreview } from './argsPreview';
import { COMMAND_SUGGESTIONS, suggestionDescription, suggestionsFor } from './suggestions';
import { toolIcon } from './toolIcons';

describe('argsPreview', () => {
  const sixty = 'echo 0123456789012345678901234567890123456789012345678901234'.slice(0, 60);
  test.each([
    ['read_file', { absolute_path: '/home/u/p/src/main.rs' }, 'main.rs'],
    ['read_file', {}, ''],
    ['write_file', { path: 'src/app/x.ts', content: '...' }, 'x.ts'],
    ['list_directory', { path: '.' }, '.'],
    ['list_directory', { path: 'a/b/' }, ''],
    ['grep_search', { pattern: 'TODO|FIXME', path: 'src' }, 'TODO|FIXME'],
    ['glob', { pattern: '**/*.ts' }, '**/*.ts'],
    ['run_shell_command', { command: sixty }, sixty.slice(0, 40)],
    ['run_shell_command', { command: 42 }, '42'],
    ['mcp_search', { query: 'q'.repeat(70), limit: 3 }, 'q'.repeat(50)],
    ['mcp_count', { n: 3, name: 'x' }, '{"n":3,"name":"x"}'],
    ['mcp_big', { n: 1, text: 'y'.repeat(80) }, ('{"n":1,"text":"' + 'y'.repeat(80)).slice(0, 50)],
    ['mcp_none', {}, '{}'],
    ['mcp_raw', { raw: 'not json' }, 'not json'],
  ])('%s %j -> %j', (tool, args, expected) => {
    expect(argsPreview(tool, args)).toBe(expected);
  });
});

describe('command suggestions', () => {
  test('the table holds 47 commands in order, /revert after /undo', () => {
    expect(COMMAND_SUGGESTIONS).toHaveLength(47);
    expect(COMMAND_SUGGESTIONS[0]).toEqual({ command: '/help', description: 'Mostra todos os comandos' });
    expect(COMMAND_SUGGESTIONS.at(-1)).toEqual({ command: '/models', description: 'Lista modelos disponiveis' });
    expect(new Set(COMMAND_SUGGESTIONS.map((s) => s.command)).size).toBe(47);
    const undo = COMMAND_SUGGESTIONS.findIndex((s) => s.command === '/undo');
    expect(COMMAND_SUGGESTIONS[undo + 1].command).toBe('/revert');
  });

  const byCommand = (command: string) => COMMAND_SUGGESTIONS.find((s) => s.command === command)!;
  test.each([
    ['/revert', 'pt', 'Desfaz as edicoes do agente da ultima resposta que escreveu arquivos'],
    ['/revert', 'en', "Undoes the agent's edits from its last answer that wrote files"],
    ['/help', 'pt', 'Mostra todos os comandos'],
    ['/help', 'en', 'Mostra todos os comandos'],
    ['/rewind', 'en', 'Goes back to before a message (files too)'],
    ['/sandbox', 'pt', 'Confina os comandos do modelo (project/offline/off)'],
  ] as const)('%s described in %s', (command, lang, expected) => {
    expect(suggestionDescription(byCommand(command), lang)).toBe(expected);
  });

  const co = ['/compact', '/context', '/code', '/commit', '/copy', '/copy_context'];
  test.each([
    ['/', COMMAND_SUGGESTIONS.map((s) => s.command)],
    ['/co', co],
    ['/CO', co],
    ['   /co', co],
    ['/help', ['/help']],
    ['/re', ['/reset', '/resume', '/rewind', '/read_only', '/revert', '/review']],
    ['/rev', ['/revert', '/review']],
    ['/model', ['/model', '/models']],
    ['/add src/a.ts', []],
    ['/zzz', []],
    ['hello', []],
    ['', []],
  ])('%j', (text, expected) => {
    expect(suggestionsFor(text).map((s) => s.command)).toEqual(expected);
  });
});

describe('tool icons', () => {
  test.each([
    ['list_directory', '\u{1F4C2}'],
    ['read_file', '\u{1F4C4}'],
    ['grep_search', '\u{1F50D}'],
    ['glob', '\u{1F310}'],
    ['run_shell_command', '\u{1F4BB}'],
    ['write_file', '\u270F\uFE0F'],
    ['github_search', '\u2699\uFE0F'],
    ['toString', '\u2699\uFE0F'],
  ])('%s', (tool, icon) => {
    expect(toolIcon(tool)).toBe(icon);
  });
});
