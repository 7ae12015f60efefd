import { describe, expect, it } from 'vitest';
import { capturedPttKey, deviceChoices, diagnosticRows, levelMeter, levelSegments, pttKeyLabel, readStreamDefaults, reductionMeter, testLevel } from './voice-settings';
import type { LocalMediaDiagnostics } from '$lib/voice/service';

describe('voice settings display', () => {
  it('lists devices after "Default", without the system aliases, naming unlabelled ones', () => {
    const devices = [
      { deviceId: 'default', label: 'Default - Built-in Microphone' },
      { deviceId: 'comms', label: 'COMMUNICATIONS - Headset' },
      { deviceId: 'usb-1234567890', label: 'USB Mic' },
      { deviceId: 'abcdef0123456789', label: '' }
    ];
    expect(deviceChoices(devices, 'Microphone ')).toEqual([
      { value: '', label: 'Default' },
      { value: 'usb-1234567890', label: 'USB Mic' },
      { value: 'abcdef0123456789', label: 'Microphone abcdef01' }
    ]);
  });

  it('labels push-to-talk keys and captures Escape, Backspace and other keys', () => {
    const labels: [string, string][] = [['Backquote', '`'], ['ShiftLeft', 'L Shift'], ['KeyF', 'F'], ['Digit7', '7'], ['Numpad4', 'Num 4'], ['F9', 'F9'], ['Backslash', '\\']];
    for (const [code, label] of labels) expect(pttKeyLabel(code)).toBe(label);
    expect(capturedPttKey('KeyV', 'Escape')).toBe('KeyV');
    expect(capturedPttKey('KeyV', 'Backspace')).toBe('Backquote');
    expect(capturedPttKey('KeyV', 'KeyF')).toBe('KeyF');
  });

  it('draws meters and the level bar', () => {
    expect(levelMeter(-100)).toEqual({ width: 0, text: '—' });
    expect(levelMeter(-30.4)).toEqual({ width: expect.closeTo(49.33, 1), text: '-30' });
    expect(levelMeter(3)).toMatchObject({ width: 100 });
    expect(reductionMeter(-0.05)).toEqual({ width: expect.closeTo(0.21, 1), text: '0' });
    expect(reductionMeter(-30)).toEqual({ width: 100, text: '-30' });
    expect(testLevel([64, 64])).toBe(0.5);
    expect(testLevel([255, 255])).toBe(1);
    const segments = levelSegments(0.55);
    expect(segments.filter((s) => s.lit)).toHaveLength(11);
    expect([segments[9]!.tone, segments[10]!.tone, segments[15]!.tone]).toEqual(['cool', 'warm', 'hot']);
  });

  it('formats the media statistics', () => {
    const d = {
      policyMode: 'clean_voice', e2eeActive: true, codec: null, targetBitrate: 64_000, actualOutboundBitrate: 0, dtx: false, red: true,
      capture: { voiceIsolationApplied: null, sampleRate: 48_000 }, packetsSent: 120, roundTripTime: 0.0424
    } as unknown as LocalMediaDiagnostics;
    expect(Object.fromEntries(diagnosticRows(d))).toEqual({
      Mode: 'clean_voice', E2EE: 'On', Codec: '—', Target: '64 kbps', Outbound: '—', 'DTX / RED': 'Off / On',
      'Voice isolation': '—', 'Sample rate': '48000', 'Packets sent': '120', RTT: '42 ms'
    });
  });

  it('reads the streaming defaults', () => {
    const from = (values: Record<string, string>) => readStreamDefaults((key) => values[key] ?? null);
    expect(from({})).toEqual({ resolution: null, fps: 60, audio: true });
    expect(from({ 'tovik:stream:resolution': '4K', 'tovik:stream:fps': '30', 'tovik:stream:audio': 'false' })).toEqual({ resolution: '4K', fps: 30, audio: false });
    expect(from({ 'tovik:stream:resolution': '8K', 'tovik:stream:fps': '24' })).toMatchObject({ resolution: null, fps: 60 });
  });
});
