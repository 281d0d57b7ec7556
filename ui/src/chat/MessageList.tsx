import { useCallback, useLayoutEffect, useRef } from 'react';
import { lastFileWritingMessage, useAppStore } from '../store/appStore';
import { MessageBubble } from './MessageBubble';
import { ScrollToBottom } from './scrollContext';
import { REVERT_SUGGESTION } from './suggestions';

/** `onSend` sends a chat message as the input bar does; without it no Revert is offered. */
export function MessageList({ onSend }: { onSend?: (text: string) => void }) {
  const messages = useAppStore((s) => s.messages);
  const status = useAppStore((s) => s.status);
  const revertable = onSend ? lastFileWritingMessage(messages) : null;
  const revert = useCallback(() => onSend?.(REVERT_SUGGESTION.command), [onSend]);
  const ref = useRef<HTMLDivElement>(null);
  const scrollToBottom = useCallback(() => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);
  // Streamed text scrolls from the last assistant bubble, which is the only part that redraws.
  useLayoutEffect(scrollToBottom, [messages, status, scrollToBottom]);

  return (
    <ScrollToBottom.Provider value={scrollToBottom}>
      <div className="message-list" ref={ref}>
        {messages.length === 0 ? (
          <div className="welcome">
            <div className="welcome-title">{'<Tavio />'}</div>
            <div className="welcome-text">
              Coding assistant visual. Arraste arquivos para o contexto, veja tools em tempo real, aprove diffs.
            </div>
          </div>
        ) : (
          messages.map((m) => (
            <MessageBubble key={m.id} message={m} onRevert={m.id === revertable ? revert : undefined} />
          ))
        )}
      </div>
    </ScrollToBottom.Provider>
  );
}
