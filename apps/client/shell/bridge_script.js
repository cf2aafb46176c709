// Installed by the shell at document start in the top frame, before any script of the page. Defines the
// one global the page uses to reach the application: window.__tolvane. The calls go to the channel script
// in the application's own script world (bridge_channel.js) as events on this window.
(() => {
  'use strict';
  if (window.__tolvane) return;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const dispatch = window.dispatchEvent.bind(window);
  const Custom = CustomEvent;

  // Calls waiting for their reply, by id.
  const waiting = new Map();
  let lastId = 0;
  // A reply is "<id> <1|0> <text>" (bridge_channel.js).
  window.addEventListener('tolvane:reply', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const space = detail.indexOf(' ');
    if (space < 0 || detail.charAt(space + 2) !== ' ') return;
    const id = Number(detail.slice(0, space));
    const call = waiting.get(id);
    if (!call) return;
    waiting.delete(id);
    const text = detail.slice(space + 3);
    if (detail.charAt(space + 1) === '1') call.resolve(text);
    else call.reject(text);
  });

  const post = (message) =>
    new Promise((resolve, reject) => {
      lastId += 1;
      waiting.set(lastId, { resolve, reject });
      dispatch(new Custom('tolvane:call', { detail: stringify({ id: lastId, message }) }));
    });

  // Typed arrays travel as plain arrays of byte values, the form the commands read.
  const replacer = (_key, value) => (ArrayBuffer.isView(value) ? Array.from(value) : value);

  const fromBase64 = typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64.bind(Uint8Array) : null;
  const toBytes = (base64) => {
    if (fromBase64) return fromBase64(base64);
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
    return bytes;
  };

  // Terminal events: the reply's output is decoded once, and each output event's "bytes" becomes its own
  // stretch of that one buffer, a view that copies nothing.
  const toEvents = (events, output) => {
    if (!Array.isArray(events) || typeof output !== 'string') throw 'The application sent a malformed reply.';
    const bytes = toBytes(output);
    let at = 0;
    for (const event of events) {
      if (!event || typeof event !== 'object' || event.kind !== 'output') continue;
      const length = event.length;
      if (!Number.isSafeInteger(length) || length < 0 || at + length > bytes.length) {
        throw 'The application sent a malformed reply.';
      }
      event.bytes = bytes.subarray(at, at + length);
      at += length;
    }
    if (at !== bytes.length) throw 'The application sent a malformed reply.';
    return events;
  };

  const settle = (text) => {
    let reply;
    try {
      reply = parse(text);
    } catch (_) {
      throw 'The application sent a malformed reply.';
    }
    if (reply && typeof reply === 'object') {
      if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw String(reply.err);
      if (Object.prototype.hasOwnProperty.call(reply, 'bytes')) return toBytes(reply.bytes);
      if (Object.prototype.hasOwnProperty.call(reply, 'events')) return toEvents(reply.events, reply.output);
      if (Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
    }
    throw 'The application sent a malformed reply.';
  };

  const asSentence = (error) => (error && typeof error === 'object' && 'message' in error ? String(error.message) : String(error));

  // One call per command with one argument object; resolves with the reply, rejects with the sentence.
  const invoke = (cmd, args) => {
    let message;
    try {
      message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args }, replacer);
    } catch (error) {
      return Promise.reject(asSentence(error));
    }
    return post(message).then(settle);
  };

  const listeners = new Map();
  const interceptable = 'window-close-requested';

  // Subscribes to one of the application's payload-free events; returns the function that unsubscribes.
  const listen = (event, handler) => {
    const name = String(event);
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
      invoke('shell:event_listen', { event: name }).catch(() => {});
    }
    const entry = { handler };
    set.add(entry);
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      set.delete(entry);
      if (set.size === 0 && listeners.get(name) === set) {
        listeners.delete(name);
        invoke('shell:event_unlisten', { event: name }).catch(() => {});
      }
    };
  };

  const emit = (event) => {
    const set = listeners.get(String(event));
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.handler(null);
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  };

  const api = Object.freeze({
    invoke,
    listen,
    readClipboardText: () => invoke('shell:clipboard_read_text', {}),
    writeClipboardText: (text) => invoke('shell:clipboard_write_text', { text: String(text) }),
    // Intercepts the main window's close request; the handler decides and calls destroyWindow itself.
    onCloseRequested: (handler) => listen(interceptable, handler),
    destroyWindow: () => invoke('shell:window_destroy', {}),
  });
  Object.defineProperty(window, '__tolvane', { value: api, enumerable: false, writable: false, configurable: false });
  Object.defineProperty(window, '__tolvaneEmit', { value: emit, enumerable: false, writable: false, configurable: false });
})();
