import { useId } from 'react';
import { isWorking, useAppStore } from '../store/appStore';
import { useChatTexts } from './chatTexts';
import { Modal } from './Modal';

export interface RewindDialogProps {
  /** The text of the message the conversation goes back to. */
  text: string;
  /** The files the rewind puts back. */
  files: readonly string[];
  onConfirm(): void;
  onCancel(): void;
}

/** Asks before a rewind, naming the files it puts back; the rewind cannot start while the agent works. */
export function RewindDialog({ text, files, onConfirm, onCancel }: RewindDialogProps) {
  const working = useAppStore((s) => isWorking(s.status));
  const texts = useChatTexts();
  const titleId = useId();
  return (
    <Modal role="alertdialog" className="rewind-dialog" labelledBy={titleId} onClose={onCancel}>
      <div id={titleId} className="modal-title">
        {texts.rewindQuestion}
      </div>
      <blockquote className="rewind-message">{text}</blockquote>
      {files.length > 0 ? (
        <>
          <div className="rewind-files-intro">{texts.rewindFiles}</div>
          <ul className="rewind-files">
            {files.map((path) => (
              <li key={path}>{path}</li>
            ))}
          </ul>
        </>
      ) : (
        <div className="rewind-files-intro">{texts.rewindNoFiles}</div>
      )}
      <div className="modal-buttons">
        <button type="button" className="modal-button" onClick={onCancel}>
          {texts.cancel}
        </button>
        <button type="button" className="modal-button primary" data-autofocus disabled={working} onClick={onConfirm}>
          {texts.rewind}
        </button>
      </div>
    </Modal>
  );
}
