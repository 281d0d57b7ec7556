import { roundBreak } from '../store/appStore';
import { newId } from '../store/uuid';
import type { ChatMessage, FileEdit } from '../store/records';
import type { ConversationItem, ConversationSummaryWire, FileEditMessage } from './protocol';

/** The record of a file edit, live (`file_edit`, whose whole texts are not kept) or kept. */
export function fileEditRecord(m: Omit<FileEditMessage, 'type' | 'original' | 'modified'>): FileEdit {
  return { callId: m.call_id, path: m.path, isNew: m.is_new, diff: m.diff, additions: m.additions, deletions: m.deletions };
}

/**
 * The chat records of a kept conversation, drawn as the chat showed it live: each user message
 * is followed by one answer bubble holding everything the agent sent for it (the rounds' texts
 * one after another, their reasoning set apart by a blank line, every tool call finished, every
 * file edit). Items before the first user message make an answer bubble of their own.
 */
export function chatFromConversation(items: readonly ConversationItem[]): ChatMessage[] {
  const chat: ChatMessage[] = [];
  let answer: ChatMessage | null = null;
  const currentAnswer = (): ChatMessage => {
    if (answer === null) {
      answer = { id: newId(), role: 'assistant', content: '', toolCalls: [], fileEdits: [] };
      chat.push(answer);
    }
    return answer;
  };
  for (const item of items) {
    switch (item.type) {
      case 'user':
        chat.push({ id: newId(), role: 'user', content: item.content, number: item.number });
        answer = null;
        break;
      case 'answer': {
        const a = currentAnswer();
        a.content += item.content;
        if (item.reasoning !== '') a.reasoning = (a.reasoning ?? '') + roundBreak(a.reasoning ?? '') + item.reasoning;
        break;
      }
      case 'tool':
        currentAnswer().toolCalls!.push({
          callId: item.call_id,
          tool: item.tool,
          args: item.args,
          status: 'done',
          ...(item.result !== undefined && { result: item.result }),
        });
        break;
      case 'file_edit':
        currentAnswer().fileEdits!.push(fileEditRecord(item));
        break;
    }
  }
  return chat;
}

/** The list's wire entries as store records. */
export function conversationSummaries(list: readonly ConversationSummaryWire[]) {
  return list.map((c) => ({
    number: c.number,
    id: c.id,
    title: c.title,
    updated: c.updated,
    userMessages: c.user_messages,
    current: c.current,
  }));
}
