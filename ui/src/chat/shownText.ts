import { MarkdownStream, type Run } from './markdownStream';
import type { StreamingLog } from '../store/appStore';
import type { StreamSnapshot } from './streamView';

/**
 * The formatted text of one message: its content followed by the text still streaming into
 * it. Each call reads only what was added since the call before: the newest pieces of the
 * stream, or, once the stream has been moved into the content (a flush), the part of the
 * content not seen yet. A text that does not continue the one shown is read afresh. While
 * text streams in, what is still open at its end is drawn as written (see MarkdownStream).
 */
export class ShownText {
  private formatter = new MarkdownStream();
  private content = '';
  private log: StreamingLog | null = null;
  private taken = 0; // pieces of `log` formatted
  private absorbed: StreamingLog | null = null; // a log whose text is now part of `content`

  /** The pieces of `content` + `stream`, in runs (see `MarkdownStream.runs`). */
  show(content: string, stream: StreamSnapshot): Run[] {
    if (content !== this.content) this.takeContent(content);
    const log = stream.log === this.absorbed ? null : stream.log;
    if (log !== this.log || stream.count < this.taken) {
      // The buffer was emptied or replaced without moving into the content.
      if (this.taken > 0) this.restart();
      this.log = log;
    }
    if (log && stream.count > this.taken) {
      this.formatter.append(log.pieces.slice(this.taken, stream.count).join(''));
      this.taken = stream.count;
    }
    return this.formatter.runs(this.taken === 0);
  }

  private takeContent(content: string) {
    const drawn = this.log && this.taken > 0 ? this.content + this.log.pieces.slice(0, this.taken).join('') : this.content;
    if (content.startsWith(drawn)) {
      this.formatter.append(content.slice(drawn.length));
    } else {
      this.formatter = new MarkdownStream();
      this.formatter.append(content);
    }
    this.content = content;
    this.absorbed = this.log;
    this.log = null;
    this.taken = 0;
  }

  private restart() {
    this.formatter = new MarkdownStream();
    this.formatter.append(this.content);
    this.taken = 0;
  }
}
