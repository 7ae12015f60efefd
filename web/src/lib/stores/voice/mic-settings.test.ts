import { describe, expect, it, vi } from 'vitest';
import { AUDIO_PROCESSING_KEY, MIC_POLICY_KEY, type MicPolicy } from '$lib/audio/policy';
import { MicSettings, type ChainControls, type MicSettingsDeps } from './mic-settings.svelte';

function fakeChain() {
  const calls: [string, ...unknown[]][] = [];
  let meterCallback: ((m: never) => void) | null = null;
  const record = (name: string) => (...args: unknown[]) => void calls.push([name, ...args]);
  const chain = {
    setEnabled: record('setEnabled'),
    applySimpleProcessing: record('applySimpleProcessing'),
    setMonitor: vi.fn(async (on: boolean) => void calls.push(['setMonitor', on])),
    setInputGain: record('setInputGain'),
    setNoiseGate: record('setNoiseGate'),
    setCompressor: record('setCompressor'),
    setAGC: record('setAGC'),
    setDeEsser: record('setDeEsser'),
    setNoiseGateSensitivity: record('setNoiseGateSensitivity'),
    setCompressorAmount: record('setCompressorAmount'),
    setNoiseSuppression: vi.fn(async (on: boolean) => void calls.push(['setNoiseSuppression', on])),
    setNoiseSuppressionStrength: record('setNoiseSuppressionStrength'),
    setNoiseSuppressionWet: record('setNoiseSuppressionWet'),
    setEQ: record('setEQ'),
    setAllEQ: record('setAllEQ'),
    setAutoSensitivity: vi.fn((on: boolean, onUpdate?: (s: number) => void) => {
      calls.push(['setAutoSensitivity', on]);
      autoUpdate = onUpdate ?? null;
    }),
    calibrate: vi.fn(async () => -35),
    onMeterUpdate: vi.fn((callback: ((m: never) => void) | null) => void (meterCallback = callback))
  };
  let autoUpdate: ((s: number) => void) | null = null;
  return {
    chain: chain as unknown as ChainControls,
    calls,
    last: (name: string) => calls.filter((c) => c[0] === name).at(-1)?.slice(1),
    meters: (m: Record<string, unknown>) => meterCallback?.(m as never),
    autoUpdate: (s: number) => autoUpdate?.(s),
    raw: chain
  };
}

function setup(options: { stored?: Record<string, string>; live?: boolean; swapFails?: boolean } = {}) {
  const data = new Map(Object.entries(options.stored ?? {}));
  const storage = { get: (k: string) => data.get(k) ?? null, set: (k: string, v: string) => void data.set(k, v) };
  const graph = fakeChain();
  let built = false;
  let preview = false;
  const errors: (string | null)[] = [];
  const policies: MicPolicy[] = [];
  const gates: boolean[] = [];
  const service = {
    getOrCreateAudioChain: vi.fn(async () => {
      built = true;
      return graph.chain;
    }),
    getAudioChain: () => (built ? graph.chain : null),
    setMicPipelinePolicy: (policy: MicPolicy) => void policies.push(policy),
    swapMicTrack: vi.fn(async () => {
      if (options.swapFails) throw new Error('publish refused');
    }),
    startPreviewChain: vi.fn(async () => void (preview = true)),
    stopPreviewChain: vi.fn(() => void (preview = false)),
    hasPreviewStream: () => preview
  };
  const deps: MicSettingsDeps = {
    storage,
    service,
    live: () => options.live === true,
    micMuted: () => false,
    inputVolume: () => 50,
    inputDevice: () => 'usb-mic',
    onGate: (open) => void gates.push(open),
    setError: (text) => void errors.push(text)
  };
  const mic = new MicSettings(deps);
  const stored = (key: string) => JSON.parse(data.get(key) ?? 'null');
  return { mic, graph, service, errors, policies, gates, stored, preview: () => preview, build: () => (built = true) };
}

