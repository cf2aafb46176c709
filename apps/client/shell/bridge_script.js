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

  // A call is "<id> <message>": the message text goes on as it is, not written into another JSON text.
  const post = (message) =>
    new Promise((resolve, reject) => {
      lastId += 1;
      waiting.set(lastId, { resolve, reject });
      dispatch(new Custom('tolvane:call', { detail: `${lastId} ${message}` }));
    });

  // The commands whose bytes cross in a terminal form, by the command table: the shell writes them here.
  const forms = /* page forms */ {};
  const formOf = (cmd) => (Object.prototype.hasOwnProperty.call(forms, cmd) ? forms[cmd] : 'json');

  // Elsewhere typed arrays travel as plain arrays of byte values, the form the commands read.
  const replacer = (_key, value) => (ArrayBuffer.isView(value) ? Array.from(value) : value);

  const fromBase64 = typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64.bind(Uint8Array) : null;
  const toBytes = (base64) => {
    if (fromBase64) return fromBase64(base64);
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
    return bytes;
  };
  const nativeToBase64 = typeof Uint8Array.prototype.toBase64 === 'function';
  const toBase64 = (bytes) => {
    if (nativeToBase64) return bytes.toBase64();
    let text = '';
    for (let i = 0; i < bytes.length; i += 4096) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 4096));
    return btoa(text);
  };
  const asBytes = (value) => {
    if (value instanceof Uint8Array) return value;
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (Array.isArray(value) && value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) return Uint8Array.from(value);
    return null;
  };

  // Terminal input: the "bytes" argument as Base64 text. Anything that is not bytes goes as it is, for the
  // command to refuse with its own sentence.
  const withBase64Bytes = (args) => {
    if (!args || typeof args !== 'object' || !('bytes' in args)) return args;
    const bytes = asBytes(args.bytes);
    return bytes ? { ...args, bytes: toBase64(bytes) } : args;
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
      if (Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
    }
    throw 'The application sent a malformed reply.';
  };

  // Terminal output: a line with the events as JSON, then their bytes as one Base64 text; only the short
  // first line is parsed as JSON. A failure comes as any other reply does.
  const settleEvents = (text) => {
    if (text.charAt(0) === '{') return settle(text);
    const newline = text.indexOf('\n');
    if (newline < 0) throw 'The application sent a malformed reply.';
    let events;
    try {
      events = parse(text.slice(0, newline));
    } catch (_) {
      throw 'The application sent a malformed reply.';
    }
    let output;
    try {
      output = text.slice(newline + 1);
      return toEvents(events, output);
    } catch (error) {
      throw typeof error === 'string' ? error : 'The application sent a malformed reply.';
    }
  };

  const asSentence = (error) => (error && typeof error === 'object' && 'message' in error ? String(error.message) : String(error));

  // One call per command with one argument object; resolves with the reply, rejects with the sentence.
  const invoke = (cmd, args) => {
    const name = String(cmd);
    const form = formOf(name);
    let message;
    try {
      const given = args === undefined ? {} : args;
      message = stringify({ cmd: name, args: form === 'terminal_input' ? withBase64Bytes(given) : given }, replacer);
    } catch (error) {
      return Promise.reject(asSentence(error));
    }
    return post(message).then(form === 'terminal_output' ? settleEvents : settle);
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

  // How the page's downloads ended, as the application tells it after its save dialog: each handler is
  // told {name, path, bytes, error}.
  const downloadHandlers = new Set();
  const downloadSettled = (outcome) => {
    for (const handler of Array.from(downloadHandlers)) {
      try {
        handler(outcome);
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  };
  const onDownloadSettled = (handler) => {
    if (typeof handler !== 'function') throw 'onDownloadSettled needs a handler function';
    downloadHandlers.add(handler);
    return () => downloadHandlers.delete(handler);
  };

  const api = Object.freeze({
    invoke,
    listen,
    // `selection` "primary" reads what was last selected (a middle click's paste) instead of the clipboard.
    readClipboardText: (selection) =>
      invoke('shell:clipboard_read_text', selection === undefined ? {} : { selection: String(selection) }),
    writeClipboardText: (text) => invoke('shell:clipboard_write_text', { text: String(text) }),
    // Intercepts the main window's close request; the handler decides and calls destroyWindow itself.
    onCloseRequested: (handler) => listen(interceptable, handler),
    destroyWindow: () => invoke('shell:window_destroy', {}),
    onDownloadSettled,
  });
  Object.defineProperty(window, '__tolvane', { value: api, enumerable: false, writable: false, configurable: false });
  Object.defineProperty(window, '__tolvaneEmit', { value: emit, enumerable: false, writable: false, configurable: false });
  Object.defineProperty(window, '__tolvaneDownloadSettled', { value: downloadSettled, enumerable: false, writable: false, configurable: false });
})();
