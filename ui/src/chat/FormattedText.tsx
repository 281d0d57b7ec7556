import { createContext, memo, useContext, useEffect, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import type { Block, Inline } from './markdown';
import type { Piece } from './markdownStream';
import { useCodeColors, type ColoredLines } from './codeColors';
import { ShownText } from './shownText';
import { NO_STREAM, type StreamSnapshot } from './streamView';
import { CHAT_TEXTS, type ChatTexts } from './chatTexts';
import { openInBrowser } from '../native/bridge';
import { copyText } from '../util/clipboard';

/**
 * The chat's texts for the parts drawn here. The list provides them, so that the many code
 * blocks of a long answer do not each watch the store.
 */
export const FormattedTextTexts = createContext<ChatTexts>(CHAT_TEXTS.pt);

/** The code with each coloured run in a span of its token class; line breaks stay plain text. */
function coloredCode(code: string, lines: ColoredLines): ReactNode[] {
  const texts = code.split(/(\r\n|\r|\n)/);
  const out: ReactNode[] = [];
  lines.forEach((runs, i) => {
    const line = texts[2 * i];
    let at = 0;
    runs.forEach((run, j) => {
      out.push(
        <span key={`${i}.${j}`} className={run.className}>
          {line.slice(at, at + run.length)}
        </span>,
      );
      at += run.length;
    });
    if (i + 1 < lines.length) out.push(texts[2 * i + 1]);
  });
  return out;
}

const COPY_ICON = (
  <svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true">
    <rect x="5.5" y="5.5" width="8" height="8" rx="1.5" fill="none" stroke="currentColor" strokeWidth="1.3" />
    <path d="M10.5 3.5v-.5a1.5 1.5 0 0 0-1.5-1.5H4A1.5 1.5 0 0 0 2.5 3v5A1.5 1.5 0 0 0 4 9.5h.5" fill="none" stroke="currentColor" strokeWidth="1.3" />
  </svg>
);
const COPIED_ICON = (
  <svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true">
    <path d="M3 8.5l3 3 7-7" fill="none" stroke="currentColor" strokeWidth="1.6" />
  </svg>
);

/** Copies a block's code exactly; for a moment after, it shows that it did. No text of its own is selectable. */
function CopyButton({ code }: { code: string }) {
  const texts = useContext(FormattedTextTexts);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  const label = copied ? texts.codeCopied : texts.copyCode;
  return (
    <button
      type="button"
      className={copied ? 'code-copy copied' : 'code-copy'}
      aria-label={label}
      title={label}
      onClick={() => void copyText(code).then((ok) => ok && setCopied(true))}
    >
      {copied ? COPIED_ICON : COPY_ICON}
    </button>
  );
}

/**
 * A closed code block. Drawn plain at once; when its tag names a language the editor knows,
 * the editor's colours follow as soon as they are ready.
 */
const CodeBlock = memo(function CodeBlock({ code, lang, className }: { code: string; lang: string; className: string }) {
  const lines = useCodeColors(code, lang);
  return (
    <div className={className}>
      <pre className="code-block">
        {lines ? <code className="colored">{coloredCode(code, lines)}</code> : <code>{code}</code>}
      </pre>
      <CopyButton code={code} />
    </div>
  );
});

/** A link click opens the address in the user's browser; the page itself never navigates. */
function openLink(event: MouseEvent<HTMLAnchorElement>) {
  event.preventDefault();
  const href = event.currentTarget.getAttribute('href');
  if (href) void openInBrowser(href);
}

function inlines(nodes: Inline[]): ReactNode[] {
  return nodes.map((n, i) => {
    if (typeof n === 'string') return n;
    switch (n.t) {
      case 'code':
        return (
          <code key={i} className="inline-code">
            {n.text}
          </code>
        );
      case 'em':
        return <em key={i}>{inlines(n.c)}</em>;
      case 'strong':
        return <strong key={i}>{inlines(n.c)}</strong>;
      case 'del':
        return <del key={i}>{inlines(n.c)}</del>;
      case 'br':
        return <br key={i} />;
      case 'a':
        return n.href ? (
          <a key={i} className="md-link" href={n.href} target="_blank" rel="noopener noreferrer" onClick={openLink}>
            {inlines(n.c)}
          </a>
        ) : (
          <span key={i} className="md-link-off">
            {inlines(n.c)}
          </span>
        );
    }
  });
}

/** Blocks inside a list item or a quote: the first has no gap above it. */
function nestedBlocks(list: Block[]): ReactNode[] {
  return list.map((b, i) => <BlockView key={i} block={b} flush={i === 0} nested />);
}

/**
 * One block. `flush`: no gap above it (the first of its text, list item or quote, or the part
 * after a cut); `nested`: inside a list item or a quote.
 */
function BlockView({ block, flush, nested }: { block: Block; flush?: boolean; nested?: boolean }) {
  const kind = (name: string) => `${name} md-block${nested ? ' md-nested' : ''}${flush ? ' md-flush' : ''}`;
  switch (block.t) {
    case 'p':
      return block.bare ? <>{inlines(block.c)}</> : <p className={kind('md-p')}>{inlines(block.c)}</p>;
    case 'h': {
      const Heading = `h${block.level}` as const;
      return <Heading className={kind('md-h')}>{inlines(block.c)}</Heading>;
    }
    case 'hr':
      return <hr className={kind('md-hr')} />;
    case 'quote':
      return <blockquote className={kind('md-quote')}>{nestedBlocks(block.c)}</blockquote>;
    case 'list': {
      const List = block.ordered ? 'ol' : 'ul';
      return (
        <List className={kind('md-list')} start={block.ordered && block.start !== 1 ? block.start : undefined}>
          {block.items.map((item, i) => (
            <li key={i} className={(i > 0 ? 'md-item' : '') + (item.task === null ? '' : ' md-task') || undefined}>
              {item.task !== null && <input type="checkbox" className="md-task-box" checked={item.task} disabled readOnly />}
              {nestedBlocks(item.c)}
            </li>
          ))}
        </List>
      );
    }
    case 'code':
      return <CodeBlock code={block.code} lang={block.lang} className={kind('code-block-frame')} />;
    case 'table':
      return (
        <div className={kind('md-table-frame')}>
          <table className="md-table">
            <thead>
              <tr>
                {block.head.map((cell, i) => (
                  <th key={i} className="md-cell" style={block.align[i] ? { textAlign: block.align[i]! } : undefined}>
                    {inlines(cell)}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, r) => (
                <tr key={r} className={r % 2 === 1 ? 'md-row-even' : undefined}>
                  {row.map((cell, i) => (
                    <td key={i} className="md-cell" style={block.align[i] ? { textAlign: block.align[i]! } : undefined}>
                      {inlines(cell)}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case 'text':
      return <div className={kind('md-raw')}>{block.text}</div>;
  }
}

/** One piece, drawn again only when it is replaced by another (or its gap changes). */
const PieceView = memo(function PieceView({ piece, flush }: { piece: Piece; flush: boolean }) {
  return <BlockView block={piece.block} flush={flush} />;
});

/**
 * A run of pieces in a block of its own. Only the last run of a growing text changes, so the
 * others are drawn once; the browser skips laying out and painting runs that are off screen.
 * `flush`: its first piece has no gap above it (the text's first, or the part after a cut).
 */
const PieceRun = memo(function PieceRun({ pieces, flush }: { pieces: readonly Piece[]; flush: boolean }) {
  return (
    <div className="text-run">
      {pieces.map((p, i) => (
        <PieceView key={i} piece={p} flush={i === 0 ? flush : !!pieces[i - 1].continues} />
      ))}
    </div>
  );
});

/**
 * Draws a message text as Markdown: `text` followed by the text still streaming into it. As the
 * text grows only its new end is read and drawn.
 */
export function FormattedText({ text, stream = NO_STREAM }: { text: string; stream?: StreamSnapshot }) {
  const shown = useRef<ShownText | null>(null);
  shown.current ??= new ShownText();
  const runs = shown.current.show(text, stream);
  return (
    <>
      {runs.map((run, r) => (
        <PieceRun key={run.first} pieces={run.pieces} flush={r === 0 || !!runs[r - 1].pieces.at(-1)?.continues} />
      ))}
    </>
  );
}