describe('preparing the graph', () => {
  it('with the defaults (neural suppression, gate toggle off): gate and leveler run, automatic sensitivity does not', async () => {
    const t = setup();
    await t.mic.initAudioProcessing();
    expect(t.graph.last('setInputGain')).toEqual([0.5]);
    expect(t.graph.last('setEnabled')).toEqual([true]);
    expect(t.graph.last('setAGC')).toEqual([{ target: -9, maxAttenuation: 12, maxGain: 9, enabled: true }]);
    expect(t.graph.last('applySimpleProcessing')).toEqual([{ noiseGate: true, leveler: true }]);
    expect(t.graph.last('setNoiseGateSensitivity')).toEqual([0.3]);
    expect(t.graph.last('setNoiseSuppressionStrength')).toEqual([0.6]);
    expect(t.graph.last('setNoiseSuppression')).toEqual([true]);
    expect(t.graph.last('setAutoSensitivity')).toEqual([false]);
    t.graph.meters({ gateOpen: true, inputRms: -20 });
    expect(t.mic.audioMeters.gateOpen).toBe(true);
    expect(t.gates).toEqual([true]);
  });

  it('with the gate on, stores every automatic sensitivity', async () => {
    const t = setup({ stored: { [AUDIO_PROCESSING_KEY]: JSON.stringify({ version: 2, noiseGateEnabled: true, noiseSuppressionMode: 'off' }) } });
    await t.mic.initAudioProcessing();
    expect(t.graph.last('setAGC')).toEqual([{ target: -9, maxAttenuation: 12, maxGain: 18, enabled: true }]);
    expect(t.graph.last('setNoiseSuppression')).toEqual([false]);
    expect(t.graph.last('setAutoSensitivity')).toEqual([true]);
    t.graph.autoUpdate(0.56);
    expect(t.mic.audioProcessing.noiseGate.sensitivity).toBe(0.56);
    expect(t.stored(AUDIO_PROCESSING_KEY).noiseGate.sensitivity).toBe(0.56);
  });

  it('still registers the meters when the model fails to load, and reports the failure', async () => {
    const t = setup();
    t.graph.raw.setNoiseSuppression.mockRejectedValueOnce(new Error('RNNoise initialization timed out'));
    await expect(t.mic.initAudioProcessing()).rejects.toThrow('RNNoise initialization timed out');
    expect(t.graph.raw.onMeterUpdate).toHaveBeenCalled();
  });
});

