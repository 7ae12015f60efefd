// The sample-by-sample processors of the microphone graph, as plain classes so they run the same on
// the audio rendering thread (wrapped as audio-worklet processors) and in tests. Each processes one
// mono block in place of its output and returns its meter message.
//
// Usage:
//   const gate = new NoiseGate(48_000);  gate.setParams({ threshold: -45, hysteresis: 6 });
//   const meter = gate.process(input, output);   // { type: 'meter', inputRms, gateOpen, gateGain }

const dbToLinear = (db: number) => 10 ** (db / 20);
const linearToDb = (x: number) => (x > 0 ? 20 * Math.log10(x) : -100);
const coefficient = (seconds: number, rate: number) => 1 - Math.exp(-1 / (seconds * rate));
const clamp = (x: number, min: number, max: number) => Math.min(max, Math.max(min, x));

/** Merges the fields of a parameter message that are present. */
function merged<T extends object>(current: T, params: Partial<T>): T {
  const out = { ...current };
  for (const [key, value] of Object.entries(params)) {
    if (key in current && value !== undefined && typeof value === typeof (current as Record<string, unknown>)[key]) {
      (out as Record<string, unknown>)[key] = value;
    }
  }
  return out;
}

/** A running mean of squares over a fixed window; one add and one subtract per sample. */
class RunningRms {
  private readonly window: Float32Array;
  private at = 0;
  private sum = 0;

  constructor(length: number) {
    this.window = new Float32Array(Math.max(1, length));
  }

  push(x: number): number {
    this.sum += x * x - this.window[this.at]! ** 2;
    if (this.sum < 0) this.sum = 0;
    this.window[this.at] = x;
    this.at = (this.at + 1) % this.window.length;
    return Math.sqrt(this.sum / this.window.length);
  }
}

function blockRmsDb(block: Float32Array): number {
  let sum = 0;
  for (const x of block) sum += x * x;
  const rms = block.length > 0 ? Math.sqrt(sum / block.length) : 0;
  return rms <= 1e-6 ? -100 : linearToDb(rms);
}

export interface GateParams {
  enabled?: boolean;
  threshold?: number;
  attack?: number;
  hold?: number;
  release?: number;
  range?: number;
  hysteresis?: number;
}

type GateState = 'closed' | 'attack' | 'open' | 'hold' | 'release';

/** Noise gate with hysteresis, hold, look-ahead and a running RMS detector. */
export class NoiseGate {
  private p: Required<GateParams> = { enabled: true, threshold: -40, attack: 0.0005, hold: 0.05, release: 0.1, range: -80, hysteresis: 6 };
  private open = 0;
  private close = 0;
  private rangeGain = 0;
  private attackCoef = 0;
  private releaseCoef = 0;
  private holdSamples = 0;
  private readonly rms: RunningRms;
  private readonly delay: Float32Array;
  private delayAt = 0;
  state: GateState = 'closed';
  gain: number;
  private holdLeft = 0;

  constructor(private readonly rate: number) {
    this.rms = new RunningRms(Math.round(0.005 * rate));
    this.delay = new Float32Array(Math.max(1, Math.round(0.001 * rate)));
    this.derive();
    this.gain = this.rangeGain;
  }

  setParams(params: GateParams): void {
    this.p = merged(this.p, params);
    this.derive();
  }

  private derive(): void {
    this.open = dbToLinear(this.p.threshold);
    this.close = dbToLinear(this.p.threshold - this.p.hysteresis);
    this.rangeGain = dbToLinear(this.p.range);
    this.attackCoef = coefficient(this.p.attack, this.rate);
    this.releaseCoef = coefficient(this.p.release, this.rate);
    this.holdSamples = Math.floor(this.p.hold * this.rate);
  }

