// Launch at login: adds __SHELL__.autostart.
(() => {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell) return;
  const call = (op, args) => shell.core.invoke('plugin:autostart|' + op, args);
  Object.defineProperty(shell, 'autostart', {
    enumerable: true,
    value: Object.freeze({
      enable: () => call('enable'),
      disable: () => call('disable'),
      isEnabled: () => call('is_enabled'),
    }),
  });
})();
