// Installed by the shell at document start in the application's own script world, in the top frame only:
// the command channel exists in that world alone, so neither the page's own world nor any frame (a
// sandboxed one included) can post to it. The page's bridge reaches it through events on the top window,
// which a document of another origin cannot dispatch there.
(() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvane;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  // The page's user activation, as this world sees it: the web view's own state, which no script of the
  // page can set or fake. The core needs it for the calls only the user may make (approving an agent's
  // request, a new address for the AI provider or the sync service).
  const activation = navigator.userActivation;
  const activated = () => (activation && activation.isActive === true ? '1' : '0');

  // "<id> <1|0> <text>": the reply text, often large terminal output, goes on as it came, without being
  // written into another JSON text for the bridge to read back.
  const answer = (id, ok, text) => {
    window.dispatchEvent(new CustomEvent('tolvane:reply', { detail: `${id} ${ok ? 1 : 0} ${text}` }));
  };

  // "<id> <message>" (bridge_script.js): the message goes on as it came, after the activation at the time
  // of the call (the event is dispatched by the page's call itself, in its task).
  window.addEventListener('tolvane:call', (event) => {
    if (!(event instanceof CustomEvent) || typeof event.detail !== 'string') return;
    const detail = event.detail;
    const space = detail.indexOf(' ');
    const id = space > 0 ? Number(detail.slice(0, space)) : NaN;
    if (!Number.isSafeInteger(id)) return;
    post(`${activated()} ${detail.slice(space + 1)}`).then(
      (text) => answer(id, true, String(text)),
      (error) => answer(id, false, error && typeof error === 'object' && 'message' in error ? String(error.message) : String(error)),
    );
  });
})();
