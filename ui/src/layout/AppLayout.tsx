import { useCallback, useEffect, useState } from 'react';
import { isWorking, useAppStore } from '../store/appStore';
import { AgentConnection } from '../connection/AgentConnection';
import { MenuBar } from './MenuBar';
import { ChatHeader } from './ChatHeader';
import { Sidebar } from '../sidebar/Sidebar';
import { FileTreePanel } from '../sidebar/FileTreePanel';
import { ContextBar } from '../sidebar/ContextBar';
import { ContextUsageBar } from '../sidebar/ContextUsageBar';
import { MessageList } from '../chat/MessageList';
import { InputBar } from '../chat/InputBar';
import { CodeEditorPanel } from '../editor/CodeEditorPanel';
import { DiffViewer } from '../editor/DiffViewer';

/** The app after sign-in: owns the one agent connection and binds the components to it. */
export function AppLayout({ createConnection = () => new AgentConnection() }: { createConnection?: () => AgentConnection }) {
  const [conn] = useState(createConnection);
  const status = useAppStore((s) => s.status);
  const rightPanelOpen = useAppStore((s) => s.rightPanelOpen);
  const hasFile = useAppStore((s) => s.viewingFile !== null);
  const hasDiff = useAppStore((s) => s.viewingDiff !== null);

  useEffect(() => {
    conn.connect();
    return () => conn.teardown();
  }, [conn]);

  const projectPath = () => useAppStore.getState().projectPath;
  const sendMessage = useCallback((text: string) => conn.sendMessage(text, projectPath()), [conn]);
  const openFolder = useCallback(
    (path: string) => {
      useAppStore.getState().setProjectPath(path);
      conn.openProject(path);
    },
    [conn],
  );
  const refresh = useCallback(() => {
    const path = projectPath();
    if (path) conn.browseFiles(path);
  }, [conn]);
  const viewFile = useCallback((path: string) => conn.viewFile(path), [conn]);
  const addContext = useCallback((paths: string[]) => conn.addContext(paths), [conn]);
  const removeContext = useCallback((paths: string[]) => conn.removeContext(paths), [conn]);
  const saveFile = useCallback((path: string, text: string) => conn.saveFile(path, text), [conn]);
  const stop = useCallback(() => conn.cancel(), [conn]);
  const listConversations = useCallback(() => conn.listConversations(), [conn]);

  return (
    <div className="tavio-app">
      <MenuBar onCommand={sendMessage} onListConversations={listConversations} />
      <div className="tavio-app-body">
        <div className="left-panel">
          <Sidebar onOpenFolder={openFolder} />
          <FileTreePanel onViewFile={viewFile} onAddContext={addContext} onRefresh={refresh} />
        </div>
        <div className="center-panel">
          <ChatHeader onCommand={sendMessage} />
          <MessageList onSend={sendMessage} onListConversations={listConversations} />
          <ContextBar onAddContext={addContext} onRemoveContext={removeContext} />
          <ContextUsageBar />
          <InputBar onSend={sendMessage} disabled={isWorking(status)} onStop={stop} />
        </div>
        {rightPanelOpen && (
          <div className="right-panel">
            {hasFile && <CodeEditorPanel onSave={saveFile} />}
            {hasDiff && <DiffViewer />}
          </div>
        )}
      </div>
    </div>
  );
}
