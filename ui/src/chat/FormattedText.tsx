import { memo, useRef, type ReactNode } from 'react';
import { RUN_PIECES, type InlinePart, type Piece } from './formatText';
import { useCodeColors, type ColoredLines } from './codeColors';
import { ShownText } from './shownText';
import { NO_STREAM, type StreamSnapshot } from './streamView';

const sameParts = (a: { parts: InlinePart[] }, b: { parts: InlinePart[] }) =>
  a.parts === b.parts ||
  (a.parts.length === b.parts.length && a.parts.every((p, i) => p.kind === b.parts[i].kind && p.text === b.parts[i].text));

/** A run of prose drawn as one block; it ends where a line ends, so runs stack like one text. */
const ProseChunk = memo(function ProseChunk({ parts }: { parts: InlinePart[] }) {
  return (
    <div className="prose-chunk">
      {parts.map((p, i) =>
        p.kind === 'code' ? (
          <code key={i} className="inline-code">
            {p.text}
          </code>
        ) : (
          p.text
        ),
      )}
    </div>
  );
}, sameParts);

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

/**
 * A closed fenced block. Drawn plain at once; when its tag names a language the editor knows,
 * the editor's colours follow as soon as they are ready.
 */
const CodeBlock = memo(function CodeBlock({ code, lang }: { code: string; lang: string }) {
  const lines = useCodeColors(code, lang);
  return (
    <pre className="code-block">
      {lines ? <code className="colored">{coloredCode(code, lines)}</code> : <code>{code}</code>}
    </pre>
  );
});

const drawPiece = (piece: Piece, key: string) =>
  piece.kind === 'block' ? (
    <CodeBlock key={key} code={piece.code} lang={piece.lang} />
  ) : (
    <ProseChunk key={key} parts={piece.parts} />
  );

/**
 * A run of pieces in a block of its own. Only the last run of a growing text changes, so the
 * others are drawn once; the browser skips laying out and painting runs that are off screen.
 */
const PieceRun = memo(function PieceRun({ pieces, first }: { pieces: Piece[]; first: number }) {
  return <div className="text-run">{pieces.map((p, i) => drawPiece(p, String(first + i)))}</div>;
});

/**
 * Draws a message text, `text` followed by the text still streaming into it, with its fenced
 * blocks and inline code. As the text grows only its new end is formatted and drawn.
 */
export function FormattedText({ text, stream = NO_STREAM }: { text: string; stream?: StreamSnapshot }) {
  const shown = useRef<ShownText | null>(null);
  shown.current ??= new ShownText();
  const runs = shown.current.show(text, stream);
  return (
    <>
      {runs.map((run, i) => (
        <PieceRun key={i} pieces={run} first={i * RUN_PIECES} />
      ))}
    </>
  );
}
