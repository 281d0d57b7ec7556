import { useEffect, useRef, useState } from 'react';
import { useAppStore } from '../store/appStore';
import { MENU_DEFINITIONS, type MenuItem } from './menuDefinitions';
import { openInBrowser } from '../native/bridge';
import { serverAddress } from '../store/persisted';

export interface MenuBarProps {
  onCommand(command: string): void;
}

export function MenuBar({ onCommand }: MenuBarProps) {
  const [openIndex, setOpenIndex] = useState<number | null>(null);
  const lang = useAppStore((s) => s.lang);
  const setLang = useAppStore((s) => s.setLang);
  const barRef = useRef<HTMLDivElement>(null);
  const choose = (item: MenuItem) => {
    setOpenIndex(null);
    if (item.page !== undefined) void openInBrowser(serverAddress() + item.page);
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
                <div key={item.command ?? item.page} role="menuitem" className="menu-item" onClick={() => choose(item)}>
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
  );
}
