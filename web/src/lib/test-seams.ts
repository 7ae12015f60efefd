// Handles the browser tests reach through `window.__tovikTest`, present only in a build made with
// VITE_TOVIK_TEST_SEAMS=1 (the browser tests' own build); a shipped build leaves this out entirely.
import { voiceService } from '$lib/voice/service';
import { wsClient } from '$lib/ws/client';

export function installTestSeams(): void {
  if (import.meta.env.VITE_TOVIK_TEST_SEAMS !== '1') return;
  (window as unknown as { __tovikTest: unknown }).__tovikTest = {
    wsClient,
    /** Media rooms that connect at once without a media server (the chat server's side stays real). */
    async useScriptedRooms() {
      const { scriptedRooms } = await import('$lib/voice/testing/scripted-room');
      voiceService.setRoomFactory(scriptedRooms({ connect: 'ok' }).factory);
    }
  };
}
