import { describe, expect, it } from 'vitest';
import { Compressor, DeEsser, Leveler, Limiter, NoiseGate, NoiseSuppressor } from './dsp';

const RATE = 48_000;
const tone = (db: number, samples: number) => {
  const amplitude = 10 ** (db / 20) * Math.SQRT2; // RMS of the sine at `db`
  return Float32Array.from({ length: samples }, (_, i) => amplitude * Math.sin((2 * Math.PI * 440 * i) / RATE));
};

function run(processor: { process(i: Float32Array, o: Float32Array): Record<string, unknown> | null }, signal: Float32Array) {
  const out = new Float32Array(signal.length);
  const meters: Record<string, unknown>[] = [];
  for (let at = 0; at < signal.length; at += 128) {
    const block = signal.subarray(at, at + 128);
    const o = new Float32Array(block.length);
    meters.push(processor.process(block, o) ?? {});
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

describe('compressor', () => {
  it('computes the static curve with its soft knee', () => {
    const c = new Compressor(RATE);
    c.setParams({ threshold: -20, ratio: 4, knee: 6 });
    const cases: [level: number, gain: number][] = [
      [-30, 0], // below the knee
      [-23, 0], // the knee's lower edge
      [-20, ((1 / 4 - 1) * 3 ** 2) / 12], // the middle of the knee
      [-17, -3 * 0.75], // the knee's upper edge meets the straight line
      [0, -20 * 0.75]
    ];
    for (const [level, gain] of cases) expect(c.gainFor(level)).toBeCloseTo(gain, 6);
  });

  it('reduces a loud tone by the ratio and adds the automatic makeup', () => {
    const c = new Compressor(RATE);
    c.setParams({ threshold: -20, ratio: 4, knee: 0, attack: 0.001 });
    const { out, meters } = run(c, tone(-8, 9600));
    // 12 dB over → 9 dB of reduction; makeup 0.5 · 20 · 0.75 = 7.5 dB.
    expect(meters.at(-1)!.gainReduction as number).toBeCloseTo(-9, 0);
    const tail = out.subarray(4800);
    const rms = Math.sqrt(tail.reduce((s, x) => s + x * x, 0) / tail.length);
    expect(20 * Math.log10(rms)).toBeCloseTo(-8 - 9 + 7.5, 0);
  });

  it('uses the fixed makeup without automatic makeup, and passes through when disabled', () => {
    const c = new Compressor(RATE);
    c.setParams({ threshold: -20, autoMakeup: false, makeupGain: 6 });
    const quiet = tone(-40, 2400);
    const { out } = run(c, quiet);
    expect(out[2000]! / quiet[2000]!).toBeCloseTo(10 ** (6 / 20), 3);
    c.setParams({ enabled: false });
    const off = run(c, quiet);
    expect(off.out).toEqual(quiet);
    expect(off.meters[0]!.gainReduction).toBe(0);
  });
});

describe('leveler', () => {
  const rmsDb = (x: Float32Array) => 20 * Math.log10(Math.sqrt(x.reduce((s, v) => s + v * v, 0) / x.length));

  it('raises quiet speech towards the target by at most the maximum gain', () => {
    const l = new Leveler(RATE);
    l.setParams({ target: -9, maxGain: 18, maxAttenuation: 12 });
    const { out } = run(l, tone(-40, RATE * 4));
    expect(rmsDb(out.subarray(RATE * 3))).toBeCloseTo(-40 + 18, 0);
  });

  it('keeps peaks under −2 dBFS while boosting and lowers loud input', () => {
    const boost = run(new Leveler(RATE), tone(-12, RATE * 4)).out.subarray(RATE * 3);
    expect(Math.max(...boost.map(Math.abs))).toBeLessThanOrEqual(10 ** (-2 / 20) + 0.01);
    const l = new Leveler(RATE);
    l.setParams({ target: -20, maxAttenuation: 6 });
    expect(rmsDb(run(l, tone(-3, RATE * 6)).out.subarray(RATE * 5))).toBeCloseTo(-9, 0);
  });
});

describe('de-esser', () => {
  it('turns down sibilance at its frequency and leaves low speech alone', () => {
    const sine = (hz: number, db: number, n: number) => Float32Array.from({ length: n }, (_, i) => 10 ** (db / 20) * Math.sin((2 * Math.PI * hz * i) / RATE));
    const peak = (x: Float32Array) => Math.max(...x.subarray(x.length / 2).map(Math.abs));
    const d = () => {
      const e = new DeEsser(RATE);
      e.setParams({ threshold: -20, ratio: 3, frequency: 6000, bandwidth: 1.5 });
      return e;
    };
    const hiss = sine(6000, -6, 9600);
    expect(peak(run(d(), hiss).out)).toBeLessThan(peak(hiss) * 0.8);
    const voice = sine(300, -6, 9600);
    expect(peak(run(d(), voice).out)).toBeGreaterThan(peak(voice) * 0.97);
  });
});

describe('noise suppressor framing', () => {
  /** A model that returns a fixed voice probability and halves the frame. */
  const model = (p: number) => ({ frames: 0, processFrame(input: Float32Array, output: Float32Array) {
    this.frames += 1;
    for (let i = 0; i < input.length; i++) output[i] = input[i]! / 2;
    return p;
  } });

  const suppressor = (p: number, params: Record<string, number | boolean>) => {
    const s = new NoiseSuppressor(RATE);
    const m = model(p);
    s.model = m;
    s.setParams({ enabled: true, ...params });
    return { s, m };
  };

  it('runs the model per 480 samples and serves output after the start-up reserve', () => {
    const { s, m } = suppressor(0.9, { suppressionStrength: 0.5, wet: 1 });
    const signal = tone(-20, 128 * 12);
    const out = new Float32Array(signal.length);
    let meters = 0;
    for (let at = 0; at < signal.length; at += 128) {
      const messages = s.process(signal.subarray(at, at + 128), out.subarray(at, at + 128));
      meters += messages.length;
      for (const message of messages) expect(message.vadProbability).toBe(0.9);
    }
    expect(m.frames).toBe(Math.floor(signal.length / 480));
    expect(meters).toBe(m.frames);
    // Nothing until a full reserve has built up (the second frame, at sample 960)...
    expect(out.subarray(0, 128 * 7).every((x) => x === 0)).toBe(true);
    // ...then the denoised signal in order, from the first sample.
    expect(out[128 * 7 + 10]).toBeCloseTo(signal[10]! / 2, 5);
  });

  it('mixes dry and wet signal', () => {
    const { s } = suppressor(1, { suppressionStrength: 0, wet: 0.25 });
    const signal = tone(-20, 128 * 8);
    const out = new Float32Array(signal.length);
    for (let at = 0; at < signal.length; at += 128) s.process(signal.subarray(at, at + 128), out.subarray(at, at + 128));
    expect(out[128 * 7 + 5]).toBeCloseTo(signal[5]! * (0.25 / 2 + 0.75), 5);
  });

  const tailGainDb = (p: number, strength: number, frames: number) => {
    const { s } = suppressor(p, { suppressionStrength: strength, wet: 1 });
    const signal = new Float32Array(480 * frames).fill(0.5);
    const out = new Float32Array(signal.length);
    for (let at = 0; at < signal.length; at += 128) s.process(signal.subarray(at, at + 128), out.subarray(at, at + 128));
    return 20 * Math.log10(Math.abs(out[out.length - 300]!) / 0.25);
  };

  it('closes its gate on frames without voice, holding 200 ms first; never at strength 0', () => {
    expect(tailGainDb(0, 1, 400)).toBeCloseTo(-50, 0);
    expect(tailGainDb(0, 0, 400)).toBeCloseTo(0, 3);
    expect(tailGainDb(0.9, 1, 400)).toBeCloseTo(0, 3);
  });

  it('passes audio through unchanged when off, without a model or at another rate', () => {
    const signal = tone(-20, 128);
    const cases = [
      { rate: RATE, enabled: false, withModel: true },
      { rate: RATE, enabled: true, withModel: false },
      { rate: 44_100, enabled: true, withModel: true }
    ];
    for (const { rate, enabled, withModel } of cases) {
      const s = new NoiseSuppressor(rate);
      if (withModel) s.model = model(1);
      s.setParams({ enabled });
      const out = new Float32Array(128);
      expect(s.process(signal, out)).toEqual([]);
      expect(out).toEqual(signal);
    }
    expect(new NoiseSuppressor(44_100).unsupportedText).toBe('RNNoise requires 48000Hz AudioContext, got 44100Hz');
  });
});
