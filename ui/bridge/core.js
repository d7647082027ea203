// The page bridge: defines window.__SHELL__ on top of the shell's call transport
// (window.__SHELL_INTERNALS__), before any script of the page runs.
(() => {
  'use strict';
  const internals = window.__SHELL_INTERNALS__;
  if (!internals || Object.prototype.hasOwnProperty.call(window, '__SHELL__')) return;

  // Calls a command by name with named arguments; resolves with its reply, rejects with its error.
  function invoke(cmd, args = {}) {
    return internals.invoke(cmd, args);
  }

  // Calls handler({event, id, payload}) for every later event of that name; resolves with a
  // function that removes the listener again.
  async function listen(event, handler) {
    const callback = internals.transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callback });
    } catch (error) {
      internals.unregisterCallback(callback);
      throw error;
    }
    let listening = true;
    return async () => {
      if (!listening) return;
      listening = false;
      internals.unregisterCallback(callback);
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  }

  const shell = {};
  const define = (name, value) =>
    Object.defineProperty(shell, name, { value: Object.freeze(value), enumerable: true });
  define('core', { invoke });
  define('event', { listen });
  Object.defineProperty(window, '__SHELL__', { value: shell, enumerable: true });
})();
