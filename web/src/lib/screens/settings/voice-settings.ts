// What the "Voice & Video" settings section shows: device choices, push-to-talk key labels, meter
// bars, the microphone test's level segments, and the media statistics' formatting.
//
// Usage:
//   deviceChoices(voiceStore.devices.availableInputDevices, 'Microphone ')   // [{ value: '', label: 'Default' }, ...]
//   pttKeyLabel('KeyF')   // "F"

import type { AudioMeters } from '$lib/audio/chain';
import type { LocalMediaDiagnostics } from '$lib/voice/service';

export interface DeviceChoice {
  value: string;
  label: string;
}

/** "Default" first, then the devices that are not the system's default or communications aliases. */
export function deviceChoices(devices: readonly Pick<MediaDeviceInfo, 'deviceId' | 'label'>[], unnamed: string): DeviceChoice[] {
  const listed = devices
    .filter((device) => !/^(default|communications) -/i.test(device.label))
    .map((device) => ({ value: device.deviceId, label: device.label || `${unnamed}${device.deviceId.slice(0, 8)}` }));
  return [{ value: '', label: 'Default' }, ...listed];
}

const KEY_LABELS: Record<string, string> = {
  Backquote: '`',
  Space: 'Space',
  Tab: 'Tab',
  CapsLock: 'Caps',
  ShiftLeft: 'L Shift',
  ShiftRight: 'R Shift',
  ControlLeft: 'L Ctrl',
  ControlRight: 'R Ctrl',
  AltLeft: 'L Alt',
  AltRight: 'R Alt',
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Semicolon: ';',
  Quote: "'",
  Comma: ',',
  Period: '.',
  Slash: '/'
};

export function pttKeyLabel(code: string): string {
  if (KEY_LABELS[code]) return KEY_LABELS[code];
  if (code.startsWith('Key')) return code.slice(3);
  if (code.startsWith('Digit')) return code.slice(5);
  if (code.startsWith('Numpad')) return `Num ${code.slice(6)}`;
  return code;
}

/** What a key press during push-to-talk capture does: keep the key, reset it, or take the new one. */
export function capturedPttKey(current: string, code: string): string {
  if (code === 'Escape') return current;
  if (code === 'Backspace') return 'Backquote';
  return code;
}

const percent = (x: number) => Math.min(100, Math.max(0, x));

/** Bar width (%) and label of a level meter in dB. */
export function levelMeter(db: number): { width: number; text: string } {
  return { width: percent(((db + 60) / 60) * 100), text: db <= -100 ? '—' : String(Math.round(db)) };
}

export function reductionMeter(db: number): { width: number; text: string } {
  return { width: percent((Math.abs(db) / 24) * 100), text: db > -0.1 ? '0' : String(Math.round(db)) };
}

export function panelMeters(m: AudioMeters) {
  return { input: levelMeter(m.inputRms), gate: m.gateOpen ? 'OPEN' : 'CLOSED', reduction: reductionMeter(m.gainReduction), output: levelMeter(m.outputRms) };
}

/** The microphone test's level from analyser bytes: their mean over 128, at most 1. */
export function testLevel(bytes: ArrayLike<number>): number {
  if (bytes.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < bytes.length; i++) sum += bytes[i]!;
  return Math.min(1, sum / bytes.length / 128);
}

/** The 20 segments of the level bar: lit, and warm (11–15) or hot (16–20). */
export function levelSegments(level: number): { lit: boolean; tone: 'cool' | 'warm' | 'hot' }[] {
  return Array.from({ length: 20 }, (_, i) => {
    const n = i + 1;
    return { lit: level >= n / 20, tone: n >= 16 ? 'hot' : n >= 11 ? 'warm' : 'cool' };
  });
}

function shown(value: unknown): string {
  if (value === null || value === undefined || value === '') return '—';
  if (typeof value === 'boolean') return value ? 'On' : 'Off';
  return String(value);
}

const kbps = (bits: number | null) => (bits !== null && bits > 0 ? `${Math.round(bits / 1000)} kbps` : '—');

/** The "Media stats" rows. */
export function diagnosticRows(d: LocalMediaDiagnostics): [string, string][] {
  return [
    ['Mode', shown(d.policyMode)],
    ['E2EE', shown(d.e2eeActive)],
    ['Codec', shown(d.codec)],
    ['Target', kbps(d.targetBitrate)],
    ['Outbound', kbps(d.actualOutboundBitrate)],
    ['DTX / RED', `${shown(d.dtx)} / ${shown(d.red)}`],
    ['Voice isolation', shown(d.capture.voiceIsolationApplied)],
    ['Sample rate', shown(d.capture.sampleRate)],
    ['Packets sent', shown(d.packetsSent)],
    ['RTT', d.roundTripTime === null ? '—' : `${Math.round(d.roundTripTime * 1000)} ms`]
  ];
}

export const STREAM_RESOLUTION_KEY = 'tovik:stream:resolution';
export const STREAM_FPS_KEY = 'tovik:stream:fps';
export const STREAM_AUDIO_KEY = 'tovik:stream:audio';
export const STREAM_RESOLUTIONS = ['auto', '720p', '1080p', '1440p', '4K'] as const;
export type StreamResolution = (typeof STREAM_RESOLUTIONS)[number];

export function readStreamDefaults(get: (key: string) => string | null) {
  const resolution = get(STREAM_RESOLUTION_KEY);
  return {
    resolution: (STREAM_RESOLUTIONS as readonly string[]).includes(resolution ?? '') ? (resolution as StreamResolution) : null,
    fps: get(STREAM_FPS_KEY) === '30' ? 30 : 60,
    audio: get(STREAM_AUDIO_KEY) !== 'false'
  };
}