describe('changing gate and suppression', () => {
  it('switching to the operating system\'s suppression live republishes with browser cleanup on and the leveler off', async () => {
    const t = setup({ live: true });
    expect(await t.mic.setNoiseSuppressionMode('os')).toBe(true);
    const policy = t.policies.at(-1)!;
    expect(policy.mode).toBe('custom');
    expect(policy.capture).toEqual({ echoCancellation: true, noiseSuppression: true, autoGainControl: true, voiceIsolation: true, channelCount: 1 });
    expect(policy.processing).toMatchObject({ enabled: true, rnnoise: false, leveler: false, limiter: true, compressor: false });
    expect(t.stored(MIC_POLICY_KEY)).toEqual(policy);
    expect(t.graph.last('setAGC')).toMatchObject([{ enabled: false }]);
    expect(t.graph.last('setNoiseSuppression')).toEqual([false]);
    expect(t.service.swapMicTrack).toHaveBeenCalledWith(false);
    expect(t.errors.at(-1)).toBeNull();
  });

  it('a failed republish puts both records back and answers false with the error', async () => {
    const t = setup({ live: true, swapFails: true });
    const before = { settings: t.stored(AUDIO_PROCESSING_KEY), mode: t.mic.audioProcessing.noiseSuppressionMode, policy: t.mic.micPolicy.mode };
    expect(await t.mic.setNoiseGateEnabled(true)).toBe(false);
    expect(t.errors.at(-1)).toBe('publish refused');
    expect(t.mic.audioProcessing.noiseGateEnabled).toBe(false);
    expect(t.mic.audioProcessing.noiseSuppressionMode).toBe(before.mode);
    expect(t.mic.micPolicy.mode).toBe(before.policy);
    expect(t.stored(AUDIO_PROCESSING_KEY).noiseGateEnabled).toBe(false);
    expect(t.policies.at(-1)!.mode).toBe(before.policy);
  });

  it('not live: processing on runs the settings preview; everything off stops it and rests the meters', async () => {
    const t = setup();
    expect(await t.mic.setNoiseGateEnabled(true)).toBe(true);
    expect(t.service.startPreviewChain).toHaveBeenCalledWith('usb-mic');
    expect(t.preview()).toBe(true);
    t.graph.meters({ gateOpen: true, inputRms: -20 });
    await t.mic.setNoiseSuppressionMode('off');
    expect(await t.mic.setNoiseGateEnabled(false)).toBe(true);
    expect(t.mic.audioProcessing.enabled).toBe(false);
    expect(t.graph.last('setEnabled')).toEqual([false]);
    expect(t.preview()).toBe(false);
    expect(t.mic.audioMeters).toMatchObject({ gateOpen: false, inputRms: -100 });
  });

  it('settings closed while the graph is still being prepared: the preview never starts', async () => {
    const t = setup();
    expect(await t.mic.setNoiseGateEnabled(true)).toBe(true);
    t.mic.stopPreviewIfIdle();
    t.service.startPreviewChain.mockClear();
    let ready!: () => void;
    t.service.getOrCreateAudioChain.mockImplementationOnce(() => new Promise((resolve) => (ready = () => resolve(t.graph.chain))));
    const opening = t.mic.ensurePreviewForSettings();
    t.mic.stopPreviewIfIdle();
    ready();
    await opening;
    expect(t.service.startPreviewChain).not.toHaveBeenCalled();
    expect(t.preview()).toBe(false);
    // Opened again, it runs.
    await t.mic.ensurePreviewForSettings();
    expect(t.preview()).toBe(true);
  });

  it('clamps the strength and sends it without republishing', () => {
    const t = setup({ live: true });
    t.build();
    t.mic.setNoiseSuppressionStrength(1.7);
    expect(t.mic.audioProcessing.noiseSuppressionStrength).toBe(1);
    expect(t.graph.last('setNoiseSuppressionStrength')).toEqual([1]);
    expect(t.service.swapMicTrack).not.toHaveBeenCalled();
  });
});

describe('monitor and quality', () => {
  it('monitoring outside a room starts the preview; a failure restores the flag with its fallback text', async () => {
    const t = setup({ stored: { [AUDIO_PROCESSING_KEY]: JSON.stringify({ version: 2, noiseSuppressionMode: 'off' }) } });
    expect(await t.mic.setMonitor(true)).toBe(true);
    expect(t.preview()).toBe(true);
    expect(t.graph.last('setMonitor')).toEqual([true]);
    expect(await t.mic.setMonitor(false)).toBe(true);
    expect(t.preview()).toBe(false);
    t.service.startPreviewChain.mockRejectedValueOnce(new Error(''));
    expect(await t.mic.setMonitor(true)).toBe(false);
    expect(t.mic.monitoring).toBe(false);
    expect(t.errors.at(-1)).toBe('Failed to update monitor');
  });

  it('a new quality changes the publish options and republishes when live; the same quality does nothing', async () => {
    const t = setup({ live: true });
    const quality = t.mic.micPolicy.quality;
    expect(await t.mic.setAudioQuality(quality)).toBe(true);
    expect(t.service.swapMicTrack).not.toHaveBeenCalled();
    expect(await t.mic.setAudioQuality('efficient_24k')).toBe(true);
    expect(t.mic.micPolicy.publish).toEqual({ maxBitrate: 24_000, dtx: true, red: true, forceStereo: false });
    expect(t.mic.micPolicy.mode).toBe('clean_voice');
    expect(t.service.swapMicTrack).toHaveBeenCalledTimes(1);
  });

  it('first switch-on of processing calibrates the gate once per device', async () => {
    const t = setup();
    expect(await t.mic.setAudioProcessingEnabled(true)).toBe(true);
    expect(t.mic.audioProcessing.noiseGate.sensitivity).toBeCloseTo(0.5, 9);
    expect(await t.mic.setAudioProcessingEnabled(true)).toBe(true);
    expect(t.graph.raw.calibrate).toHaveBeenCalledTimes(1);
  });
});
