// What Escape closes first inside the settings dialogs: an open cropper (or another inner overlay)
// registers its dismiss here while it is shown.
//
// Usage:
//   settingsOverlay.show(() => (cropping = null));   ...   settingsOverlay.hide();

class SettingsOverlay {
  private dismissOpen = $state<(() => void) | null>(null);

  get open(): boolean {
    return this.dismissOpen !== null;
  }

  show(dismiss: () => void): void {
    this.dismissOpen = dismiss;
  }

  hide(): void {
    this.dismissOpen = null;
  }

  dismiss(): void {
    const dismiss = this.dismissOpen;
    this.dismissOpen = null;
    dismiss?.();
  }
}

export const settingsOverlay = new SettingsOverlay();
