import { afterEach, describe, expect, it, vi } from 'vitest';
import { AudioChain, RESTING_METERS, autoSensitivity, calibrationThreshold, compressorParamsForAmount, gateParamsForSensitivity, type ChainDeps } from './chain';

class FakeParam {
  constructor(public value: number) {}
  cancelScheduledValues() {}
  setValueAtTime() {}
  linearRampToValueAtTime(value: number) {
    this.value = value;
  }
}

class FakeNode {
  channelCount = 2;
  channelCountMode = 'max';
  type = '';
  readonly outputs: FakeNode[] = [];
  gain = new FakeParam(1);
  frequency = new FakeParam(350);
  Q = new FakeParam(1);
  constructor(public label: string) {}
  connect(node: FakeNode) {
    this.outputs.push(node);
    return node;
  }
  disconnect() {
    this.outputs.length = 0;
  }
}

class FakePort {
  posted: { message: Record<string, unknown>; transfer?: unknown[] }[] = [];
  onmessage: ((event: { data: unknown }) => void) | null = null;
  postMessage(message: Record<string, unknown>, transfer?: unknown[]) {
    this.posted.push({ message, transfer });
  }
  params() {
    return this.posted.map((p) => p.message).filter((m) => m.type === 'params');
  }
}

function setup(options: { sampleRate?: number } = {}) {
  const worklets: Record<string, FakeNode & { port: FakePort }> = {};
  const modules: string[] = [];
  let now = 0;
  const frames: (() => void)[] = [];
  const context = {
    state: 'running' as AudioContextState,
    currentTime: 0,
    sampleRate: options.sampleRate ?? 48_000,
    destination: new FakeNode('speakers'),
    audioWorklet: { addModule: async (url: string) => void modules.push(url) },
    createGain: () => new FakeNode('gain'),
    createBiquadFilter: () => new FakeNode('biquad'),
    createMediaStreamDestination: () => Object.assign(new FakeNode('output'), { stream: { id: 'processed' } }),
    createMediaStreamSource: () => new FakeNode('source'),
    // Like a browser's, the state changes a moment after the call.
    suspend: vi.fn(async () => void (await null, (context.state = 'suspended'))),
    resume: vi.fn(async () => void (await null, (context.state = 'running'))),
    close: async () => {}
  };
  const modelBytes = vi.fn(async () => new Uint8Array([1, 2, 3]).buffer);
  const deps: ChainDeps = {
    createContext: () => context as unknown as AudioContext,
    moduleUrls: ['a.js', 'b.js'],
    createWorklet: (_context, name) => {
      const node = Object.assign(new FakeNode(name), { port: new FakePort() });
      worklets[name] = node;
      return node as unknown as AudioWorkletNode;
    },
    loadModelBytes: modelBytes,
    now: () => now,
    requestFrame: (callback) => frames.push(callback),
    cancelFrame: () => {}
  };
  const from = (name: string, data: unknown) => worklets[name]!.port.onmessage?.({ data });
  return {
    deps,
    context,
    worklets,
    modules,
    modelBytes,
    from,
    gateMeter: (inputRms: number, gateOpen: boolean) => from('tovik-noise-gate', { type: 'meter', inputRms, gateOpen, gateGain: gateOpen ? 1 : 0 }),
    advance: (ms: number) => (now += ms),
    /** A graph with a source, as meters only come from one. */
    connected: async () => {
      const chain = await AudioChain.create(deps);
      await chain.connect({} as MediaStream);
      return chain;
    },
    runFrame: () => frames.splice(0).forEach((f) => f())
  };
}

afterEach(() => vi.useRealTimers());

