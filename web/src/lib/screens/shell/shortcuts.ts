// The window-wide keyboard shortcuts of the workspace: push-to-talk and Ctrl+Shift+M / Ctrl+Shift+D
// (mute, deafen) in a voice channel, Alt+ArrowUp / Alt+ArrowDown walk the active
// server's text channels (wrapping around), a printable key typed outside any text field starts a
// message in the composer, and the composer takes the focus when the window gains it.
//
// Usage (in the workspace component):
//   $effect(() => installShortcuts());     // returns the function that removes them

import { authStore } from '$lib/stores/auth/auth.svelte';
import { channelStore } from '$lib/stores/channels/channels.svelte';
import { serverStore } from '$lib/stores/servers/servers.svelte';
import { uiStore } from '$lib/stores/ui/ui.svelte';
import { voiceStore } from '$lib/stores/voice/voice.svelte';

/** Whether the element takes typed text: an input, a text area or an editable element. */
export function isTextField(element: Element | null): boolean {
  if (!element) return false;
  const tag = element.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || (element as HTMLElement).isContentEditable === true;
}

/** The channel Alt+Arrow moves to among the ids, wrapping; with none active, the first or the last. */
export function steppedChannel(ids: readonly string[], activeId: string | null, direction: 1 | -1): string | null {
  if (ids.length === 0) return null;
  const at = activeId === null ? -1 : ids.indexOf(activeId);
  if (at < 0) return direction === 1 ? ids[0]! : ids[ids.length - 1]!;
  return ids[(at + direction + ids.length) % ids.length]!;
}

/** Whether a key press is a printable character without Ctrl, Meta or Alt. */
export function startsTyping(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey'>): boolean {
  return [...event.key].length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey;
}

function settingsOpen(): boolean {
  const open = uiStore.dialog?.kind;
  return open === 'userSettings' || open === 'serverSettings';
}

/** Push-to-talk and the mute and deafen keys while in a voice channel; whether the key was taken. */
function voiceKeyDown(event: KeyboardEvent): boolean {
  if (!voiceStore.currentChannelId) return false;
  if (voiceStore.mute.pttEnabled && event.code === voiceStore.mute.pttKey) {
    if (isTextField(document.activeElement)) return false;
    event.preventDefault();
    voiceStore.mute.pttKeyDown();
    return true;
  }
  if (event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey && (event.code === 'KeyM' || event.code === 'KeyD')) {
    event.preventDefault();
    if (event.code === 'KeyM') voiceStore.toggleMute();
    else voiceStore.toggleDeaf();
    return true;
  }
  return false;
}

function onKeyUp(event: KeyboardEvent): void {
  if (voiceStore.mute.pttEnabled && voiceStore.currentChannelId && event.code === voiceStore.mute.pttKey) voiceStore.mute.pttKeyUp();
}

function onKeyDown(event: KeyboardEvent): void {
  if (voiceKeyDown(event)) return;
  if (!authStore.isAuthenticated || settingsOpen()) return;
  if (event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey && (event.key === 'ArrowUp' || event.key === 'ArrowDown')) {
    const serverId = uiStore.activeView === 'servers' ? serverStore.activeServerId : null;
    if (!serverId) return;
    const ids = channelStore.getChannelsForServer(serverId).filter((c) => c.channel_type !== 'voice').map((c) => c.id);
    const next = steppedChannel(ids, channelStore.activeChannelId, event.key === 'ArrowDown' ? 1 : -1);
    if (!next) return;
    event.preventDefault();
    uiStore.viewVoiceChannel(null);
    channelStore.setActive(next);
    return;
  }
  if (!startsTyping(event) || isTextField(document.activeElement)) return;
  // The key itself lands in the composer once it has the focus.
  uiStore.focusChatInput?.();
}

function onFocus(): void {
  if (!authStore.isAuthenticated || settingsOpen() || isTextField(document.activeElement)) return;
  setTimeout(() => uiStore.focusChatInput?.(), 0);
}

export function installShortcuts(): () => void {
  window.addEventListener('keydown', onKeyDown);
  window.addEventListener('keyup', onKeyUp);
  window.addEventListener('focus', onFocus);
  return () => {
    window.removeEventListener('keydown', onKeyDown);
    window.removeEventListener('keyup', onKeyUp);
    window.removeEventListener('focus', onFocus);
  };
}
