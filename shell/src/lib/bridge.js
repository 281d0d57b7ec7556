// The page's access to native commands: window.__TAVIO_NATIVE__.
//   invoke(command, args)        -> Promise of the command's value; rejects with a NativeCommandError
//                                   whose `kind` is "not_found", "not_allowed", "invalid_args" or "failed"
//   listen(event, handler)       -> Promise of a function that removes the listener
//   emit(event, payload)         -> Promise, delivers to every listener
//   emitTo(window, event, payload)
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tavio;
  if (!channel || window.__TAVIO_NATIVE__) return;

  class NativeCommandError extends Error {
    constructor(kind, message) {
      super(message);
      this.name = 'NativeCommandError';
      this.kind = kind;
    }
  }

  async function invoke(command, args) {
    if (typeof command !== 'string') throw new TypeError('the command name must be a string');
    const text = await channel.postMessage(JSON.stringify({ cmd: command, args: args === undefined ? {} : args }));
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw new NativeCommandError(reply.kind, reply.message);
  }

  const listeners = new Map();

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('the handler must be a function');
    const id = await invoke('event:listen', { event });
    listeners.set(id, handler);
    return () => {
      listeners.delete(id);
      return invoke('event:unlisten', { id });
    };
  }

  function deliver(message) {
    const handler = listeners.get(message.id);
    if (!handler) return;
    try {
      handler({ event: message.event, id: message.id, payload: message.payload });
    } catch (error) {
      console.error(error);
    }
  }

  Object.defineProperty(window, '__TAVIO_NATIVE__', {
    value: Object.freeze({
      invoke,
      listen,
      emit: (event, payload) => invoke('event:emit', { event, payload }),
      emitTo: (target, event, payload) => invoke('event:emit_to', { target, event, payload }),
      NativeCommandError,
      __deliver: deliver,
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