  process(input: Float32Array, output: Float32Array) {
    const inputRms = blockRmsDb(input);
    if (!this.p.enabled) {
      output.set(input);
      return { type: 'meter' as const, inputRms, gateOpen: true, gateGain: 1 };
    }
    for (let i = 0; i < input.length; i++) {
      const x = input[i]!;
      const level = Math.max(Math.abs(x), 1.4 * this.rms.push(x));
      this.step(level);
      const target = this.state === 'closed' || this.state === 'release' ? this.rangeGain : 1;
      this.gain += (target - this.gain) * (target > this.gain ? this.attackCoef : this.releaseCoef);
      if (this.state === 'attack' && this.gain >= 0.999) {
        this.gain = 1;
        this.state = 'open';
      } else if (this.state === 'release' && Math.abs(this.gain - this.rangeGain) <= 0.001) {
        this.gain = this.rangeGain;
        this.state = 'closed';
      }
      const delayed = this.delay[this.delayAt]!;
      this.delay[this.delayAt] = x;
      this.delayAt = (this.delayAt + 1) % this.delay.length;
      output[i] = delayed * this.gain;
    }
    return { type: 'meter' as const, inputRms, gateOpen: this.state === 'attack' || this.state === 'open' || this.state === 'hold', gateGain: this.gain };
  }

  private step(level: number): void {
    switch (this.state) {
      case 'closed':
        if (level >= this.open) this.state = 'attack';
        break;
      case 'open':
        if (level < this.close) {
          this.state = 'hold';
          this.holdLeft = this.holdSamples;
        }
        break;
      case 'hold':
        if (level >= this.open) this.state = 'open';
        else if (--this.holdLeft <= 0) this.state = 'release';
        break;
      case 'release':
        if (level >= this.open) this.state = 'attack';
        break;
      default:
        break;
    }
  }
}

export interface LimiterParams {
  enabled?: boolean;
  ceiling?: number;
  release?: number;
}

/** Look-ahead peak limiter: the gain drops at once to keep |x| under the ceiling and recovers slowly. */
export class Limiter {
  private enabled = true;
  private ceiling = dbToLinear(-1);
  private releaseCoef: number;
  private readonly delay: Float32Array;
  private delayAt = 0;
  private gain = 1;

  constructor(private readonly rate: number) {
    this.delay = new Float32Array(Math.max(1, Math.round(0.001 * rate)));
    this.releaseCoef = coefficient(0.05, rate);
  }

  setParams(params: LimiterParams): void {
    if (params.enabled !== undefined) this.enabled = params.enabled;
    if (params.ceiling !== undefined) this.ceiling = dbToLinear(params.ceiling);
    if (params.release !== undefined) this.releaseCoef = coefficient(params.release, this.rate);
  }

  process(input: Float32Array, output: Float32Array) {
    if (!this.enabled) {
      output.set(input);
      return { type: 'meter' as const, limiterGr: 0, outputRms: -100, outputPeak: -100 };
    }
    let lowest = 1;
    let peak = 0;
    for (let i = 0; i < input.length; i++) {
      const x = input[i]!;
      const magnitude = Math.abs(x);
      if (magnitude > this.ceiling) this.gain = Math.min(this.gain, this.ceiling / magnitude);
      const delayed = this.delay[this.delayAt]!;
      this.delay[this.delayAt] = x;
      this.delayAt = (this.delayAt + 1) % this.delay.length;
      // The gain has recovered a little since the delayed sample arrived: it never passes the
      // ceiling all the same.
      const delayedMagnitude = Math.abs(delayed);
      if (delayedMagnitude * this.gain > this.ceiling) this.gain = this.ceiling / delayedMagnitude;
      const y = delayed * this.gain;
      output[i] = y;
      peak = Math.max(peak, Math.abs(y));
      lowest = Math.min(lowest, this.gain);
      this.gain += (1 - this.gain) * this.releaseCoef;
    }
    return { type: 'meter' as const, limiterGr: lowest < 1 ? linearToDb(lowest) : 0, outputRms: blockRmsDb(output), outputPeak: peak > 0 ? Math.max(-100, linearToDb(peak)) : -100 };
  }
}

export interface CompressorParams {
  enabled?: boolean;
  threshold?: number;
  ratio?: number;
  attack?: number;
  release?: number;
  knee?: number;
  makeupGain?: number;
  autoMakeup?: boolean;
}

