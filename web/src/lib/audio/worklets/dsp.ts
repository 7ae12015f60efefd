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
  private readonly window: Float32Array;
  private windowAt = 0;
  private sumSquares = 0;
  private readonly delay: Float32Array;
  private delayAt = 0;
  state: GateState = 'closed';
  gain: number;
  private holdLeft = 0;

  constructor(private readonly rate: number) {
    this.window = new Float32Array(Math.max(1, Math.round(0.005 * rate)));
    this.delay = new Float32Array(Math.max(1, Math.round(0.001 * rate)));
    this.derive();
    this.gain = this.rangeGain;
  }

  setParams(params: GateParams): void {
    this.p = { ...this.p, ...Object.fromEntries(Object.entries(params).filter(([, v]) => v !== undefined)) };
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
      this.sumSquares += x * x - this.window[this.windowAt]! ** 2;
      if (this.sumSquares < 0) this.sumSquares = 0;
      this.window[this.windowAt] = x;
      this.windowAt = (this.windowAt + 1) % this.window.length;
      const level = Math.max(Math.abs(x), 1.4 * Math.sqrt(this.sumSquares / this.window.length));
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
