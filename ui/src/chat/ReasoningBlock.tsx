import { useContext, useId, useLayoutEffect, useRef, useState } from 'react';
import { useChatTexts } from './chatTexts';
import { useStreamedReasoning } from './streamView';
import { ScrollToBottom } from './scrollContext';

/**
 * The model's reasoning above the answer's text, closed until the reader opens it. `reasoning`
 * is the text kept with the message; with `live` (the last assistant message) the reasoning
 * still streaming in follows it. `thinking`: the model is at work and no answer text has come
 * yet, which the title shows with a small animation.
 *
 * The text is drawn as plain text with its line breaks. While the block is closed the
 * streaming reasoning is not watched, so a fast stream does not redraw it.
 */
export function ReasoningBlock({ reasoning, live, thinking }: { reasoning: string; live: boolean; thinking: boolean }) {
  const [open, setOpen] = useState(false);
  const texts = useChatTexts();
  const bodyId = useId();
  const streamed = useStreamedReasoning(live && open);
  const scrollToBottom = useContext(ScrollToBottom);
  // The list follows the text as it grows, but opening the block leaves the view where it is.
  const drawn = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (drawn.current !== null && drawn.current !== streamed) scrollToBottom();
    drawn.current = open ? streamed : null;
  }, [open, streamed, scrollToBottom]);

  return (
    <div className={thinking ? 'reasoning-block thinking' : 'reasoning-block'} aria-busy={thinking || undefined}>
      <button
        type="button"
        className="reasoning-toggle"
        aria-expanded={open}
        aria-controls={open ? bodyId : undefined}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="reasoning-chevron" aria-hidden="true" />
        <span className="reasoning-title">{texts.reasoning}</span>
        {thinking && (
          <span className="thinking-dots reasoning-dots" aria-hidden="true">
            <span className="dot" />
            <span className="dot" />
            <span className="dot" />
          </span>
        )}
      </button>
      {open && (
        <div id={bodyId} className="reasoning-text">
          {reasoning}
          {streamed}
        </div>
      )}
    </div>
  );
}