describe('audio chain graph', () => {
  it('loads the modules, wires the stages in order and sends the initial parameters', async () => {
    const t = setup();
    const chain = await AudioChain.create(t.deps);
    expect(t.modules).toEqual(['a.js', 'b.js']);
    const order: string[] = [];
    let node = t.worklets['tovik-rnnoise'] as FakeNode;
    while (node) {
      order.push(node.label);
      node = node.outputs[0]!;
    }
    expect(order).toEqual(['tovik-rnnoise', 'tovik-noise-gate', 'tovik-compressor', 'tovik-agc', 'tovik-de-esser', 'biquad', 'biquad', 'biquad', 'tovik-limiter', 'gain', 'output']);
    expect(t.worklets['tovik-mono-to-stereo']!.outputs).toEqual([t.context.destination]);
    const initial = (name: string) => t.worklets[name]!.port.params()[0];
    expect(initial('tovik-noise-gate')).toMatchObject({ threshold: -45, range: -60, hysteresis: 6 });
    expect(initial('tovik-compressor')).toMatchObject({ attack: 0.002, ratio: 3, autoMakeup: true });
    expect(initial('tovik-agc')).toMatchObject({ target: -9, maxGain: 18, maxAttenuation: 12 });
    expect(initial('tovik-de-esser')).toMatchObject({ ratio: 3, frequency: 6000 });
    expect(initial('tovik-rnnoise')).toMatchObject({ enabled: false, suppressionStrength: 0, wet: 1 });
    const stream = await chain.connect({} as MediaStream);
    expect(stream).toEqual({ id: 'processed' });
  });

  it('clamps the input gain and the equaliser bands', async () => {
    const chain = await AudioChain.create(setup().deps);
    const cases: [set: () => void, read: () => number, expected: number][] = [
      [() => chain.setInputGain(3), () => chain.inputGain(), 2],
      [() => chain.setInputGain(-1), () => chain.inputGain(), 0],
      [() => chain.setEQ('mid', 9), () => chain.eqGain('mid'), 6],
      [() => chain.setEQ('low', -9), () => chain.eqGain('low'), -6],
      [() => chain.setAllEQ({ low: 1, mid: 2, high: 3 }), () => chain.eqGain('high'), 3]
    ];
    for (const [set, read, expected] of cases) {
      set();
      expect(read()).toBe(expected);
    }
  });

  it('enables and bypasses the stages, leaving the noise suppression alone', async () => {
    const t = setup();
    const chain = await AudioChain.create(t.deps);
    chain.setEnabled(false);
    for (const name of ['tovik-noise-gate', 'tovik-compressor', 'tovik-agc', 'tovik-de-esser', 'tovik-limiter']) {
      expect(t.worklets[name]!.port.params().at(-1)).toEqual({ type: 'params', enabled: false });
    }
    expect(t.worklets['tovik-rnnoise']!.port.params()).toHaveLength(1);
  });
});

describe('derived parameters', () => {
  it('maps sensitivity and compression amount onto their ranges', () => {
    expect(gateParamsForSensitivity(0)).toEqual({ threshold: -60, attack: 0.001, hold: 0.2, release: 0.35 });
    expect(gateParamsForSensitivity(2)).toEqual(gateParamsForSensitivity(1));
    expect(gateParamsForSensitivity(1).threshold).toBe(-10);
    expect(gateParamsForSensitivity(0.5)).toMatchObject({ threshold: -35, hold: 0.125 });
    expect(compressorParamsForAmount(0)).toEqual({ threshold: -6, ratio: 1.5, attack: 0.02, release: 0.2 });
    expect(compressorParamsForAmount(1)).toEqual({ threshold: -36, ratio: 10, attack: 0.002, release: 0.06 });
  });

  it('puts the automatic gate 8 dB over the noise floor and calibrates 6 dB over the input', () => {
    const floor = (db: number) => Array.from({ length: 40 }, () => db);
    expect(autoSensitivity(floor(-70))).toEqual({ threshold: -60, sensitivity: 0 });
    const at40 = autoSensitivity(floor(-40));
    expect(at40.threshold).toBeCloseTo(-32, 9);
    expect(at40.sensitivity).toBeCloseTo(0.56, 9);
    expect(autoSensitivity(floor(-5)).threshold).toBe(-10);
    expect(calibrationThreshold(floor(-40))).toBeCloseTo(-34, 9);
    expect(calibrationThreshold(floor(-100))).toBe(-60);
  });
});

