// Opening URLs and files with the user's programs: adds __SHELL__.opener.
(() => {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell) return;
  const call = (op, args) => shell.core.invoke('plugin:opener|' + op, args);
  Object.defineProperty(shell, 'opener', {
    enumerable: true,
    value: Object.freeze({
      openUrl: (url, openWith) => call('open_url', { url, with: openWith }),
      openPath: (path, openWith) => call('open_path', { path, with: openWith }),
      revealItemInDir: (path) => call('reveal_item_in_dir', { path }),
    }),
  });
})();
