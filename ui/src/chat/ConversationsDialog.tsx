import { useEffect, useId } from 'react';
import { isWorking, useAppStore } from '../store/appStore';
import { useChatTexts } from './chatTexts';
import { shortDate } from './conversations';
import { Modal } from './Modal';

export interface ConversationsDialogProps {
  /** Resumes conversation `number` of the list (`/resume n`). */
  onResume(number: number): void;
  /** Asks the agent for the list, once when the dialog opens. */
  onList?(): void;
  onClose(): void;
}

/**
 * The open project's kept conversations, newest first: title, date of the last change and
 * number of messages, the agent's current one marked. A click resumes one and closes the list;
 * while the agent works nothing can be resumed. The list on hand shows at once and is replaced
 * when the agent's answer comes.
 */
export function ConversationsDialog({ onResume, onList, onClose }: ConversationsDialogProps) {
  const list = useAppStore((s) => s.conversationList);
  const working = useAppStore((s) => isWorking(s.status));
  const texts = useChatTexts();
  const titleId = useId();
  useEffect(() => onList?.(), [onList]);

  const resume = (number: number) => {
    onResume(number);
    onClose();
  };

  return (
    <Modal className="conversations-dialog" labelledBy={titleId} onClose={onClose}>
      <div className="modal-header">
        <span id={titleId} className="modal-title">
          {texts.conversations}
        </span>
        <button type="button" className="modal-close" aria-label={texts.close} title={texts.close} onClick={onClose}>
          {'\u00D7'}
        </button>
      </div>
      {list === null || list.length === 0 ? (
        <div className="conversations-note">{list === null ? texts.loading : texts.noConversations}</div>
      ) : (
        <ul className="conversations-list">
          {list.map((c, i) => (
            <li key={c.id || c.number}>
              <button
                type="button"
                className={c.current ? 'conversation-row current' : 'conversation-row'}
                disabled={working}
                data-autofocus={i === 0 || undefined}
                onClick={() => resume(c.number)}
              >
                <span className="conversation-title" title={c.title}>
                  {c.title}
                </span>
                {c.current && <span className="conversation-current">{texts.currentConversation}</span>}
                <span className="conversation-meta">
                  {shortDate(c.updated)} {'\u00B7'} {texts.userMessages(c.userMessages)}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </Modal>
  );
}
