// Records every host event the tests listen for, so they can read what reached the page.
window.received = [];
if (window.__TOVIK_HOST__) {
  for (const name of ['deep-link://new-url', 'tovik://toast', 'window-resized', 'updater-download']) {
    window.__TOVIK_HOST__.listen(name, (payload) => window.received.push({ name, payload }));
  }
}
// The host never lets a page of the application load inside a frame; one that finds itself there
// says so to the top page, where a test would see it.
if (window.top !== window) window.top.postMessage({ framed: location.href }, '*');