/** RMS compressor with a soft knee, program-dependent release and automatic makeup gain. */
export class Compressor {
  private p: Required<CompressorParams> = { enabled: true, threshold: -18, ratio: 3, attack: 0.005, release: 0.1, knee: 6, makeupGain: 0, autoMakeup: true };
  private readonly rms: RunningRms;
  private attackCoef = 0;
  private releaseCoef = 0;
  private fastReleaseCoef = 0;
  private makeup = 0;
  private envelope = 0;
  private heldPeak = -100;
  private sincePeak = 0;
  private readonly fastWindow: number;
  private readonly peakReset: number;

  constructor(private readonly rate: number) {
    this.rms = new RunningRms(Math.floor(0.005 * rate));
    this.fastWindow = Math.floor(0.05 * rate);
    this.peakReset = Math.floor(0.2 * rate);
    this.derive();
  }

  setParams(params: CompressorParams): void {
    this.p = merged(this.p, params);
    this.derive();
  }

  private derive(): void {
    const { attack, release, autoMakeup, ratio, threshold, makeupGain } = this.p;
    this.attackCoef = coefficient(attack, this.rate);
    this.releaseCoef = coefficient(release, this.rate);
    this.fastReleaseCoef = coefficient(0.4 * release, this.rate);
    this.makeup = autoMakeup ? (ratio > 1 ? 0.5 * -threshold * (1 - 1 / ratio) : 0) : makeupGain;
  }

  /** Static gain (dB, ≤ 0) for a level in dB. */
  gainFor(level: number): number {
    const { threshold, ratio, knee } = this.p;
    const over = level - threshold;
    if (over <= -knee / 2) return 0;
    if (over >= knee / 2) return -over * (1 - 1 / ratio);
    return ((1 / ratio - 1) * (over + knee / 2) ** 2) / (2 * knee);
  }

  process(input: Float32Array, output: Float32Array) {
    if (!this.p.enabled) {
      output.set(input);
      return { type: 'meter' as const, gainReduction: 0 };
    }
    let sum = 0;
    for (let i = 0; i < input.length; i++) {
      const x = input[i]!;
      const rms = this.rms.push(x);
      const level = rms <= 1e-6 ? -100 : linearToDb(rms);
      if (level > this.heldPeak) {
        this.heldPeak = level;
        this.sincePeak = 0;
      } else if (++this.sincePeak >= this.peakReset) {
        this.heldPeak = -100;
      }
      const target = this.gainFor(level);
      const coef = target < this.envelope ? this.attackCoef : this.sincePeak < this.fastWindow ? this.fastReleaseCoef : this.releaseCoef;
      this.envelope += (target - this.envelope) * coef;
      output[i] = x * dbToLinear(this.envelope + this.makeup);
      sum += this.envelope;
    }
    return { type: 'meter' as const, gainReduction: input.length > 0 ? sum / input.length : 0 };
  }
}

export interface LevelerParams {
  enabled?: boolean;
  target?: number;
  maxGain?: number;
  maxAttenuation?: number;
}

/** Slow automatic level control that brings speech towards a target and keeps peaks under −2 dBFS. */
export class Leveler {
  private p: Required<LevelerParams> = { enabled: true, target: -6, maxGain: 12, maxAttenuation: 12 };
  private readonly rms: RunningRms;
  private readonly peakUp: number;
  private readonly peakDown: number;
  private readonly levelUp: number;
  private readonly levelDown: number;
  private readonly gainCoef: number;
  private peakEnv = -100;
  private levelEnv = -100;
  gain = 0;

  constructor(rate: number) {
    this.rms = new RunningRms(Math.floor(0.005 * rate));
    this.peakUp = coefficient(0.001, rate);
    this.peakDown = coefficient(0.2, rate);
    this.levelUp = coefficient(0.2, rate);
    this.levelDown = coefficient(2, rate);
    this.gainCoef = coefficient(0.01, rate);
  }

  setParams(params: LevelerParams): void {
    this.p = merged(this.p, params);
  }

