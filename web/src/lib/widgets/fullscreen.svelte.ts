// One element of a component shown full-screen on demand: the stream players' "Fullscreen", the
// own enlarged screen's "Theater Mode". `active` follows the document, so leaving full-screen with
// Escape or another element taking it shows here too. Make it while the component initialises.
//
// Usage:
//   const fullscreen = new FullscreenToggle();
//   <div bind:this={fullscreen.element}>
//     <button onclick={fullscreen.toggle}>{fullscreen.active ? 'Exit Fullscreen' : 'Fullscreen'}</button>

export class FullscreenToggle {
  element = $state<HTMLElement | undefined>();
  /** The element is the document's full-screen element. */
  active = $state(false);

  constructor() {
    $effect(() => {
      const sync = () => (this.active = this.element !== undefined && document.fullscreenElement === this.element);
      sync();
      document.addEventListener('fullscreenchange', sync);
      return () => document.removeEventListener('fullscreenchange', sync);
    });
  }

  /** Full-screen on, or off again; where the web view refuses, nothing changes. */
  toggle = async (): Promise<void> => {
    try {
      if (this.isFull()) await document.exitFullscreen();
      else await this.element?.requestFullscreen();
    } catch {
      // Not allowed here: the element stays as it is.
    }
  };

  /** Leaves full-screen if this element has it. */
  exit = (): void => {
    if (this.isFull()) void document.exitFullscreen().catch(() => {});
  };

  private isFull(): boolean {
    return this.element !== undefined && document.fullscreenElement === this.element;
  }
}
