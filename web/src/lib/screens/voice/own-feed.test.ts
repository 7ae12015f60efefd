import { describe, expect, it } from 'vitest';
import { ownShareFigures } from './own-feed';

const none = { capture: null, sender: null, encoder: null, relay: null };

describe('the figures of the own enlarged screen', () => {
  it.each([
    ['nothing known yet', none, []],
    [
      'a software encoder limited by bandwidth, relayed',
      {
        capture: { fps: 29.6 },
        sender: {
          active: true,
          encoder: { frame_width: 1920, frame_height: 1080, frames_per_second: 28.4, target_bitrate: 4_250_000, encoder_implementation: 'OpenH264', quality_limitation_reason: 'bandwidth' }
        },
        encoder: { implementation: 'OpenH264', software: true },
        relay: { relayed: true, protocol: 'tcp' }
      },
      [
        { text: 'capturing 30fps' },
        { text: '1920x1080' },
        { text: '28fps out' },
        { text: '4.3Mbps' },
        { text: 'SW', title: 'OpenH264' },
        { text: 'bandwidth-limited' },
        { text: 'relay', title: 'Your stream goes through a relay (tcp) — allow Tovik through your firewall for a direct connection' }
      ]
    ],
    [
      'a hardware encoder named by the engine, unlimited, no target yet',
      { ...none, sender: { active: true, encoder: { frames_per_second: 60, target_bitrate: 0, encoder_implementation: 'MediaFoundationVideoEncoder', quality_limitation_reason: 'none' } } },
      [{ text: '60fps out' }, { text: 'HW', title: 'MediaFoundationVideoEncoder' }]
    ],
    ['the host reports a hardware encoder', { ...none, encoder: { implementation: 'vaapi', software: false } }, [{ text: 'HW', title: 'vaapi' }]]
  ])('%s', (_name, stats, figures) => expect(ownShareFigures(stats)).toEqual(figures));
});
