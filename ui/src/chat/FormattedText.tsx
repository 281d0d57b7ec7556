import { memo, useMemo, useRef, type ReactNode } from 'react';
import { IncrementalFormatter, splitPieces, type InlinePart, type Piece } from './formatText';
import { useCodeColors, type ColoredLines } from './codeColors';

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
 * Draws a message text with its fenced blocks and inline code. A streamed text grows at
 * its end: the part that can no longer change is formatted and drawn once, and only the
 * rest is formatted again as more text arrives.
 */
export function FormattedText({ text }: { text: string }) {
  const formatter = useRef<IncrementalFormatter | null>(null);
  formatter.current ??= new IncrementalFormatter();
  const { stable, tail } = useMemo(() => formatter.current!.update(text), [text]);
  if (text === '') return null;
  const tailPieces = tail.flatMap((seg): Piece[] => (seg.kind === 'block' ? [seg] : splitPieces(seg.parts)));
  return (
    <>
      {stable.map((piece, i) => drawPiece(piece, `s${i}`))}
      {tailPieces.map((piece, i) => drawPiece(piece, `t${i}`))}
    </>
  );
}
