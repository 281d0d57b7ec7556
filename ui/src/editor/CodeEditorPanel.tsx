import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useAppStore } from '../store/appStore';
import type { ViewedFile } from '../store/records';
import { editorLanguage } from './editorLanguages';
import { isReadOnly, readOnlyNotice } from './readOnly';
import { loadEditor, type EditorInstance } from './editorHost';

export interface CodeEditorPanelProps {
  onSave(path: string, text: string): void;
}

/**
 * One editing session: starts afresh for every file shown (text, language, undo, mark).
 *
 * The modified mark says the editor's text differs from the file on disk as far as the agent
 * has told: the received text, then each text whose save the agent confirmed. Sending a save
 * leaves the mark alone; the agent answers saves in the order they were sent, so each of its
 * answers for this path settles the oldest save still waiting.
 */
function EditorSession({ file, onSave }: { file: ViewedFile; onSave: CodeEditorPanelProps['onSave'] }) {
  const [modified, setModified] = useState(false);
  const [ready, setReady] = useState(false);
  const edited = useRef(file.content);
  const onDisk = useRef(file.content);
  const waiting = useRef<string[]>([]);
  const host = useRef<HTMLDivElement>(null);
  const readOnly = isReadOnly(file);
  const lang = useAppStore((s) => s.lang);

  useEffect(
    () =>
      useAppStore.subscribe(({ saveAnswer }, prev) => {
        if (saveAnswer === prev.saveAnswer || saveAnswer?.path !== file.path) return;
        const text = waiting.current.shift();
        if (!saveAnswer.success || text === undefined) return;
        onDisk.current = text;
        setModified(edited.current !== text);
      }),
    [file.path],
  );

  useEffect(() => {
    let instance: EditorInstance | null = null;
    let cancelled = false;
    loadEditor().then(
      (factory) => {
        if (cancelled || !host.current) return;
        instance = factory.create(
          host.current,
          { value: file.content, language: editorLanguage(file.path), readOnly },
          (text) => {
            edited.current = text;
            setModified(text !== onDisk.current);
          },
        );
        setReady(true);
      },
      () => {
        // The editor could not be loaded: the area keeps saying "Loading...".
      },
    );
    return () => {
      cancelled = true;
      instance?.dispose();
    };
  }, [file, readOnly]);

  // The mark stays until the agent confirms, so a save whose answer never came can be sent again.
  const save = () => {
    if (!modified || readOnly) return;
    waiting.current.push(edited.current);
    onSave(file.path, edited.current);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key === 's') {
      e.preventDefault();
      e.stopPropagation();
      save();
    }
  };

  return (
    <div className="code-editor-panel" onKeyDownCapture={onKeyDown}>
      <div className="code-editor-header">
        <span className="code-editor-path" title={file.path}>
          {file.path}
        </span>
        {modified && <span className="modified-badge">modificado</span>}
        <button
          className="save-button"
          type="button"
          title="Salvar (Ctrl+S)"
          disabled={!modified || readOnly}
          onClick={save}
        >
          Salvar
        </button>
      </div>
      {readOnly && <div className="code-editor-notice">{readOnlyNotice(file.content, lang)}</div>}
      <div className="code-editor-body">
        {!ready && <div className="code-editor-loading">Loading...</div>}
        <div className="code-editor-host" ref={host} />
      </div>
    </div>
  );
}

const sessionIds = new WeakMap<ViewedFile, number>();
let nextSession = 0;
function sessionKey(file: ViewedFile): number {
  let id = sessionIds.get(file);
  if (id === undefined) sessionIds.set(file, (id = ++nextSession));
  return id;
}

export function CodeEditorPanel({ onSave }: CodeEditorPanelProps) {
  const file = useAppStore((s) => s.viewingFile);
  if (!file) return null;
  return <EditorSession key={sessionKey(file)} file={file} onSave={onSave} />;
}