describe('noise-suppression model loading', () => {
  it('hands the bytes to the worklet once for concurrent callers and switches it on after "ready"', async () => {
    const t = setup();
    const chain = await AudioChain.create(t.deps);
    const first = chain.setNoiseSuppression(true);
    const second = chain.setNoiseSuppression(true);
    await vi.waitFor(() => expect(t.worklets['tovik-rnnoise']!.port.posted.some((p) => p.message.type === 'wasm-binary')).toBe(true));
    t.from('tovik-rnnoise', { type: 'ready' });
    await Promise.all([first, second]);
    const posted = t.worklets['tovik-rnnoise']!.port.posted;
    const binaries = posted.filter((p) => p.message.type === 'wasm-binary');
    expect(binaries).toHaveLength(1);
    expect(binaries[0]!.transfer).toEqual([binaries[0]!.message.binary]);
    expect(posted.at(-1)!.message).toEqual({ type: 'params', enabled: true });
    await chain.setNoiseSuppression(true);
    expect(t.modelBytes).toHaveBeenCalledTimes(1);
  });

  it("fails with the worklet's error, is forgotten, and tries again on the next switch-on", async () => {
    const t = setup({ sampleRate: 44_100 });
    const chain = await AudioChain.create(t.deps);
    const load = chain.setNoiseSuppression(true);
    await vi.waitFor(() => expect(t.worklets['tovik-rnnoise']!.port.posted.length).toBeGreaterThan(1));
    t.from('tovik-rnnoise', { type: 'error', message: 'RNNoise requires 48000Hz AudioContext, got 44100Hz' });
    await expect(load).rejects.toThrow('RNNoise requires 48000Hz AudioContext, got 44100Hz');
    expect(t.worklets['tovik-rnnoise']!.port.params().at(-1)).not.toEqual({ type: 'params', enabled: true });
    const again = chain.setNoiseSuppression(true);
    await vi.waitFor(() => expect(t.worklets['tovik-rnnoise']!.port.posted.filter((p) => p.message.type === 'wasm-binary')).toHaveLength(2));
    t.from('tovik-rnnoise', { type: 'error' });
    await expect(again).rejects.toThrow('RNNoise initialization failed');
  });

  it('gives up after 5 s without an answer', async () => {
    vi.useFakeTimers();
    const t = setup();
    const chain = await AudioChain.create(t.deps);
    const load = chain.setNoiseSuppression(true);
    const failed = expect(load).rejects.toThrow('RNNoise initialization timed out');
    await vi.advanceTimersByTimeAsync(5_000);
    await failed;
  });
});

