import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { suggestionDescription, suggestionsFor, type CommandSuggestion } from './suggestions';
import { useChatTexts } from './chatTexts';
import { useAppStore } from '../store/appStore';

export interface InputBarProps {
  onSend(text: string): void;
  /** The agent is working: nothing can be sent. */
  disabled: boolean;
  /**
   * Stops the agent's work. Given, a disabled bar shows a stop button in place of the send
   * button, and its text box stays focusable but read-only, so Escape there stops too.
   */
  onStop?(): void;
}

const MAX_AUTO_HEIGHT = 200;

export function InputBar({ onSend, disabled, onStop }: InputBarProps) {
  const [text, setText] = useState('');
  const [suggestions, setSuggestions] = useState<CommandSuggestion[]>([]);
  const [selected, setSelected] = useState(0);
  const boxRef = useRef<HTMLTextAreaElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const texts = useChatTexts();
  const lang = useAppStore((s) => s.lang);
  const stoppable = disabled && onStop !== undefined;

  const fitHeight = () => {
    const box = boxRef.current;
    if (!box) return;
    box.style.height = 'auto';
    box.style.height = `${Math.min(box.scrollHeight, MAX_AUTO_HEIGHT)}px`;
  };

  const change = (value: string) => {
    setText(value);
    const next = suggestionsFor(value);
    setSuggestions(next);
    setSelected(0);
  };

  useEffect(fitHeight, [text]);

  // A text handed over from outside (a rewound message) replaces the box's, ready to edit.
  const draft = useAppStore((s) => s.inputDraft);
  useEffect(() => {
    if (draft === null) return;
    useAppStore.getState().setInputDraft(null);
    change(draft);
    boxRef.current?.focus();
  }, [draft]);

  useEffect(() => {
    const row = listRef.current?.children[selected] as HTMLElement | undefined;
    row?.scrollIntoView?.({ block: 'nearest' });
  }, [selected, suggestions]);

  const choose = (s: CommandSuggestion) => {
    setText(s.command + ' ');
    setSuggestions([]);
    setSelected(0);
  };

  const send = () => {
    const trimmed = text.trim();
    if (trimmed === '' || disabled) return;
    onSend(trimmed);
    setText('');
    setSuggestions([]);
    setSelected(0);
    if (boxRef.current) boxRef.current.style.height = 'auto';
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (stoppable) {
      // The text cannot change while the agent works; Escape closes an open list, else stops.
      if (e.key !== 'Escape') return;
      e.preventDefault();
      if (suggestions.length > 0) setSuggestions([]);
      else onStop?.();
      return;
    }
    if (suggestions.length > 0) {
      if (e.key === 'ArrowDown') {
        e.preventDefault();
        setSelected((i) => Math.min(i + 1, suggestions.length - 1));
        return;
      }
      if (e.key === 'ArrowUp') {
        e.preventDefault();
        setSelected((i) => Math.max(i - 1, 0));
        return;
      }
      if (e.key === 'Tab' || (e.key === 'Enter' && !e.shiftKey)) {
        e.preventDefault();
        choose(suggestions[selected]);
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        setSuggestions([]);
        return;
      }
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      send();
    }
  };

  return (
    <div className="input-bar">
      {suggestions.length > 0 && (
        <div className="command-suggestions" ref={listRef} role="listbox">
          {suggestions.map((s, i) => (
            <div
              key={s.command}
              role="option"
              aria-selected={i === selected}
              className={`suggestion-item${i === selected ? ' selected' : ''}`}
              onMouseEnter={() => setSelected(i)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => {
                choose(s);
                boxRef.current?.focus();
              }}
            >
              <span className="suggestion-command">{s.command}</span>
              <span className="suggestion-description">{suggestionDescription(s, lang)}</span>
            </div>
          ))}
        </div>
      )}
      <textarea
        ref={boxRef}
        className="input-textarea"
        rows={1}
        value={text}
        disabled={disabled && !stoppable}
        readOnly={stoppable}
        placeholder="Digite sua mensagem... (/ para comandos, Enter para enviar)"
        onChange={(e) => change(e.target.value)}
        onKeyDown={onKeyDown}
      />
      {stoppable ? (
        // Its own key: the focus of a clicked send button does not pass to the stop button.
        <button
          key="stop"
          className="input-button stop-button"
          type="button"
          title={texts.stop}
          aria-label={texts.stop}
          onClick={onStop}
        >
          <svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true">
            <rect x="4" y="4" width="16" height="16" rx="2" fill="currentColor" />
          </svg>
        </button>
      ) : (
        <button
          key="send"
          className="input-button send-button"
          type="button"
          aria-label="Enviar"
          disabled={disabled || text.trim() === ''}
          onClick={send}
        >
          <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
            <path d="M2 21 23 12 2 3v7l15 2-15 2z" fill="currentColor" />
          </svg>
        </button>
      )}
    </div>
  );
}
