// Program updates: adds __SHELL__.updater. Progress handlers receive the updater's events.
(() => {
  'use strict';
  const shell = window.__SHELL__;
  const internals = window.__SHELL_INTERNALS__;
  if (!shell || !internals) return;
  const call = (op, args) => shell.core.invoke('plugin:updater|' + op, args);
  const withProgress = async (op, onEvent) => {
    if (typeof onEvent !== 'function') return call(op);
    const id = internals.transformCallback(onEvent);
    try {
      return await call(op, { onEvent: id });
    } finally {
      internals.unregisterCallback(id);
    }
  };
  Object.defineProperty(shell, 'updater', {
    enumerable: true,
    value: Object.freeze({
      check: (options = {}) => call('check', options),
      download: (onEvent) => withProgress('download', onEvent),
      install: () => call('install'),
      downloadAndInstall: (onEvent) => withProgress('download_and_install', onEvent),
    }),
  });
})();