  process(input: Float32Array, output: Float32Array) {
    if (!this.p.enabled) {
      output.set(input);
      return { type: 'meter' as const, agcGain: 0 };
    }
    const { target, maxGain, maxAttenuation } = this.p;
    let sum = 0;
    for (let i = 0; i < input.length; i++) {
      const x = input[i]!;
      const level = linearToDb(this.rms.push(x));
      const peak = linearToDb(Math.abs(x));
      this.peakEnv += (peak - this.peakEnv) * (peak > this.peakEnv ? this.peakUp : this.peakDown);
      this.levelEnv += (level - this.levelEnv) * (level > this.levelEnv ? this.levelUp : this.levelDown);
      const change = target - this.levelEnv;
      const headroom = Math.max(0, -2 - this.peakEnv);
      const desired = change >= 0 ? Math.max(0, Math.min(maxGain, change, headroom)) : Math.max(-maxAttenuation, change);
      this.gain += (desired - this.gain) * this.gainCoef;
      output[i] = x * dbToLinear(this.gain);
      sum += this.gain;
    }
    return { type: 'meter' as const, agcGain: input.length > 0 ? sum / input.length : 0 };
  }
}

export interface DeEsserParams {
  enabled?: boolean;
  threshold?: number;
  ratio?: number;
  frequency?: number;
  bandwidth?: number;
}

/** Sibilance reducer: a band-pass detector whose level lowers the gain of sibilant-dominated samples. */
export class DeEsser {
  private p: Required<DeEsserParams> = { enabled: true, threshold: -20, ratio: 4, frequency: 6000, bandwidth: 1.5 };
  private b0 = 0;
  private b2 = 0;
  private a1 = 0;
  private a2 = 0;
  private x1 = 0;
  private x2 = 0;
  private y1 = 0;
  private y2 = 0;
  private envelope = -100;
  private gain = 1;
  private readonly rise: number;
  private readonly fall: number;
  private readonly smooth: number;

  constructor(private readonly rate: number) {
    this.rise = coefficient(0.001, rate);
    this.fall = coefficient(0.01, rate);
    this.smooth = coefficient(0.002, rate);
    this.design();
  }

  setParams(params: DeEsserParams): void {
    const redesign = params.frequency !== undefined || params.bandwidth !== undefined;
    this.p = merged(this.p, params);
    if (redesign) this.design();
  }

  /** Band-pass biquad with a constant 0 dB peak; the bandwidth is in octaves. */
  private design(): void {
    const w = (2 * Math.PI * clamp(this.p.frequency, 1, this.rate / 2 - 1)) / this.rate;
    const alpha = Math.sin(w) * Math.sinh(((Math.LN2 / 2) * this.p.bandwidth * w) / Math.sin(w));
    this.b0 = alpha / (1 + alpha);
    this.b2 = -alpha / (1 + alpha);
    this.a1 = (-2 * Math.cos(w)) / (1 + alpha);
    this.a2 = (1 - alpha) / (1 + alpha);
  }

  process(input: Float32Array, output: Float32Array): null {
    if (!this.p.enabled) {
      output.set(input);
      return null;
    }
    const { threshold, ratio } = this.p;
    for (let i = 0; i < input.length; i++) {
      const x = input[i]!;
      const band = this.b0 * x + this.b2 * this.x2 - this.a1 * this.y1 - this.a2 * this.y2;
      this.x2 = this.x1;
      this.x1 = x;
      this.y2 = this.y1;
      this.y1 = band;
      const level = linearToDb(Math.abs(band));
      this.envelope += (level - this.envelope) * (level > this.envelope ? this.rise : this.fall);
      const over = this.envelope - threshold;
      const reduction = over > 0 ? -over * (1 - 1 / ratio) * Math.min(1, Math.abs(band) / (Math.abs(x) + 1e-6)) : 0;
      this.gain += (dbToLinear(reduction) - this.gain) * this.smooth;
      output[i] = x * this.gain;
    }
    return null;
  }
}

export const FRAME = 480;
const RING = 3 * FRAME;
const PRE_ROLL = 608;
const SCALE = 32768;

/** The neural denoiser: one frame of 480 samples at 16-bit scale in, the denoised frame out, the voice probability back. */
export interface DenoiseModel {
  processFrame(input: Float32Array, output: Float32Array): number;
}

export interface SuppressorParams {
  enabled?: boolean;
  suppressionStrength?: number;
  wet?: number;
}

export type SuppressorMessage = { type: 'meter'; vadProbability: number };

/**
 * Frames the 128-sample blocks into the model's 480-sample frames, mixes the denoised signal with the
 * dry one and applies a voice-probability gate; output is served from a ring of three frames after a
 * short start-up reserve.
 */
