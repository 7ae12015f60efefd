import { describe, expect, it } from 'vitest';
import { automaticResolution, predictedSize, storedChoices } from './picker';

describe('the encoded size of a source', () => {
  it.each([
    [5120, 1440, '1440p', 3620, 1018],
    [5120, 1440, 'auto', 4096, 1152],
    [1921, 1081, 'auto', 1920, 1080],
    [1280, 720, '1080p', 1280, 720],
    [3840, 2160, '1080p', 1920, 1080],
    [1, 1, 'auto', 2, 2],
    [8192, 8192, 'auto', 4096, 4096]
  ] as const)('%i x %i at %s is %i x %i', (w, h, quality, width, height) => {
    expect(predictedSize(w, h, quality)).toEqual({ width, height });
  });
});

describe('the automatic resolution', () => {
  it.each([
    [true, 1920, 1080, '1440p'],
    [true, 3440, 1440, '1080p'],
    [true, 5120, 1440, '1080p'],
    [false, 1920, 1080, '1080p']
  ] as const)('hardware %s with %i x %i chooses %s', (hardware, w, h, expected) => {
    expect(automaticResolution(hardware, w, h)).toBe(expected);
  });
});

describe('stored choices', () => {
  it.each([
    [{}, { resolution: null, fps: 60, codec: 'h264', audio: true, mode: 'smooth' }],
    [
      { 'tovik:stream:resolution': '720p', 'tovik:stream:fps': '30', 'tovik:stream:audio': 'false', 'tovik:stream:mode': 'text' },
      { resolution: '720p', fps: 30, codec: 'h264', audio: false, mode: 'text' }
    ],
    [{ 'tovik:stream:resolution': '8K', 'tovik:stream:fps': '144', 'tovik:stream:mode': 'crisp' }, { resolution: null, fps: 60, codec: 'h264', audio: true, mode: 'smooth' }]
  ])('%j reads as %j', (stored, expected) => {
    expect(storedChoices((key) => (stored as Record<string, string>)[key] ?? null)).toEqual(expected);
  });
});
