import { useEffect, useRef, useState } from 'react';
import { useAppStore } from '../store/appStore';
import { SANDBOX_MODES, type AgentStatus } from '../store/records';
import { SANDBOX_TEXTS, sandboxCommand } from './sandboxTexts';

export const STATUS_LABELS: Record<AgentStatus, string> = {
  idle: 'Pronto',
  thinking: 'Pensando...',
  executing: 'Executando tool...',
  error: 'Erro',
};

/** The sandbox mode the agent reported; a click offers the three modes, each sent as its command. */
function SandboxControl({ onCommand }: { onCommand(command: string): void }) {
  const mode = useAppStore((s) => s.sandboxMode);
  const lang = useAppStore((s) => s.lang);
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open]);

  if (mode === null) return null;
  const texts = SANDBOX_TEXTS[lang];
  return (
    <div className="sandbox-control" ref={ref}>
      <button
        type="button"
        className={`sandbox-mode ${mode}`}
        title={texts.title}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {texts.label[mode]}
      </button>
      {open && (
        <div className="sandbox-choices" role="menu">
          {SANDBOX_MODES.map((choice) => (
            <div
              key={choice}
              role="menuitemradio"
              aria-checked={choice === mode}
              className={`sandbox-choice ${choice}${choice === mode ? ' current' : ''}`}
              onClick={() => {
                setOpen(false);
                onCommand(sandboxCommand(choice));
              }}
            >
              <span className="sandbox-choice-label">{texts.label[choice]}</span>
              <span className="sandbox-choice-about">{texts.about[choice]}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export function ChatHeader({ onCommand = () => {} }: { onCommand?(command: string): void }) {
  const status = useAppStore((s) => s.status);
  const user = useAppStore((s) => s.user);
  const name = user && user.name != null ? String(user.name) : '';
  return (
    <div className="chat-header">
      <span className="chat-title">Tavio Code</span>
      <span className="chat-status">
        <span className={`status-dot ${status}`} />
        <span className="status-label">{STATUS_LABELS[status]}</span>
      </span>
      <SandboxControl onCommand={onCommand} />
      {user && name !== '' && <span className="chat-user">{name}</span>}
    </div>
  );
}
