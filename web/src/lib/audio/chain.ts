// `audioChain`: the microphone's processing graph, built with Web Audio at 48 kHz.
//
//   input trim → high-pass → noise suppression → gate → compressor → leveler → de-esser
//     → EQ low / mid / high → limiter → processed gain → output (mono media-stream destination)
//   high-pass → bypass gain → output;  processed and bypass → monitor gain → mono-to-stereo → speakers
//
// The seven processors are audio worklets (`worklets/`); this side only sends them parameter messages
// and reads their meters. The noise-suppression model is the WebAssembly asset of the build, fetched
// once and handed to its worklet as bytes.
//
// Usage:
//   const chain = await AudioChain.create();          // or create(deps, existingContext)
//   const output = await chain.connect(micStream);    // publish output.getAudioTracks()[0]
//   chain.setEnabled(true);  chain.setNoiseGateSensitivity(0.4);  await chain.setNoiseSuppression(true);
//   chain.onMeterUpdate((meters) => ...);  const threshold = await chain.calibrate();

export interface AudioMeters {
  inputRms: number;
  gateOpen: boolean;
  gateGain: number;
  gainReduction: number;
  outputRms: number;
  outputPeak: number;
  limiterGr: number;
}

export const RESTING_METERS: AudioMeters = { inputRms: -100, gateOpen: false, gateGain: 0, gainReduction: 0, outputRms: -100, outputPeak: -100, limiterGr: 0 };

export type EqBand = 'low' | 'mid' | 'high';

export const WORKLET_NAMES = ['tovik-rnnoise', 'tovik-noise-gate', 'tovik-compressor', 'tovik-agc', 'tovik-de-esser', 'tovik-limiter', 'tovik-mono-to-stereo'] as const;
type WorkletName = (typeof WORKLET_NAMES)[number];

export const MODEL_TIMEOUT_MS = 5_000;
export const CALIBRATION_TIMEOUT_MS = 5_000;
const METER_INTERVAL_MS = 33;
const AUTO_INTERVAL_MS = 2_000;
const RAMP_S = 0.01;

const clamp = (x: number, min: number, max: number) => Math.min(max, Math.max(min, x));
const lerp = (from: number, to: number, t: number) => from * (1 - t) + to * t;

/** dB of the RMS of the linear values of dB readings; `floor` when the RMS is at most 10^−6. */
function rmsOfDb(readings: readonly number[], floor: number): number {
  if (readings.length === 0) return floor;
  const mean = readings.reduce((sum, db) => sum + 10 ** (db / 10), 0) / readings.length;
  const rms = Math.sqrt(mean);
  return rms <= 1e-6 || !Number.isFinite(rms) ? floor : 20 * Math.log10(rms);
}

/** Gate parameters for a sensitivity in [0, 1]: from a −60 dB threshold with slow timing to −10 dB with fast timing. */
export function gateParamsForSensitivity(sensitivity: number) {
  const s = clamp(sensitivity, 0, 1);
  return { threshold: -60 + 50 * s, attack: lerp(0.001, 0.0003, s), hold: lerp(0.2, 0.05, s), release: lerp(0.35, 0.08, s) };
}

/** Compressor parameters for an amount in [0, 1]. */
export function compressorParamsForAmount(amount: number) {
  const a = clamp(amount, 0, 1);
  return { threshold: lerp(-6, -36, a), ratio: lerp(1.5, 10, a), attack: lerp(0.02, 0.002, a), release: lerp(0.2, 0.06, a) };
}

/** Threshold and sensitivity from noise-floor readings (gate closed), 8 dB above the floor. */
export function autoSensitivity(readings: readonly number[]): { threshold: number; sensitivity: number } {
  const threshold = clamp(rmsOfDb(readings, -60) + 8, -60, -10);
  return { threshold, sensitivity: clamp((threshold + 60) / 50, 0, 1) };
}

/** The calibrated gate threshold: 6 dB above the RMS of the input readings. */
export function calibrationThreshold(readings: readonly number[]): number {
  return clamp(rmsOfDb(readings, -100) + 6, -60, -10);
}

