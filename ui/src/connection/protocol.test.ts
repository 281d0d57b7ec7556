import { describe, expect, test } from 'vitest';
import { decodeAgentMessage } from './protocol';

const frame = (value: unknown) => JSON.stringify(value);

describe('decodeAgentMessage', () => {
  test.each([
    ['a well-formed edit keeps every member', { type: 'file_edit', call_id: 'auto_0123456789ab', path: 'a.ts', is_new: true, original: '', modified: 'x', diff: '+x', additions: 1, deletions: 0 },
      { type: 'file_edit', call_id: 'auto_0123456789ab', path: 'a.ts', is_new: true, original: '', modified: 'x', diff: '+x', additions: 1, deletions: 0 }],
    ['missing members of an edit read as empty', { type: 'file_edit', is_new: 'yes', additions: 'two', deletions: Infinity },
      { type: 'file_edit', call_id: '', path: '', is_new: false, original: '', modified: '', diff: '', additions: 0, deletions: 0 }],
    ['non-string text is written out', { type: 'content_delta', content: 42 }, { type: 'content_delta', content: '42' }],
    ['null text is empty', { type: 'content_delta', content: null }, { type: 'content_delta', content: '' }],
    ['arguments that are not an object', { type: 'tool_call_start', tool: 'glob', call_id: 'c', args: 'x' },
      { type: 'tool_call_start', tool: 'glob', call_id: 'c', args: {} }],
    ['context files that are not a list', { type: 'context_update', files: 'a.ts' }, { type: 'context_update', files: [] }],
    ['context files are read as text', { type: 'context_update', files: ['a', 3] }, { type: 'context_update', files: ['a', '3'] }],
    ['a tree that is not a list', { type: 'file_tree', tree: {} }, { type: 'file_tree', tree: [], root: undefined }],
    ['file content from an older agent: no size, no read-only word', { type: 'file_content', path: 'a', content: 'x' },
      { type: 'file_content', path: 'a', content: 'x', size: undefined, read_only: undefined }],
    ['file content the agent calls read-only', { type: 'file_content', path: 'a', content: 'x', size: 1, read_only: true },
      { type: 'file_content', path: 'a', content: 'x', size: 1, read_only: true }],
    ['file content the agent calls editable', { type: 'file_content', path: 'a', content: 'x', size: 1, read_only: false },
      { type: 'file_content', path: 'a', content: 'x', size: 1, read_only: false }],
    ['a read-only word that is not a boolean counts as absent', { type: 'file_content', path: 'a', content: 'x', read_only: 'yes' },
      { type: 'file_content', path: 'a', content: 'x', size: undefined, read_only: undefined }],
    ['a failed save keeps its reason', { type: 'file_saved', path: '/x', success: false, error: 'denied' },
      { type: 'file_saved', path: '/x', success: false, error: 'denied' }],
    ['done after a turn', { type: 'done', usage: { rounds: 3 } }, { type: 'done', usage: { rounds: 3 } }],
    ['done after a plan', { type: 'done' }, { type: 'done' }],
    ['status cancelled', { type: 'status', status: 'cancelled' }, { type: 'status', status: 'cancelled' }],
    ['a kept conversation: each item read, a tool with no result stays without one, unknown and unnumbered items left out',
      { type: 'conversation', id: 'c1', messages: [
        { type: 'user', content: 'oi', number: 1 },
        { type: 'user', content: 'sem numero' },
        { type: 'user', content: 'numero zero', number: 0 },
        { type: 'answer', content: 'ola' },
        { type: 'tool', tool: 'glob', call_id: 't1', args: ['x'] },
        { type: 'tool', tool: 'read_file', call_id: 't2', args: { p: 1 }, result: 7 },
        { type: 'file_edit', call_id: 'e1', path: 'a.ts', is_new: true, diff: '+x', additions: 1, deletions: 0, original: 'ignored' },
        { type: 'system', content: 'desconhecido' },
        'not an item',
      ] },
      { type: 'conversation', id: 'c1', messages: [
        { type: 'user', content: 'oi', number: 1 },
        { type: 'answer', content: 'ola', reasoning: '' },
        { type: 'tool', tool: 'glob', call_id: 't1', args: {} },
        { type: 'tool', tool: 'read_file', call_id: 't2', args: { p: 1 }, result: '7' },
        { type: 'file_edit', call_id: 'e1', path: 'a.ts', is_new: true, diff: '+x', additions: 1, deletions: 0 },
      ] }],
    ['a conversation without a list of messages is an empty one', { type: 'conversation', id: 'c2', messages: 'x' },
      { type: 'conversation', id: 'c2', messages: [] }],
    ['a user message number', { type: 'user_message', number: 3 }, { type: 'user_message', number: 3 }],
    ['a conversation list: entries without a usable number left out, other members read leniently',
      { type: 'conversation_list', conversations: [
        { number: 1, id: 'a', title: 'primeira', updated: '2026-12-18 08:30:22', user_messages: 3, current: true },
        { number: '2', id: 'b', title: 'numero em texto' },
        { number: 3, id: 'c', title: null, current: 'yes' },
        null,
      ] },
      { type: 'conversation_list', conversations: [
        { number: 1, id: 'a', title: 'primeira', updated: '2026-12-18 08:30:22', user_messages: 3, current: true },
        { number: 3, id: 'c', title: '', updated: '', user_messages: 0, current: false },
      ] }],
    ['no list of conversations reads as none', { type: 'conversation_list' }, { type: 'conversation_list', conversations: [] }],
    ['the sandbox mode', { type: 'sandbox', mode: 'off' }, { type: 'sandbox', mode: 'off' }],
  ])('%s', (_name, input, expected) => {
    expect(decodeAgentMessage(frame(input))).toEqual(expected);
  });

  test.each([
    ['not JSON', 'not json{'],
    ['a list', frame([{ type: 'done' }])],
    ['null', 'null'],
    ['no type', frame({ content: 'x' })],
    ['a type that is not text', frame({ type: 7 })],
    ['an unknown type', frame({ type: 'mystery' })],
    ['a type named like a member of every object', frame({ type: '__proto__' })],
    ['another such name', frame({ type: 'constructor' })],
    ['a status the UI does not act on', frame({ type: 'status', status: 'sleeping' })],
    ['a user message with no number', frame({ type: 'user_message' })],
    ['a user message numbered 0', frame({ type: 'user_message', number: 0 })],
    ['a user message numbered 1.5', frame({ type: 'user_message', number: 1.5 })],
    ['a sandbox mode the UI does not know', frame({ type: 'sandbox', mode: 'Project' })],
    ['a sandbox message without its mode', frame({ type: 'sandbox' })],
  ])('%s is ignored', (_name, input) => {
    expect(decodeAgentMessage(input)).toBeNull();
  });
});
