import { memo, useMemo } from 'react';
import { formatText, type InlinePart } from './formatText';

/** Prose is drawn in blocks of about this many characters, cut after a line break. */
const CHUNK_CHARS = 2048;

function chunkParts(parts: InlinePart[]): InlinePart[][] {
  const chunks: InlinePart[][] = [];
  let current: InlinePart[] = [];
  let size = 0;
  for (const part of parts) {
    if (part.kind === 'code' || size + part.text.length < CHUNK_CHARS) {
      current.push(part);
      size += part.text.length;
      continue;
    }
    let text = part.text;
    // Cut at line breaks so each block ends where a line ends: the blocks then lay out
    // exactly like one run of text, and a streamed answer only re-lays its last block.
    while (size + text.length >= CHUNK_CHARS) {
      const cut = text.indexOf('\n', Math.max(0, CHUNK_CHARS - size - 1));
      if (cut < 0) break;
      current.push({ kind: 'text', text: text.slice(0, cut + 1) });
      chunks.push(current);
      current = [];
      size = 0;
      text = text.slice(cut + 1);
    }
    if (text) {
      current.push({ kind: 'text', text });
      size += text.length;
    }
  }
  if (current.length) chunks.push(current);
  return chunks;
}

const sameParts = (a: { parts: InlinePart[] }, b: { parts: InlinePart[] }) =>
  a.parts.length === b.parts.length &&
  a.parts.every((p, i) => p.kind === b.parts[i].kind && p.text === b.parts[i].text);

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

const CodeBlock = memo(function CodeBlock({ code }: { code: string }) {
  return (
    <pre className="code-block">
      <code>{code}</code>
    </pre>
  );
});

export function FormattedText({ text }: { text: string }) {
  const segments = useMemo(() => formatText(text), [text]);
  if (text === '') return null;
  return (
    <>
      {segments.map((seg, i) =>
        seg.kind === 'block' ? (
          <CodeBlock key={i} code={seg.code} />
        ) : (
          chunkParts(seg.parts).map((parts, j) => <ProseChunk key={`${i}.${j}`} parts={parts} />)
        ),
      )}
    </>
  );
}
