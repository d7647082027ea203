// Global shortcuts: adds __SHELL__.globalShortcut. A handler receives {shortcut, id, state}.
(() => {
  'use strict';
  const shell = window.__SHELL__;
  const internals = window.__SHELL_INTERNALS__;
  if (!shell || !internals) return;
  const call = (op, args) => shell.core.invoke('plugin:global-shortcut|' + op, args);
  const list = (shortcuts) => (Array.isArray(shortcuts) ? shortcuts : [shortcuts]);
  const withHandler = async (op, shortcuts, handler) => {
    const id = internals.transformCallback(handler);
    try {
      return await call(op, { shortcuts: list(shortcuts), handler: id });
    } catch (error) {
      internals.unregisterCallback(id);
      throw error;
    }
  };
  Object.defineProperty(shell, 'globalShortcut', {
    enumerable: true,
    value: Object.freeze({
      register: (shortcut, handler) => withHandler('register', shortcut, handler),
      registerMany: (shortcuts, handler) => withHandler('register_many', shortcuts, handler),
      unregister: (shortcuts) => call('unregister', { shortcuts: list(shortcuts) }),
      unregisterAll: () => call('unregister_all'),
      isRegistered: (shortcut) => call('is_registered', { shortcut }),
    }),
  });
})();