describe('meters, calibration and automatic sensitivity', () => {
  it('delivers copies of the latest meters on animation frames, at most every 33 ms', async () => {
    const t = setup();
    const chain = await t.connected();
    const seen: boolean[] = [];
    chain.onMeterUpdate((m) => seen.push(m.gateOpen));
    t.gateMeter(-30, true);
    t.from('tovik-limiter', { type: 'meter', limiterGr: -2, outputRms: -20, outputPeak: -6 });
    t.runFrame();
    t.advance(10);
    t.runFrame();
    t.advance(30);
    t.gateMeter(-80, false);
    t.runFrame();
    expect(seen).toEqual([true, false]);
    expect(chain.getMeters()).toMatchObject({ inputRms: -80, limiterGr: -2, outputRms: -20, outputPeak: -6 });
    chain.onMeterUpdate(null);
    t.advance(100);
    t.runFrame();
    expect(seen).toHaveLength(2);
  });

  it('asks for no frames while no new meters arrive', async () => {
    const t = setup();
    const chain = await t.connected();
    let delivered = 0;
    chain.onMeterUpdate(() => (delivered += 1));
    t.runFrame();
    t.advance(100);
    t.runFrame();
    expect(delivered).toBe(1);
    t.gateMeter(-30, true);
    t.advance(10);
    t.runFrame();
    expect(delivered).toBe(2);
  });

  it('calibrates from about two seconds of meters, or answers −30 after 5 s without any', async () => {
    vi.useFakeTimers();
    const t = setup();
    const chain = await AudioChain.create(t.deps);
    const silent = chain.calibrate();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await silent).toBe(-30);
    const measured = chain.calibrate();
    for (let i = 0; i < 750; i++) t.gateMeter(-40, false);
    expect(await measured).toBeCloseTo(-34, 6);
  });

  it('learns the noise floor from closed-gate meters and applies it at most every 2 s', async () => {
    const t = setup();
    const chain = await t.connected();
    const updates: number[] = [];
    chain.setAutoSensitivity(true, (s) => updates.push(s));
    for (let i = 0; i < 29; i++) t.gateMeter(-40, false);
    for (let i = 0; i < 10; i++) t.gateMeter(-10, true); // speech does not count
    expect(updates).toEqual([]);
    t.gateMeter(-40, false);
    expect(updates).toHaveLength(1);
    expect(updates[0]).toBeCloseTo(0.56, 9);
    expect(t.worklets['tovik-noise-gate']!.port.params().at(-1)!.threshold).toBeCloseTo(-32, 9);
    t.advance(1_999);
    t.gateMeter(-40, false);
    expect(updates).toHaveLength(1);
    t.advance(1);
    t.gateMeter(-40, false);
    expect(updates).toHaveLength(2);
  });
});

describe('an owned context at rest', () => {
  it('runs only while a source, the monitor, a calibration or a model load needs it', async () => {
    vi.useFakeTimers();
    const t = setup();
    const chain = await AudioChain.create(t.deps);
    const state = async () => (await vi.advanceTimersByTimeAsync(0), t.context.state);
    expect(await state()).toBe('suspended');
    const steps: [what: string, step: () => unknown, expected: AudioContextState][] = [
      ['a source', () => chain.connect({} as MediaStream), 'running'],
      ['the source dropped', () => chain.disconnect(), 'suspended'],
      ['the monitor on', () => chain.setMonitor(true), 'running'],
      ['the monitor off', () => chain.setMonitor(false), 'suspended'],
      ['a calibration', () => void chain.calibrate(), 'running'],
      ['the calibration timed out', () => vi.advanceTimersByTimeAsync(5_000), 'suspended'],
      ['a model load', () => void chain.setNoiseSuppression(true).catch(() => {}), 'running'],
      ['the model ready', () => t.from('tovik-rnnoise', { type: 'ready' }), 'suspended'],
      // Done before the resume it asked for has landed: the context still comes to rest.
      ['a calibration done at once', () => (void chain.calibrate(), Array.from({ length: 750 }, () => t.gateMeter(-40, false))), 'suspended']
    ];
    for (const [what, step, expected] of steps) {
      await step();
      expect(await state(), what).toBe(expected);
    }
  });

  it('reads silence at rest and drops the meters of blocks processed before it', async () => {
    const t = setup();
    const chain = await t.connected();
    const seen: boolean[] = [];
    chain.onMeterUpdate((m) => seen.push(m.gateOpen));
    t.gateMeter(-30, true);
    t.runFrame();
    chain.disconnect();
    t.gateMeter(-30, true);
    t.advance(40);
    t.runFrame();
    expect(seen).toEqual([true, false]);
    expect(chain.getMeters()).toEqual(RESTING_METERS);
  });

  it('leaves a context it was given running', async () => {
    const t = setup();
    const chain = await AudioChain.create(t.deps, t.context as unknown as AudioContext);
    chain.disconnect();
    await chain.setMonitor(false);
    expect(t.context.suspend).not.toHaveBeenCalled();
  });
});
