import { describe, expect, it } from 'vitest';
import { bitrateText, cardPosition, codecLabel, cursorPosition, elapsedText, fitVideo, playbackLine, shownQuality, toggledVolume } from './player';

describe('the fitted video and its cursor', () => {
  it('a 1920 x 1080 share in a 960 x 720 viewer is 960 x 540 with 90 px bands', () => {
    expect(fitVideo(1920, 1080, 960, 720)).toEqual({ left: 0, top: 90, width: 960, height: 540 });
  });

  it.each([
    [{ x: 960, y: 0, visible: true, sw: 1920, sh: 1080 }, { left: 480, top: 90 }],
    [{ x: 1920, y: 1080, visible: true, sw: 1920, sh: 1080 }, { left: 960, top: 630 }],
    [{ x: 10, y: 10, visible: false, sw: 1920, sh: 1080 }, null],
    [undefined, null]
  ])('cursor %j is drawn at %j', (cursor, expected) => {
    expect(cursorPosition(cursor, { width: 1920, height: 1080 }, { width: 960, height: 720 })).toEqual(expected);
  });

  it('nothing is drawn before the video has a size', () => {
    expect(cursorPosition({ x: 1, y: 1, visible: true, sw: 2, sh: 2 }, { width: 0, height: 0 }, { width: 960, height: 720 })).toBeNull();
  });
});

describe('player controls', () => {
  it.each([
    [true, '720p', '480p'],
    [true, '1080p', 'auto'],
    [false, '720p', '720p']
  ] as const)('native %s with %s chosen shows %s', (native, quality, shown) => {
    expect(shownQuality(native, quality)).toBe(shown);
  });

  it.each([
    [0, null, 100],
    [0, 40, 40],
    [150, null, 0]
  ])('the volume button at %i (remembered %s) gives %i', (volume, remembered, next) => {
    expect(toggledVolume(volume, remembered).volume).toBe(next);
  });
});

describe('the hover card', () => {
  it.each([
    [0, '0:00'],
    [309, '5:09'],
    [3909, '1:05:09']
  ])('%i s reads %s', (seconds, text) => {
    expect(elapsedText(seconds)).toBe(text);
  });

  it.each([
    [{ left: 100, right: 300, top: 50 }, { left: 308, top: 50 }],
    [{ left: 900, right: 1100, top: 700 }, { left: 592, top: 492 }]
  ])('anchored at %j it sits at %j', (anchor, expected) => {
    expect(cardPosition(anchor, { width: 300, height: 300 }, { width: 1280, height: 800 })).toEqual(expected);
  });
});

describe('the statistics badge', () => {
  it.each([
    ['video/H264', 'H264'],
    ['video/av1', 'AV1'],
    ['video/VP8', 'VP8'],
    ['video/rtx', null],
    [undefined, null]
  ])('codec of %s is %s', (mime, label) => expect(codecLabel(mime)).toBe(label));

  it('shows the bitrate in Mbps to one decimal, and nothing at 0', () => {
    expect([bitrateText(4_249_000), bitrateText(0)]).toEqual(['4.2Mbps', null]);
  });
});

describe('the direct-call playback line', () => {
  it.each([
    [{ total: 300, dropped: 4 }, { total: 452, dropped: 6 }, '[STREAM-RX] 30.0fps rendered | 2 dropped (6 total dropped of 452)'],
    [{ total: 0, dropped: 0 }, { total: 7, dropped: 0 }, '[STREAM-RX] 1.4fps rendered | 0 dropped (0 total dropped of 7)'],
    // The element's counters start again with a new source: nothing negative.
    [{ total: 900, dropped: 9 }, { total: 40, dropped: 1 }, '[STREAM-RX] 0.0fps rendered | 0 dropped (1 total dropped of 40)']
  ])('from %j to %j over 5 s', (previous, current, line) => {
    expect(playbackLine(previous, current, 5)).toBe(line);
  });
});
