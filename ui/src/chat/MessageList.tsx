import { useCallback, useLayoutEffect, useRef } from 'react';
import { lastFileWritingMessage, useAppStore } from '../store/appStore';
import { MessageBubble } from './MessageBubble';
import { ScrollToBottom } from './scrollContext';
import { REVERT_SUGGESTION } from './suggestions';
import { FormattedTextTexts } from './FormattedText';
import { CHAT_TEXTS } from './chatTexts';

/** Within this many pixels of its end the list counts as scrolled to the bottom. */
const BOTTOM_SLACK = 48;

/**
 * `onSend` sends a chat message as the input bar does; without it no Revert is offered.
 * The list follows new text to its bottom while the reader is there; once they scroll up
 * it stays where they are (to read or select), until they scroll back down or send.
 */
export function MessageList({ onSend }: { onSend?: (text: string) => void }) {
  const messages = useAppStore((s) => s.messages);
  const status = useAppStore((s) => s.status);
  const lang = useAppStore((s) => s.lang);
  const revertable = onSend ? lastFileWritingMessage(messages) : null;
  const lastAnswer = [...messages].reverse().find((m) => m.role === 'assistant')?.id;
  const revert = useCallback(() => onSend?.(REVERT_SUGGESTION.command), [onSend]);
  const ref = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const scrolledTo = useRef(-1); // where the list last scrolled itself
  const scrollToBottom = useCallback(() => {
    const el = ref.current;
    if (!el || !following.current) return;
    el.scrollTop = el.scrollHeight;
    scrolledTo.current = el.scrollTop;
  }, []);
  const onScroll = useCallback(() => {
    const el = ref.current;
    if (!el || el.scrollTop === scrolledTo.current) return;
    following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK;
  }, []);
  // Streamed text scrolls from the last assistant bubble, which is the only part that redraws.
  useLayoutEffect(() => {
    if (messages.at(-1)?.role === 'user') following.current = true;
    scrollToBottom();
  }, [messages, status, scrollToBottom]);

  return (
    <ScrollToBottom.Provider value={scrollToBottom}>
      <FormattedTextTexts.Provider value={CHAT_TEXTS[lang]}>
        <div className="message-list" ref={ref} onScroll={onScroll}>
          {messages.length === 0 ? (
            <div className="welcome">
              <div className="welcome-title">{'<Tavio />'}</div>
              <div className="welcome-text">
                Coding assistant visual. Arraste arquivos para o contexto, veja tools em tempo real, aprove diffs.
              </div>
            </div>
          ) : (
            messages.map((m) => (
              <MessageBubble
                key={m.id}
                message={m}
                isLast={m.id === lastAnswer}
                thinking={m.id === lastAnswer && status === 'thinking'}
                onRevert={m.id === revertable ? revert : undefined}
              />
            ))
          )}
        </div>
      </FormattedTextTexts.Provider>
    </ScrollToBottom.Provider>
  );
}
