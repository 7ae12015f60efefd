// Handles the browser tests reach through `window.__tovikTest`, present only in a build made with
// VITE_TOVIK_TEST_SEAMS=1 (the browser tests' own build); a shipped build leaves this out entirely.
import { screenShareStore } from '$lib/stores/voice/screen-share.svelte';
import { voiceService } from '$lib/voice/service';
import { playableTrack } from '$lib/voice/room';
import type { scriptedRooms as ScriptedRooms } from '$lib/voice/testing/scripted-room';
import { wsClient } from '$lib/ws/client';

let rooms: ReturnType<typeof ScriptedRooms> | null = null;

/** A live video of a changing colour, for a scripted remote share or camera. */
function canvasVideo(width: number, height: number): MediaStreamTrack {
  const canvas = Object.assign(document.createElement('canvas'), { width, height });
  const context = canvas.getContext('2d')!;
  let hue = 0;
  setInterval(() => {
    hue = (hue + 7) % 360;
    context.fillStyle = `hsl(${hue} 55% 42%)`;
    context.fillRect(0, 0, width, height);
  }, 100);
  return canvas.captureStream(10).getVideoTracks()[0]!;
}

export function installTestSeams(): void {
  if (import.meta.env.VITE_TOVIK_TEST_SEAMS !== '1') return;
  (window as unknown as { __tovikTest: unknown }).__tovikTest = {
    wsClient,
    /** Media rooms that connect at once without a media server (the chat server's side stays real). */
    async useScriptedRooms() {
      const { scriptedRooms } = await import('$lib/voice/testing/scripted-room');
      rooms = scriptedRooms({
        connect: 'ok',
        // A browser share captures through the page's own screen capture (the test browser's fake one).
        captureScreen: async () => (await navigator.mediaDevices.getDisplayMedia({ video: true })).getVideoTracks()[0]!
      });
      voiceService.setRoomFactory(rooms.factory);
      screenShareStore.timings.receivePollMs = 200;
    },
    /**
     * Another member publishes a share or a camera in the current scripted room: a live canvas
     * video whose statistics report the given round trip.
     */
    async addRemoteVideo(userId: string, kind: 'screen' | 'camera', rttMs: number) {
      const { participant, publication, receiveReport } = await import('$lib/voice/testing/scripted-room');
      const room = rooms?.last;
      if (!room) throw new Error('no scripted room');
      const media = canvasVideo(640, 360);
      let polls = 0;
      const track = playableTrack(media, {
        sid: `${kind}-${userId}`,
        receiver: { jitterBufferTarget: null },
        async getRTCStatsReport() {
          polls += 1;
          const report = receiveReport({
            timestamp: polls * 2_000,
            packetsLost: 0,
            packetsReceived: polls * 500,
            bytesReceived: polls * 1_000_000,
            framesDecoded: polls * 60,
            framesDropped: 0,
            freezeCount: 0,
            totalFreezesDuration: 0,
            pauseCount: 0,
            jitterBufferDelay: polls * 1.8,
            jitterBufferEmittedCount: polls * 60,
            rttMs,
            relayed: false,
            width: 640,
            height: 360
          });
          return report as unknown as RTCStatsReport;
        }
      });
      const pub =
        kind === 'camera' ? publication({ source: 'camera', trackName: 'webcam', track }) : publication({ source: 'screen_share', track });
      const remote = room.remoteParticipants.get(userId) ?? room.addRemote(participant(userId));
      remote.trackPublications.set(pub.trackSid, pub);
      room.emit('trackPublished', pub, remote);
      room.emit('trackSubscribed', track, pub, remote);
    },
    /** The state of the newest scripted room ("connected", "disconnected", ...), null before any. */
    lastRoomState: () => rooms?.last?.state ?? null,
    /** How many scripted rooms the page has made so far. */
    roomCount: () => rooms?.rooms.length ?? 0
  };
}