export class NoiseSuppressor {
  model: DenoiseModel | null = null;
  private enabled = false;
  private strength = 0;
  private wet = 1;
  private threshold = 0.3;
  private closedGain = dbToLinear(-6);
  private readonly frameIn = new Float32Array(FRAME);
  private readonly scaledIn = new Float32Array(FRAME);
  private readonly denoised = new Float32Array(FRAME);
  private frameAt = 0;
  private readonly ring = new Float32Array(RING);
  private ringRead = 0;
  private ringCount = 0;
  private started = false;
  private holdFrames = 0;
  private gateGain = 1;
  private readonly riseCoef: number;
  private readonly fallCoef: number;
  readonly supported: boolean;

  constructor(readonly rate: number) {
    this.supported = Math.round(rate) === 48_000;
    this.riseCoef = Math.exp(-1 / (0.005 * 48_000));
    this.fallCoef = Math.exp(-1 / (0.18 * 48_000));
  }

  get unsupportedText(): string {
    return `RNNoise requires 48000Hz AudioContext, got ${this.rate}Hz`;
  }

  setParams(params: SuppressorParams): void {
    if (typeof params.enabled === 'boolean') {
      if (params.enabled !== this.enabled) this.reset();
      this.enabled = params.enabled;
    }
    if (typeof params.suppressionStrength === 'number' && Number.isFinite(params.suppressionStrength)) {
      this.strength = clamp(params.suppressionStrength, 0, 1);
      this.threshold = 0.3 + 0.45 * this.strength;
      this.closedGain = dbToLinear(-6 - 44 * this.strength);
    }
    if (typeof params.wet === 'number' && Number.isFinite(params.wet)) this.wet = clamp(params.wet, 0, 1);
  }

  private reset(): void {
    this.frameAt = this.ringRead = this.ringCount = this.holdFrames = 0;
    this.started = false;
    this.gateGain = 1;
  }

  /** Processes one block; answers the meter messages of the frames completed in it. */
  process(input: Float32Array, output: Float32Array): SuppressorMessage[] {
    const model = this.model;
    if (!this.supported || !this.enabled || !model) {
      output.set(input);
      return [];
    }
    const meters: SuppressorMessage[] = [];
    for (let i = 0; i < input.length; i++) {
      this.frameIn[this.frameAt++] = input[i]!;
      if (this.frameAt === FRAME) {
        this.frameAt = 0;
        meters.push({ type: 'meter', vadProbability: this.runFrame(model) });
      }
    }
    if (!this.started && this.ringCount >= PRE_ROLL) this.started = true;
    let i = 0;
    if (this.started) {
      for (; i < output.length && this.ringCount > 0; i++) {
        output[i] = this.ring[this.ringRead]!;
        this.ringRead = (this.ringRead + 1) % RING;
        this.ringCount -= 1;
      }
    }
    output.fill(0, i);
    return meters;
  }

  private runFrame(model: DenoiseModel): number {
    for (let i = 0; i < FRAME; i++) this.scaledIn[i] = this.frameIn[i]! * SCALE;
    const p = clamp(model.processFrame(this.scaledIn, this.denoised), 0, 1);
    let target: number;
    if (this.strength === 0) target = 1;
    else if (p >= this.threshold) {
      target = 1;
      this.holdFrames = 20;
    } else if (this.holdFrames > 0) {
      this.holdFrames -= 1;
      target = 1;
    } else target = this.closedGain;
    const wet = this.wet;
    for (let i = 0; i < FRAME; i++) {
      this.gateGain = target + (this.gateGain - target) * (target > this.gateGain ? this.riseCoef : this.fallCoef);
      const y = ((this.denoised[i]! / SCALE) * wet + this.frameIn[i]! * (1 - wet)) * this.gateGain;
      if (this.ringCount === RING) {
        // Never expected at a steady block size; drop the oldest sample rather than overwrite unread ones out of order.
        this.ringRead = (this.ringRead + 1) % RING;
        this.ringCount -= 1;
      }
      this.ring[(this.ringRead + this.ringCount) % RING] = y;
      this.ringCount += 1;
    }
    return p;
  }
}
