import { useEffect, useRef, useState } from 'react';
import { useAppStore } from '../store/appStore';
import { MENU_DEFINITIONS, type MenuItem, type MenuPanel } from './menuDefinitions';
import { openInBrowser } from '../native/bridge';
import { serverAddress } from '../store/persisted';
import { ConversationsDialog } from '../chat/ConversationsDialog';

export interface MenuBarProps {
  onCommand(command: string): void;
  /** Asks the agent for the project's kept conversations (when their list opens). */
  onListConversations?(): void;
}

export function MenuBar({ onCommand, onListConversations }: MenuBarProps) {
  const [openIndex, setOpenIndex] = useState<number | null>(null);
  const [panel, setPanel] = useState<MenuPanel | null>(null);
  const lang = useAppStore((s) => s.lang);
  const setLang = useAppStore((s) => s.setLang);
  const noProject = useAppStore((s) => s.projectPath === '');
  const barRef = useRef<HTMLDivElement>(null);
  const disabled = (item: MenuItem) => item.needsProject === true && noProject;
  const choose = (item: MenuItem) => {
    if (disabled(item)) return;
    setOpenIndex(null);
    if (item.page !== undefined) void openInBrowser(serverAddress() + item.page);
    else if (item.panel !== undefined) setPanel(item.panel);
    else onCommand(item.command);
  };

  useEffect(() => {
    if (openIndex === null) return;
    const onPress = (e: MouseEvent) => {
      if (barRef.current && !barRef.current.contains(e.target as Node)) setOpenIndex(null);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [openIndex]);

  return (
    <>
      <div className="menu-bar" ref={barRef}>
        {MENU_DEFINITIONS.map((menu, i) => (
          <div className="menu" key={menu.label.pt}>
            <button
              type="button"
              className={`menu-trigger${openIndex === i ? ' open' : ''}`}
              onClick={() => setOpenIndex((cur) => (cur === i ? null : i))}
              onMouseEnter={() => setOpenIndex((cur) => (cur !== null && cur !== i ? i : cur))}
            >
              {menu.label[lang]}
            </button>
            {openIndex === i && (
              <div className="menu-dropdown" role="menu">
                {menu.items.map((item) => (
                  <div
                    key={item.command ?? item.page ?? item.panel}
                    role="menuitem"
                    className={disabled(item) ? 'menu-item disabled' : 'menu-item'}
                    aria-disabled={disabled(item) || undefined}
                    onClick={() => choose(item)}
                  >
                    <span className="menu-item-label">{item.label[lang]}</span>
                    {item.command && <span className="menu-item-command">{item.command}</span>}
                    {item.shortcut && <span className="menu-item-shortcut">{item.shortcut}</span>}
                    <span className="menu-item-tooltip">{item.tooltip[lang]}</span>
                  </div>
                ))}
              </div>
            )}
          </div>
        ))}
        <div className="menu-spacer" />
        <button
          type="button"
          className="menu-lang"
          title={lang === 'pt' ? 'Switch to English' : 'Mudar para Portugues'}
          onClick={() => setLang(lang === 'pt' ? 'en' : 'pt')}
        >
          {lang === 'pt' ? 'PT' : 'EN'}
        </button>
      </div>
      {panel === 'conversations' && (
        <ConversationsDialog
          onResume={(n) => onCommand(`/resume ${n}`)}
          onList={onListConversations}
          onClose={() => setPanel(null)}
        />
      )}
    </>
  );
}
