import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/theme.css';
import './chat/chat.css';
import './sidebar/sidebar.css';
import './editor/editor.css';
import './layout/layout.css';
import './login/login.css';
import './store/appStore';
import { AppRoot } from './layout/AppRoot';
import { installEmojiFont } from './styles/emojiFont';
import { preloadEditor } from './editor/editorPreload';

installEmojiFont();
void preloadEditor();

const root = document.getElementById('tavio-root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
