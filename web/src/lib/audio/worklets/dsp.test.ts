import { describe, expect, it } from 'vitest';
import { Limiter, NoiseGate } from './dsp';

const RATE = 48_000;
const tone = (db: number, samples: number) => {
  const amplitude = 10 ** (db / 20) * Math.SQRT2; // RMS of the sine at `db`
  return Float32Array.from({ length: samples }, (_, i) => amplitude * Math.sin((2 * Math.PI * 440 * i) / RATE));
};

function run(processor: { process(i: Float32Array, o: Float32Array): Record<string, unknown> }, signal: Float32Array) {
  const out = new Float32Array(signal.length);
  const meters: Record<string, unknown>[] = [];
  for (let at = 0; at < signal.length; at += 128) {
    const block = signal.subarray(at, at + 128);
    const o = new Float32Array(block.length);
    meters.push(processor.process(block, o));
    out.set(o, at);
  }
  return { out, meters };
}

describe('noise gate', () => {
  const gate = () => {
    const g = new NoiseGate(RATE);
    g.setParams({ threshold: -45, attack: 0.0005, hold: 0.05, release: 0.1, range: -60, hysteresis: 6 });
    return g;
  };
  const open = (m: Record<string, unknown>[]) => m.at(-1)!.gateOpen;

  it('opens at the threshold and stays open in the hysteresis band past the hold', () => {
    const g = gate();
    expect(open(run(g, tone(-50, 4800)).meters)).toBe(false);
    expect(open(run(g, tone(-44, 4800)).meters)).toBe(true);
    // −49 dB lies inside the 6 dB band: still open after far more than the 50 ms hold.
    expect(open(run(g, tone(-49, 9600)).meters)).toBe(true);
  });

  it('closes only below threshold − hysteresis, after the hold', () => {
    const g = gate();
    run(g, tone(-40, 4800));
    const quiet = run(g, tone(-60, 9600)).meters;
    // Within 40 ms of dropping the gate still holds; well past the hold it has closed.
    expect(quiet[12]!.gateOpen).toBe(true);
    expect(open(quiet)).toBe(false);
  });

  it('passes audio through untouched when disabled', () => {
    const g = gate();
    g.setParams({ enabled: false });
    const signal = tone(-70, 256);
    const { out, meters } = run(g, signal);
    expect(out).toEqual(signal);
    expect(meters[0]).toMatchObject({ gateOpen: true, gateGain: 1 });
  });
});

describe('limiter', () => {
  it('keeps every sample under the −1 dBFS ceiling and reports the reduction', () => {
    const limiter = new Limiter(RATE);
    const { out, meters } = run(limiter, tone(3, 4800));
    const ceiling = 10 ** (-1 / 20);
    expect(Math.max(...out.map(Math.abs))).toBeLessThanOrEqual(ceiling + 1e-6);
    expect(meters.at(-1)!.limiterGr as number).toBeLessThan(-3);
  });

  it('leaves quiet audio alone (only the 1 ms look-ahead delay)', () => {
    const signal = tone(-20, 512);
    const { out, meters } = run(new Limiter(RATE), signal);
    expect(Array.from(out.subarray(48))).toEqual(Array.from(signal.subarray(0, 512 - 48)));
    expect(meters[1]!.limiterGr).toBe(0);
  });
});
