import { useAppStore } from '../store/appStore';
import { open, PROJECT_FOLDER_DIALOG } from '../native/bridge';
import { lastSegment } from '../util/paths';

export interface SidebarProps {
  onOpenFolder(path: string): void;
}

export function Sidebar({ onOpenFolder }: SidebarProps) {
  const projectPath = useAppStore((s) => s.projectPath);
  const reset = useAppStore((s) => s.reset);

  const chooseFolder = async () => {
    const answer = await open(PROJECT_FOLDER_DIALOG);
    if (typeof answer === 'string') onOpenFolder(answer);
  };

  return (
    <div className="sidebar">
      <div className="sidebar-logo">
        <span className="logo-tavio">Tavio </span>
        <span className="logo-code">Code</span>
      </div>
      <div className="sidebar-section-title">Projeto</div>
      <button className="project-box" type="button" title={projectPath} onClick={chooseFolder}>
        <span className="project-icon">{'\u{1F4C1}'}</span>
        <span className="project-name">{projectPath ? lastSegment(projectPath) : 'Abrir pasta...'}</span>
      </button>
      <div className="project-path" title={projectPath}>
        {projectPath || 'Nenhum projeto aberto'}
      </div>
      <div className="sidebar-section-title">Sessao</div>
      <button className="sidebar-item" type="button" onClick={reset}>
        <span className="sidebar-item-plus">+</span> Nova conversa
      </button>
      <div className="sidebar-footer">Norvale {'\u00B7'} Tavio Code v2.0</div>
    </div>
  );
}
