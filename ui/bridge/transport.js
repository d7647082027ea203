// The page's channel to a WebView2 host, put in before every other script of the page:
// window.__SHELL_POST__ sends a call through window.chrome.webview, and the host's messages
// ({kind: "answer", id, ok, value} settling a call, {kind: "callback", id, value} running a
// registered callback) go on to the shell's internals. A page that finds no WebView2 is left as
// it is. The channel is taken now, so page code cannot redirect it later.
(() => {
  'use strict';
  const webview = window.chrome && window.chrome.webview;
  if (!webview || typeof webview.postMessage !== 'function') return;
  const apply = Reflect.apply;
  const post = webview.postMessage;
  apply(webview.addEventListener, webview, ['message', (event) => {
    const internals = window.__SHELL_INTERNALS__;
    const message = event.data;
    if (!internals || !message || typeof message !== 'object') return;
    if (message.kind === 'answer') internals.answer(message.id, message.ok === true, message.value);
    else if (message.kind === 'callback') internals.callback(message.id, message.value);
  }]);
  Object.defineProperty(window, '__SHELL_POST__', {
    value: function (message) { apply(post, webview, [String(message)]); },
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
