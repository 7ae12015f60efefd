// Shows the toast window when a toast arrives, as the real toast page does.
(async () => {
  const host = window.__TOVIK_HOST__;
  window.shown = [];
  const show = (payload) => {
    if (!payload) return;
    window.shown.push(payload);
    host.invoke('show_toast_window');
  };
  host.listen('tovik://toast', show);
  show(await host.invoke('take_pending_toast'));
})();