export interface ChainDeps {
  createContext: () => AudioContext;
  moduleUrls: readonly string[];
  createWorklet: (context: AudioContext, name: WorkletName, options: AudioWorkletNodeOptions) => AudioWorkletNode;
  loadModelBytes: () => Promise<ArrayBuffer>;
  now: () => number;
  requestFrame: (callback: () => void) => number;
  cancelFrame: (id: number) => void;
}

const INITIAL_PARAMS: Record<Exclude<WorkletName, 'tovik-mono-to-stereo'>, Record<string, number | boolean>> = {
  'tovik-rnnoise': { enabled: false, suppressionStrength: 0, wet: 1 },
  'tovik-noise-gate': { threshold: -45, attack: 0.0005, hold: 0.05, release: 0.1, range: -60, hysteresis: 6 },
  'tovik-compressor': { threshold: -18, ratio: 3, attack: 0.002, release: 0.1, knee: 6, makeupGain: 0, autoMakeup: true },
  'tovik-agc': { enabled: true, target: -9, maxGain: 18, maxAttenuation: 12 },
  'tovik-de-esser': { enabled: true, threshold: -20, ratio: 3, frequency: 6000, bandwidth: 1.5 },
  'tovik-limiter': { ceiling: -1, release: 0.05 }
};

function mono<T extends AudioNode>(node: T): T {
  node.channelCount = 1;
  node.channelCountMode = 'explicit';
  return node;
}

function ramp(param: AudioParam, value: number, now: number): void {
  param.cancelScheduledValues(now);
  param.setValueAtTime(param.value, now);
  param.linearRampToValueAtTime(value, now + RAMP_S);
}

export class AudioChain {
  enabled = true;
  monitoring = false;
  modelLoaded = false;
  readonly context: AudioContext;
  private readonly ownsContext: boolean;
  private readonly worklets = new Map<WorkletName, AudioWorkletNode>();
  private readonly trim: GainNode;
  private readonly processed: GainNode;
  private readonly bypass: GainNode;
  private readonly monitor: GainNode;
  private readonly eq: Record<EqBand, BiquadFilterNode>;
  private readonly output: MediaStreamAudioDestinationNode;
  private source: MediaStreamAudioSourceNode | null = null;
  private meters: AudioMeters = { ...RESTING_METERS };
  private meterCallback: ((meters: AudioMeters) => void) | null = null;
  private meterFrame: number | null = null;
  private lastDelivery = -Infinity;
  /** Meters arrived since the last delivery. */
  private metersChanged = false;
  private auto: { onUpdate: (sensitivity: number) => void; samples: number[]; lastApplied: number } | null = null;
  private calibration: { readings: number[]; wanted: number; done: (threshold: number) => void } | null = null;
  private modelLoad: Promise<void> | null = null;
  private modelBytes: Promise<ArrayBuffer> | null = null;
  private modelWaiter: ((result: { ok: true } | { ok: false; message: string }) => void) | null = null;
  private destroyed = false;
  /** The owned context was asked to suspend and has not been asked to resume since. */
  private resting = false;

  static async create(deps: ChainDeps, context?: AudioContext): Promise<AudioChain> {
    const ctx = context ?? deps.createContext();
    try {
      await Promise.all(deps.moduleUrls.map((url) => ctx.audioWorklet.addModule(url)));
    } catch (error) {
      if (!context) void ctx.close().catch(() => {});
      throw error;
    }
    const chain = new AudioChain(deps, ctx, !context);
    chain.rest();
    return chain;
  }

