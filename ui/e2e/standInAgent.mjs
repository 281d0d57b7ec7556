// A page script for the browser tests that need no agent: it signs in by storage and answers
// the agent's socket with a stand-in that opens at once. The test drives it through
// `window.__agent`: `onmessage` takes the agent's frames, `sent` holds what the UI sent.
export function standInAgent() {
  localStorage.setItem('tavio-code-token', 'offline');
  window.WebSocket = class {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      window.__agent = this;
      setTimeout(() => {
        this.readyState = 1;
        this.onopen?.({});
      }, 0);
    }
    send(data) {
      this.sent.push(JSON.parse(data));
    }
    close() {}
  };
}

/** Hands the UI one frame from the stand-in agent. */
export function agentSays(page, frame) {
  return page.evaluate((f) => window.__agent.onmessage({ data: JSON.stringify(f) }), frame);
}
