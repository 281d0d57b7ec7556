import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { isWorking, lastFileWritingMessage, useAppStore } from '../store/appStore';
import { MessageBubble } from './MessageBubble';
import { ScrollToBottom } from './scrollContext';
import { REVERT_SUGGESTION } from './suggestions';
import { FormattedTextTexts } from './FormattedText';
import { CHAT_TEXTS } from './chatTexts';
import { RewindDialog } from './RewindDialog';
import { hasResumable, rewindFiles } from './conversations';

/** Within this many pixels of its end the list counts as scrolled to the bottom. */
const BOTTOM_SLACK = 48;

/** The empty chat's offer to resume the project's last kept conversation (`/resume`). */
function ResumeLastButton({ onSend }: { onSend(text: string): void }) {
  const offered = useAppStore((s) => s.projectPath !== '' && hasResumable(s.conversationList));
  const working = useAppStore((s) => isWorking(s.status));
  const lang = useAppStore((s) => s.lang);
  if (!offered) return null;
  return (
    <button type="button" className="resume-last-button" disabled={working} onClick={() => onSend('/resume')}>
      {CHAT_TEXTS[lang].resumeLast}
    </button>
  );
}

/**
 * `onSend` sends a chat message as the input bar does; without it no Revert, Rewind or resume
 * is offered. `onListConversations` asks the agent for the project's kept conversations: the
 * list asks when the chat is emptied, so the empty chat knows whether to offer a resume.
 * A rewind asks first, naming the files it puts back, then sends `/rewind N` and hands the
 * message's text to the input box. The list follows new text to its bottom while the reader
 * is there; once they scroll up it stays where they are (to read or select), until they scroll
 * back down or send.
 */
export function MessageList({
  onSend,
  onListConversations,
}: {
  onSend?: (text: string) => void;
  onListConversations?: () => void;
}) {
  const messages = useAppStore((s) => s.messages);
  const status = useAppStore((s) => s.status);
  const lang = useAppStore((s) => s.lang);
  const [rewinding, setRewinding] = useState<string | null>(null);
  const rewindTarget = rewinding === null ? undefined : messages.find((m) => m.id === rewinding && m.number !== undefined);
  const requestRewind = useCallback((id: string) => setRewinding(id), []);
  const confirmRewind = () => {
    setRewinding(null);
    if (!onSend || !rewindTarget) return;
    onSend(`/rewind ${rewindTarget.number}`);
    useAppStore.getState().setInputDraft(rewindTarget.content);
  };
  const working = isWorking(status);
  const empty = messages.length === 0;
  const wasEmpty = useRef(empty);
  useEffect(() => {
    if (empty && !wasEmpty.current && useAppStore.getState().projectPath !== '') onListConversations?.();
    wasEmpty.current = empty;
  }, [empty, onListConversations]);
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
              {onSend && <ResumeLastButton onSend={onSend} />}
            </div>
          ) : (
            messages.map((m) => (
              <MessageBubble
                key={m.id}
                message={m}
                isLast={m.id === lastAnswer}
                thinking={m.id === lastAnswer && status === 'thinking'}
                onRevert={m.id === revertable ? revert : undefined}
                onRewind={onSend && m.role === 'user' && m.number !== undefined ? requestRewind : undefined}
                rewindDisabled={m.number !== undefined && working}
              />
            ))
          )}
        </div>
        {rewindTarget && (
          <RewindDialog
            text={rewindTarget.content}
            files={rewindFiles(messages, rewindTarget.id)}
            onConfirm={confirmRewind}
            onCancel={() => setRewinding(null)}
          />
        )}
      </FormattedTextTexts.Provider>
    </ScrollToBottom.Provider>
  );
}
