// The page's one channel to the native side, put in by the backend before every other script:
// window.__SHELL_POST__ sends a call. WebKit's message handler "shell" or WebView2's
// window.chrome.webview, whichever the page finds; the channel is taken now, so page code cannot
// redirect it later. On WebView2 the native side answers with messages, handed on to the shell's
// internals; on WebKit it runs the internals' script itself.
(() => {
  'use strict';
  const apply = Reflect.apply;
  let send;
  const webview = window.chrome && window.chrome.webview;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;
  if (webview && typeof webview.postMessage === 'function') {
    const post = webview.postMessage;
    send = (text) => apply(post, webview, [text]);
    // {kind: "answer", id, ok, value} settles a call; {kind: "callback", id, value} runs a
    // registered callback (an event for a listener).
    apply(webview.addEventListener, webview, ['message', (event) => {
      const internals = window.__SHELL_INTERNALS__;
      const message = event.data;
      if (!internals || !message || typeof message !== 'object') return;
      if (message.kind === 'answer') internals.answer(message.id, message.ok === true, message.value);
      else if (message.kind === 'callback') internals.callback(message.id, message.value);
    }]);
  } else if (handler && typeof handler.postMessage === 'function') {
    const post = handler.postMessage;
    send = (text) => apply(post, handler, [text]);
  } else {
    return;  // no native side: the internals' calls reject
  }
  Object.defineProperty(window, '__SHELL_POST__', {
    value: function (message) { send(String(message)); },
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