  private constructor(private readonly deps: ChainDeps, context: AudioContext, ownsContext: boolean) {
    this.context = context;
    this.ownsContext = ownsContext;
    const ctx = context;
    const worklet = (name: WorkletName, outputs = 1) => {
      const node = deps.createWorklet(ctx, name, {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        outputChannelCount: [outputs],
        channelCount: 1,
        channelCountMode: 'explicit'
      });
      node.port.onmessage = (event: MessageEvent) => this.onWorkletMessage(name, event.data);
      this.worklets.set(name, node);
      return node;
    };
    const gain = (value: number) => {
      const node = mono(ctx.createGain());
      node.gain.value = value;
      return node;
    };
    const biquad = (type: BiquadFilterType, frequency: number, q?: number) => {
      const node = mono(ctx.createBiquadFilter());
      node.type = type;
      node.frequency.value = frequency;
      if (q !== undefined) node.Q.value = q;
      node.gain.value = 0;
      return node;
    };
    this.trim = gain(1);
    const highpass = biquad('highpass', 100, 0.707);
    this.eq = { low: biquad('lowshelf', 200), mid: biquad('peaking', 2500, 1), high: biquad('highshelf', 8000) };
    this.processed = gain(1);
    this.bypass = gain(0);
    this.monitor = gain(0);
    this.output = ctx.createMediaStreamDestination();
    this.output.channelCount = 1;
    const chain: AudioNode[] = [
      this.trim,
      highpass,
      worklet('tovik-rnnoise'),
      worklet('tovik-noise-gate'),
      worklet('tovik-compressor'),
      worklet('tovik-agc'),
      worklet('tovik-de-esser'),
      this.eq.low,
      this.eq.mid,
      this.eq.high,
      worklet('tovik-limiter'),
      this.processed,
      this.output
    ];
    for (let i = 1; i < chain.length; i++) chain[i - 1]!.connect(chain[i]!);
    highpass.connect(this.bypass).connect(this.output);
    this.processed.connect(this.monitor);
    this.bypass.connect(this.monitor);
    this.monitor.connect(worklet('tovik-mono-to-stereo', 2)).connect(ctx.destination);
    for (const [name, params] of Object.entries(INITIAL_PARAMS)) this.post(name as WorkletName, params);
  }

  private post(name: WorkletName, fields: Record<string, unknown>): void {
    this.worklets.get(name)?.port.postMessage({ type: 'params', ...fields });
  }

  // --- Source --------------------------------------------------------------------------------------

  /** Resumes a suspended context without waiting: a web view may hold the promise until a user gesture. */
  private wake(): void {
    if (this.context.state !== 'suspended' && !this.resting) return;
    this.resting = false;
    void this.context.resume().catch(() => {});
  }

  /**
   * Suspends the context this graph owns while nothing needs it: no source, no monitor, no calibration
   * and no model load. Left running, a graph without a source still processes silence and each stage
   * posts a meter for every block, well over a thousand messages a second to the page for nothing.
   */
  private rest(): void {
    // Not by the state it reads: a resume asked for a moment ago may not have landed yet.
    if (!this.ownsContext || this.destroyed || this.resting) return;
    if (this.source || this.monitoring || this.calibration || this.modelWaiter) return;
    this.resting = true;
    void this.context.suspend().catch(() => {});
    // At rest the meters read silence, as they would once the stages had processed it.
    this.meters = { ...RESTING_METERS };
    this.meterArrived();
  }

  async connect(stream: MediaStream): Promise<MediaStream> {
    this.dropSource();
    this.wake();
    this.source = this.context.createMediaStreamSource(stream);
    this.source.connect(this.trim);
    return this.output.stream;
  }

  disconnect(): void {
    this.dropSource();
    this.rest();
  }

  private dropSource(): void {
    this.source?.disconnect();
    this.source = null;
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    this.onMeterUpdate(null);
    this.dropSource();
    this.trim.disconnect();
    this.monitor.disconnect();
    this.calibration?.done(-30);
    if (this.ownsContext) void this.context.close().catch(() => {});
  }

  // --- Stages --------------------------------------------------------------------------------------

  setEnabled(on: boolean): void {
    this.enabled = on;
    const now = this.context.currentTime;
    ramp(this.processed.gain, on ? 1 : 0, now);
    ramp(this.bypass.gain, on ? 0 : 1, now);
    for (const name of ['tovik-noise-gate', 'tovik-compressor', 'tovik-agc', 'tovik-de-esser', 'tovik-limiter'] as const) this.post(name, { enabled: on });
  }

