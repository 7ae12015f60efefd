(async () => {
  window.shown = [];
  window.__TOVIK_HOST__.listen('tovik://voice-overlay', (payload) => window.shown.push(payload));
  const pending = await window.__TOVIK_HOST__.invoke('take_pending_voice_overlay');
  if (pending) window.shown.push(pending);
})();
