// Shows the toast window when a toast arrives, as the real toast page does, drawing it as a card
// of 300 × 80 at (10, 10) with nothing around it.
(async () => {
  const host = window.__TOVIK_HOST__;
  window.shown = [];
  const show = (payload) => {
    if (!payload) return;
    window.shown.push(payload);
    let card = document.getElementById('card');
    if (!card) {
      card = document.createElement('div');
      card.id = 'card';
      card.style.cssText = 'position:absolute;left:10px;top:10px;width:300px;height:80px;background:#2b2d31;color:#fff';
      document.body.appendChild(card);
    }
    card.textContent = String(payload.title || '');
    host.invoke('show_toast_window');
  };
  host.listen('tovik://toast', show);
  show(await host.invoke('take_pending_toast'));
})();
