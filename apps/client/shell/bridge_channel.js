// Installed by the shell at document start in the application's own script world, in the top frame only:
// the command channel exists in that world alone, so neither the page's own world nor any frame (a
// sandboxed one included) can post to it. The page's bridge reaches it through events on the top window,
// which a document of another origin cannot dispatch there.
(() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvane;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;

  // "<id> <1|0> <text>": the reply text, often large terminal output, goes on as it came, without being
  // written into another JSON text for the bridge to read back.
  const answer = (id, ok, text) => {
    window.dispatchEvent(new CustomEvent('tolvane:reply', { detail: `${id} ${ok ? 1 : 0} ${text}` }));
  };

  window.addEventListener('tolvane:call', (event) => {
    if (!(event instanceof CustomEvent) || typeof event.detail !== 'string') return;
    let call;
    try {
      call = parse(event.detail);
    } catch (_) {
      return;
    }
    if (!call || typeof call.id !== 'number' || typeof call.message !== 'string') return;
    post(call.message).then(
      (text) => answer(call.id, true, String(text)),
      (error) => answer(call.id, false, error && typeof error === 'object' && 'message' in error ? String(error.message) : String(error)),
    );
  });
})();
