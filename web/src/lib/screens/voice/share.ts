// What the "Share Screen" buttons do: stop a running share; inside the desktop host open the
// screen-share picker for a native share, in a browser tab share through the page's own capture.
import { insideHost } from '$lib/host/host';
import { uiStore } from '$lib/stores/ui/ui.svelte';
import { screenShareStore } from '$lib/stores/voice/screen-share.svelte';
import { voiceStore } from '$lib/stores/voice/voice.svelte';

/** `openPicker`: where the picker shows (the workspace's own, unless a fullscreen player has one). */
export function shareScreen(openPicker: () => void = () => uiStore.openDialog({ kind: 'screenSharePicker' })): void {
  if (voiceStore.isScreenSharing) void screenShareStore.stopScreenShare();
  else if (insideHost()) openPicker();
  else void screenShareStore.startScreenShare();
}
