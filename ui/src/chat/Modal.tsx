import { useEffect, useRef, type ReactNode } from 'react';

export interface ModalProps {
  /** "alertdialog" for a question that needs an answer. */
  role?: 'dialog' | 'alertdialog';
  /** The id of the element that names the dialog. */
  labelledBy: string;
  className: string;
  onClose(): void;
  children: ReactNode;
}

/**
 * A dialog over the app: Escape (wherever the focus is) or a press beside it closes it. It takes
 * the focus when it opens, on its element marked `data-autofocus` if it has one, so the keyboard
 * starts there; such an element drawn later (a list that has just come) takes the focus from the
 * dialog itself.
 */
export function Modal({ role = 'dialog', labelledBy, className, onClose, children }: ModalProps) {
  const ref = useRef<HTMLDivElement>(null);
  const focused = useRef(false);
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    const target = box.querySelector<HTMLElement>('[data-autofocus]');
    if (!focused.current) (target ?? box).focus();
    else if (target && document.activeElement === box) target.focus();
    focused.current = true;
  });
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      close.current();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, []);
  return (
    <div
      className="modal-overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div ref={ref} className={`modal ${className}`} role={role} aria-modal="true" aria-labelledby={labelledBy} tabIndex={-1}>
        {children}
      </div>
    </div>
  );
}
