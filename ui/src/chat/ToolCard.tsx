import { useState } from 'react';
import type { ToolCall } from '../store/records';
import { argsPreview } from './argsPreview';
import { toolIcon } from './toolIcons';
import { useChatTexts, type ChatTexts } from './chatTexts';

function statusLabel(status: ToolCall['status'], texts: ChatTexts): string {
  switch (status) {
    case 'running':
      return 'executando...';
    case 'done':
      return 'ok';
    case 'stopped':
      return texts.toolStopped;
  }
}

export function ToolCard({ call }: { call: ToolCall }) {
  const [expanded, setExpanded] = useState(false);
  const preview = argsPreview(call.tool, call.args);
  const texts = useChatTexts();
  return (
    <div className={`tool-card ${call.status}`}>
      <div className="tool-card-header" onClick={() => setExpanded((e) => !e)}>
        <span className="tool-icon">{toolIcon(call.tool)}</span>
        <span className="tool-name">{call.tool}</span>
        <span className="tool-args" title={preview}>
          {preview}
        </span>
        <span className={`tool-status ${call.status}`}>{statusLabel(call.status, texts)}</span>
      </div>
      {expanded && call.result ? <div className="tool-card-body">{call.result}</div> : null}
    </div>
  );
}