  applySimpleProcessing({ noiseGate, leveler = true }: { noiseGate: boolean; leveler?: boolean }): void {
    this.post('tovik-noise-gate', { enabled: noiseGate });
    this.post('tovik-compressor', { enabled: false });
    this.post('tovik-agc', { enabled: leveler });
    this.post('tovik-de-esser', { enabled: false });
    this.post('tovik-limiter', { enabled: true });
  }

  async setMonitor(on: boolean): Promise<void> {
    this.monitoring = on;
    if (on) this.wake();
    ramp(this.monitor.gain, on ? 1 : 0, this.context.currentTime);
    if (!on) this.rest();
  }

  setInputGain(gain: number): void {
    ramp(this.trim.gain, clamp(Number.isFinite(gain) ? gain : 1, 0, 2), this.context.currentTime);
  }

  setNoiseGate(params: Record<string, unknown>): void {
    this.post('tovik-noise-gate', params);
  }

  setCompressor(params: Record<string, unknown>): void {
    this.post('tovik-compressor', params);
  }

  setAGC(params: Record<string, unknown>): void {
    this.post('tovik-agc', params);
  }

  setDeEsser(on: boolean): void {
    this.post('tovik-de-esser', { enabled: on });
  }

  setNoiseGateSensitivity(sensitivity: number): void {
    this.post('tovik-noise-gate', gateParamsForSensitivity(sensitivity));
  }

  setCompressorAmount(amount: number): void {
    this.post('tovik-compressor', compressorParamsForAmount(amount));
  }

  async setNoiseSuppression(on: boolean): Promise<void> {
    if (on) await this.ensureModel();
    this.post('tovik-rnnoise', { enabled: on });
  }

  setNoiseSuppressionStrength(strength: number): void {
    this.post('tovik-rnnoise', { suppressionStrength: strength });
  }

  setNoiseSuppressionWet(wet: number): void {
    this.post('tovik-rnnoise', { wet });
  }

  setEQ(band: EqBand, db: number): void {
    this.eq[band].gain.value = clamp(Number.isFinite(db) ? db : 0, -6, 6);
  }

  setAllEQ(bands: Record<EqBand, number>): void {
    for (const band of ['low', 'mid', 'high'] as const) this.setEQ(band, bands[band]);
  }

  eqGain(band: EqBand): number {
    return this.eq[band].gain.value;
  }

  inputGain(): number {
    return this.trim.gain.value;
  }

  // --- Noise-suppression model ---------------------------------------------------------------------

  /** Loads the model into its worklet once; a failed load is forgotten and concurrent callers share one. */
  ensureModel(): Promise<void> {
    if (this.modelLoaded) return Promise.resolve();
    this.modelLoad ??= this.loadModel().catch((error: unknown) => {
      this.modelLoad = null;
      throw error;
    });
    return this.modelLoad;
  }

  private async loadModel(): Promise<void> {
    this.modelBytes ??= this.deps.loadModelBytes().catch((error: unknown) => {
      this.modelBytes = null;
      throw error;
    });
    const bytes = await this.modelBytes;
    const node = this.worklets.get('tovik-rnnoise');
    if (!node) throw new Error('RNNoise initialization failed');
    const result = await new Promise<{ ok: true } | { ok: false; message: string }>((resolve) => {
      const timer = setTimeout(() => finish({ ok: false, message: 'RNNoise initialization timed out' }), MODEL_TIMEOUT_MS);
      const finish = (outcome: { ok: true } | { ok: false; message: string }) => {
        clearTimeout(timer);
        if (this.modelWaiter === finish) this.modelWaiter = null;
        resolve(outcome);
        this.rest();
      };
      this.modelWaiter = finish;
      this.wake();
      const copy = bytes.slice(0);
      node.port.postMessage({ type: 'wasm-binary', binary: copy }, [copy]);
    });
    if (!result.ok) throw new Error(result.message);
    this.modelLoaded = true;
  }

  // --- Meters --------------------------------------------------------------------------------------

