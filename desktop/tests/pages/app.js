// Records every host event the tests listen for, so they can read what reached the page.
window.received = [];
if (window.__TOVIK_HOST__) {
  for (const name of ['deep-link://new-url', 'tovik://toast', 'window-resized', 'updater-download']) {
    window.__TOVIK_HOST__.listen(name, (payload) => window.received.push({ name, payload }));
  }
}
