import { memo, useContext, useLayoutEffect } from 'react';
import type { ChatMessage } from '../store/records';
import { useAppStore } from '../store/appStore';
import { FormattedText } from './FormattedText';
import { ToolCard } from './ToolCard';
import { FileEditCard } from './FileEditCard';
import { useReasoningStreaming, useStreamedText } from './streamView';
import { ReasoningBlock } from './ReasoningBlock';
import { ScrollToBottom } from './scrollContext';
import { useChatTexts } from './chatTexts';
import { CONFIGURE_MODEL_LABEL, modelSettingsLink } from '../util/modelSettings';
import { openInBrowser } from '../native/bridge';

function InterruptedMark() {
  return <span className="interrupted-mark">{useChatTexts().interrupted}</span>;
}

/** Opens the account service's model page that an error names, in the user's browser. */
function ConfigureModelButton({ url }: { url: string }) {
  const lang = useAppStore((s) => s.lang);
  return (
    <button type="button" className="configure-model-button" onClick={() => void openInBrowser(url)}>
      {CONFIGURE_MODEL_LABEL[lang]}
    </button>
  );
}

export function ThinkingIndicator() {
  return (
    <div className="thinking-indicator">
      <span className="thinking-dots">
        <span className="dot" />
        <span className="dot" />
        <span className="dot" />
      </span>
      <span className="thinking-label">Pensando...</span>
    </div>
  );
}

/** Offers to take the conversation back to just before this user message (shown on hover or focus). */
function RewindButton({ onClick, disabled }: { onClick(): void; disabled: boolean }) {
  const texts = useChatTexts();
  return (
    <button type="button" className="rewind-button" title={texts.rewindHint} disabled={disabled} onClick={onClick}>
      {texts.rewind}
    </button>
  );
}

/**
 * A user's message is drawn as typed; answers and the agent's messages as Markdown.
 * `isLast` marks the last assistant message: the text streaming in is drawn in it, and while
 * `thinking` and it has no text yet, the indicator; once reasoning has come, the reasoning
 * block above the text shows the thinking instead. `onRevert` is given to the last answer
 * that wrote files only; its file-edit cards offer it. `onRewind` is given to the numbered
 * user messages of the agent's current conversation, with `rewindDisabled` while the agent
 * works. A bubble does not watch the store itself: deltas arrive thousands of times a second,
 * and each watcher would be asked each time.
 */
export const MessageBubble = memo(function MessageBubble({
  message,
  isLast = false,
  thinking = false,
  onRevert,
  onRewind,
  rewindDisabled = false,
}: {
  message: ChatMessage;
  isLast?: boolean;
  thinking?: boolean;
  onRevert?: () => void;
  onRewind?: (id: string) => void;
  rewindDisabled?: boolean;
}) {
  const stream = useStreamedText(isLast);
  const reasoningStreaming = useReasoningStreaming(isLast);
  const scrollToBottom = useContext(ScrollToBottom);
  const empty = message.content === '' && stream.length === 0;
  const hasReasoning = !!message.reasoning || reasoningStreaming;

  useLayoutEffect(() => {
    if (isLast) scrollToBottom();
  }, [isLast, message.content, stream, hasReasoning, scrollToBottom]);

  const modelPage = message.role === 'system' ? modelSettingsLink(message.content) : null;
  const toolCalls = message.toolCalls ?? [];
  const fileEdits = message.fileEdits ?? [];
  return (
    <div className={`message ${message.role}`}>
      <div className="message-bubble">
        {hasReasoning && (
          <ReasoningBlock reasoning={message.reasoning ?? ''} live={isLast} thinking={thinking && empty} />
        )}
        {thinking && empty && !hasReasoning ? (
          <ThinkingIndicator />
        ) : message.role === 'user' ? (
          message.content
        ) : (
          <FormattedText text={message.content} stream={stream} />
        )}
        {message.interrupted && <InterruptedMark />}
        {modelPage && <ConfigureModelButton url={modelPage} />}
      </div>
      {onRewind && <RewindButton disabled={rewindDisabled} onClick={() => onRewind(message.id)} />}
      {toolCalls.length > 0 && (
        <div className="tool-calls-container">
          {toolCalls.map((c) => (
            <ToolCard key={c.callId} call={c} />
          ))}
        </div>
      )}
      {fileEdits.length > 0 && (
        <div className="file-edits-container">
          {fileEdits.map((e, i) => (
            <FileEditCard key={`${e.callId}-${i}`} edit={e} onRevert={onRevert} />
          ))}
        </div>
      )}
    </div>
  );
});