  private onWorkletMessage(name: WorkletName, data: unknown): void {
    if (typeof data !== 'object' || data === null) return;
    const message = data as Record<string, unknown>;
    if (name === 'tovik-rnnoise') {
      if (message.type === 'ready') this.modelWaiter?.({ ok: true });
      else if (message.type === 'error') {
        const text = typeof message.message === 'string' && message.message ? message.message : 'RNNoise initialization failed';
        console.warn(`[AUDIO] noise suppression: ${text}`);
        this.modelWaiter?.({ ok: false, message: text });
      }
      return;
    }
    // Meters of the blocks processed before the context came to rest would leave stale readings.
    if (message.type !== 'meter' || this.resting) return;
    const num = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
    const m = this.meters;
    if (name === 'tovik-noise-gate') {
      m.inputRms = num(message.inputRms, -100);
      m.gateOpen = message.gateOpen === true;
      m.gateGain = num(message.gateGain, 0);
      this.onGateMeter(m.inputRms, m.gateOpen);
    } else if (name === 'tovik-compressor') {
      m.gainReduction = num(message.gainReduction, 0);
    } else if (name === 'tovik-limiter') {
      m.limiterGr = num(message.limiterGr, 0);
      m.outputRms = num(message.outputRms, -100);
      m.outputPeak = num(message.outputPeak, -100);
    } else {
      return;
    }
    this.meterArrived();
  }

  private onGateMeter(inputRms: number, gateOpen: boolean): void {
    const calibration = this.calibration;
    if (calibration) {
      calibration.readings.push(inputRms);
      if (calibration.readings.length >= calibration.wanted) calibration.done(calibrationThreshold(calibration.readings));
    }
    const auto = this.auto;
    if (!auto) return;
    if (!gateOpen && inputRms > -100) {
      auto.samples.push(inputRms);
      if (auto.samples.length > 300) auto.samples.shift();
    }
    const now = this.deps.now();
    if (auto.samples.length >= 30 && now - auto.lastApplied >= AUTO_INTERVAL_MS) {
      auto.lastApplied = now;
      const { sensitivity } = autoSensitivity(auto.samples);
      this.setNoiseGateSensitivity(sensitivity);
      auto.onUpdate(sensitivity);
    }
  }

  getMeters(): AudioMeters {
    return { ...this.meters };
  }

  /**
   * Delivers a copy of the meters on animation frames, at most every 33 ms, while a callback is set:
   * at the first frame, then as new meters arrive. Without new meters no frame is asked for.
   */
  onMeterUpdate(callback: ((meters: AudioMeters) => void) | null): void {
    this.meterCallback = callback;
    if (!callback) {
      if (this.meterFrame !== null) this.deps.cancelFrame(this.meterFrame);
      this.meterFrame = null;
      return;
    }
    this.meterArrived();
  }

  private meterArrived(): void {
    this.metersChanged = true;
    this.deliverLater();
  }

  private deliverLater(): void {
    if (this.meterFrame === null && this.meterCallback) this.meterFrame = this.deps.requestFrame(() => this.deliverMeters());
  }

  private deliverMeters(): void {
    this.meterFrame = null;
    const deliver = this.meterCallback;
    if (!deliver) return;
    const now = this.deps.now();
    if (now - this.lastDelivery >= METER_INTERVAL_MS) {
      this.lastDelivery = now;
      this.metersChanged = false;
      deliver(this.getMeters());
    }
    if (this.metersChanged) this.deliverLater();
  }

  setAutoSensitivity(on: boolean, onUpdate: (sensitivity: number) => void = () => {}): void {
    this.auto = on ? { onUpdate, samples: this.auto?.samples ?? [], lastApplied: -Infinity } : null;
  }

  /** About 2 s of input level readings → a gate threshold; −30 when none arrive within 5 s. */
  calibrate(): Promise<number> {
    this.calibration?.done(-30);
    return new Promise((resolve) => {
      const wanted = Math.ceil((2 * this.context.sampleRate) / 128);
      const timer = setTimeout(() => finish(-30), CALIBRATION_TIMEOUT_MS);
      const entry = { readings: [] as number[], wanted, done: (threshold: number) => finish(threshold) };
      const finish = (threshold: number) => {
        clearTimeout(timer);
        if (this.calibration === entry) this.calibration = null;
        resolve(threshold);
        this.rest();
      };
      this.calibration = entry;
      this.wake();
    });
  }
}
