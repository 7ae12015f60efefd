// The two persisted microphone records: the audio-processing settings ("tovik:audioProcessing",
// version 2) and the microphone pipeline policy ("tovik:micPipelinePolicy", version 1), which adds
// what the browser is asked to do at capture and how the track is published.
//
// Reading never fails: unreadable JSON gives the defaults, numbers are clamped, wrong types take the
// default. Every write stores the normalised record.
//
// Usage:
//   const settings = readAudioProcessing(storage);
//   const policy = readMicPolicy(storage, settings);
//   captureConstraints(policy, { deviceId, fallbackDeviceId });   publishOptions(policy);

export const AUDIO_PROCESSING_KEY = 'tovik:audioProcessing';
export const MIC_POLICY_KEY = 'tovik:micPipelinePolicy';

export type SuppressionMode = 'off' | 'os' | 'rnnoise';
export type VoiceMode = 'standard' | 'clean_voice' | 'music_stream' | 'custom';
export type AudioQuality = 'efficient_24k' | 'standard_48k' | 'enhanced_64k' | 'high_96k';

export interface AdvancedGate {
  threshold?: number;
  attack?: number;
  hold?: number;
  release?: number;
  range?: number;
  hysteresis?: number;
}
export interface AdvancedCompressor {
  threshold?: number;
  ratio?: number;
  attack?: number;
  release?: number;
  knee?: number;
  makeupGain?: number;
  autoMakeup?: boolean;
}
export interface AdvancedDeEsser {
  enabled?: boolean;
  threshold?: number;
  ratio?: number;
  frequency?: number;
  bandwidth?: number;
}
export interface AdvancedOverrides {
  gate?: AdvancedGate;
  compressor?: AdvancedCompressor;
  deEsser?: AdvancedDeEsser;
}

export interface AudioProcessingSettings {
  enabled: boolean;
  autoSensitivity: boolean;
  noiseSuppressionMode: SuppressionMode;
  noiseSuppression: boolean;
  noiseSuppressionStrength: number;
  noiseGateEnabled: boolean;
  noiseGate: { threshold: number; sensitivity: number };
  compressor: { threshold: number; amount: number };
  agc: boolean;
  deEsser: boolean;
  eq: { low: number; mid: number; high: number };
  advanced: AdvancedOverrides | null;
}

export const DEFAULT_AUDIO_PROCESSING: AudioProcessingSettings = {
  enabled: true,
  autoSensitivity: true,
  noiseSuppressionMode: 'rnnoise',
  noiseSuppression: true,
  noiseSuppressionStrength: 0.6,
  noiseGateEnabled: false,
  noiseGate: { threshold: -45, sensitivity: 0.3 },
  compressor: { threshold: -18, amount: 0.3 },
  agc: true,
  deEsser: true,
  eq: { low: 0, mid: 0, high: 0 },
  advanced: null
};

export interface KeyValue {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

function num(value: unknown, fallback: number, min: number, max: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, value));
}

function bool(value: unknown, fallback: boolean): boolean {
  return typeof value === 'boolean' ? value : fallback;
}

function parse(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** Keeps the numeric fields present, each clamped to its range; null when nothing is left. */
function clampedFields(value: unknown, ranges: Record<string, [number, number]>, booleans: string[] = []): Record<string, number | boolean> | undefined {
  if (!isObject(value)) return undefined;
  const out: Record<string, number | boolean> = {};
  for (const [field, [min, max]] of Object.entries(ranges)) {
    const v = value[field];
    if (typeof v === 'number' && Number.isFinite(v)) out[field] = Math.min(max, Math.max(min, v));
  }
  for (const field of booleans) if (typeof value[field] === 'boolean') out[field] = value[field] as boolean;
  return Object.keys(out).length > 0 ? out : undefined;
}

export function normaliseAdvanced(value: unknown): AdvancedOverrides | null {
  if (!isObject(value)) return null;
  const gate = clampedFields(value.gate, {
    threshold: [-60, -10], attack: [0.0001, 0.01], hold: [0.01, 0.2], release: [0.02, 0.5], range: [-80, 0], hysteresis: [0, 12]
  });
  const compressor = clampedFields(value.compressor, {
    threshold: [-40, 0], ratio: [1, 20], attack: [0.0001, 0.05], release: [0.01, 0.5], knee: [0, 12], makeupGain: [0, 24]
  }, ['autoMakeup']);
  const deEsser = clampedFields(value.deEsser, { threshold: [-40, 0], ratio: [1, 10], frequency: [1000, 12000], bandwidth: [0.25, 4] }, ['enabled']);
  if (!gate && !compressor && !deEsser) return null;
  const out: AdvancedOverrides = {};
  if (gate) out.gate = gate as AdvancedGate;
  if (compressor) out.compressor = compressor as AdvancedCompressor;
  if (deEsser) out.deEsser = deEsser as AdvancedDeEsser;
  return out;
}

/** The settings from any value: defaults for what is missing or wrong, `enabled` recomputed. */
export function normaliseAudioProcessing(value: unknown): AudioProcessingSettings {
  const d = DEFAULT_AUDIO_PROCESSING;
  if (!isObject(value)) return structuredClone(d);
  const storedMode = value.noiseSuppressionMode;
  const mode: SuppressionMode =
    storedMode === 'off' || storedMode === 'os' || storedMode === 'rnnoise'
      ? storedMode
      : typeof value.noiseSuppression === 'boolean'
        ? value.noiseSuppression ? 'rnnoise' : 'off'
        : d.noiseSuppressionMode;
  const gate = isObject(value.noiseGate) ? value.noiseGate : {};
  const compressor = isObject(value.compressor) ? value.compressor : {};
  const eq = isObject(value.eq) ? value.eq : {};
  const noiseGateEnabled = bool(value.noiseGateEnabled, d.noiseGateEnabled);
  return {
    enabled: noiseGateEnabled || mode !== 'off',
    autoSensitivity: bool(value.autoSensitivity, d.autoSensitivity),
    noiseSuppressionMode: mode,
    noiseSuppression: mode === 'rnnoise',
    noiseSuppressionStrength: num(value.noiseSuppressionStrength, d.noiseSuppressionStrength, 0, 1),
    noiseGateEnabled,
    noiseGate: { threshold: num(gate.threshold, d.noiseGate.threshold, -60, -10), sensitivity: num(gate.sensitivity, d.noiseGate.sensitivity, 0, 1) },
    compressor: { threshold: num(compressor.threshold, d.compressor.threshold, -40, 0), amount: num(compressor.amount, d.compressor.amount, 0, 1) },
    agc: bool(value.agc, d.agc),
    deEsser: bool(value.deEsser, d.deEsser),
    eq: { low: num(eq.low, 0, -6, 6), mid: num(eq.mid, 0, -6, 6), high: num(eq.high, 0, -6, 6) },
    advanced: normaliseAdvanced(value.advanced)
  };
}

export function writeAudioProcessing(store: KeyValue, settings: AudioProcessingSettings): AudioProcessingSettings {
  const normal = normaliseAudioProcessing(settings);
  store.set(AUDIO_PROCESSING_KEY, JSON.stringify({ ...normal, version: 2 }));
  return normal;
}

/** Reads the settings; a record older than version 2 is rewritten at once (its "os" mode becoming "rnnoise"). */
export function readAudioProcessing(store: KeyValue): AudioProcessingSettings {
  const value = parse(store.get(AUDIO_PROCESSING_KEY));
  if (!isObject(value)) return structuredClone(DEFAULT_AUDIO_PROCESSING);
  const version = typeof value.version === 'number' ? value.version : 0;
  if (version >= 2) return normaliseAudioProcessing(value);
  const upgraded = value.noiseSuppressionMode === 'os' ? { ...value, noiseSuppressionMode: 'rnnoise' } : value;
  return writeAudioProcessing(store, normaliseAudioProcessing(upgraded));
}

// --- Pipeline policy ---------------------------------------------------------------------------------

export interface MicPolicy {
  version: 1;
  mode: VoiceMode;
  quality: AudioQuality;
  capture: { echoCancellation: boolean; noiseSuppression: boolean; autoGainControl: boolean; voiceIsolation: boolean; channelCount: 1 };
  processing: { enabled: boolean; rnnoise: boolean; noiseGate: boolean; compressor: boolean; leveler: boolean; deEsser: boolean; eq: boolean; limiter: boolean };
  publish: { maxBitrate: number; dtx: boolean; red: boolean; forceStereo: false };
}

export const AUDIO_QUALITIES: { value: AudioQuality; label: string; hint: string; maxBitrate: number; dtx: boolean; red: boolean }[] = [
  { value: 'efficient_24k', label: 'Efficient', hint: '24 kbps · low bandwidth', maxBitrate: 24_000, dtx: true, red: true },
  { value: 'standard_48k', label: 'Standard', hint: '48 kbps · balanced', maxBitrate: 48_000, dtx: false, red: true },
  { value: 'enhanced_64k', label: 'Enhanced', hint: '64 kbps · clearer voice', maxBitrate: 64_000, dtx: false, red: true },
  { value: 'high_96k', label: 'High', hint: '96 kbps · music & streaming', maxBitrate: 96_000, dtx: false, red: true }
];

const MODES: VoiceMode[] = ['standard', 'clean_voice', 'music_stream', 'custom'];

export function qualityOf(value: unknown) {
  return AUDIO_QUALITIES.find((q) => q.value === value) ?? null;
}

export function defaultQuality(mode: VoiceMode): AudioQuality {
  return mode === 'music_stream' ? 'high_96k' : 'enhanced_64k';
}

const allOn = { echoCancellation: true, noiseSuppression: true, autoGainControl: true, voiceIsolation: true, channelCount: 1 as const };
const noStages = { enabled: false, rnnoise: false, noiseGate: false, compressor: false, leveler: false, deEsser: false, eq: false, limiter: false };

export function presetPolicy(mode: VoiceMode, quality: AudioQuality = defaultQuality(mode)): MicPolicy {
  const q = qualityOf(quality)!;
  const publish = { maxBitrate: q.maxBitrate, dtx: q.dtx, red: q.red, forceStereo: false as const };
  switch (mode) {
    case 'clean_voice':
      return {
        version: 1, mode, quality,
        capture: { echoCancellation: true, noiseSuppression: false, autoGainControl: false, voiceIsolation: false, channelCount: 1 },
        processing: { enabled: true, rnnoise: true, noiseGate: true, compressor: true, leveler: true, deEsser: true, eq: true, limiter: true },
        publish
      };
    case 'music_stream':
      return {
        version: 1, mode, quality,
        capture: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, voiceIsolation: false, channelCount: 1 },
        processing: { ...noStages, enabled: true, compressor: true, eq: true, limiter: true },
        publish
      };
    default:
      return { version: 1, mode, quality, capture: { ...allOn }, processing: { ...noStages }, publish };
  }
}

/** The policy when none is stored, from the processing settings. */
export function derivePolicy(settings: AudioProcessingSettings): MicPolicy {
  if (!settings.enabled) return presetPolicy('standard');
  if (settings.noiseSuppressionMode === 'rnnoise') return presetPolicy('clean_voice');
  const policy = presetPolicy('custom');
  const os = settings.noiseSuppressionMode === 'os';
  policy.capture = os ? { ...allOn } : { echoCancellation: true, noiseSuppression: false, autoGainControl: false, voiceIsolation: false, channelCount: 1 };
  policy.processing = { enabled: true, rnnoise: false, noiseGate: true, compressor: true, leveler: settings.agc, deEsser: settings.deEsser, eq: true, limiter: true };
  return policy;
}

export function normalisePolicy(value: unknown, settings: AudioProcessingSettings): MicPolicy {
  if (!isObject(value)) return derivePolicy(settings);
  const mode: VoiceMode = MODES.includes(value.mode as VoiceMode) ? (value.mode as VoiceMode) : 'standard';
  const quality: AudioQuality = qualityOf(value.quality)?.value ?? defaultQuality(mode);
  const preset = presetPolicy(mode, quality);
  const q = qualityOf(quality)!;
  const capture = isObject(value.capture) ? value.capture : {};
  const processing = isObject(value.processing) ? value.processing : {};
  const publish = isObject(value.publish) ? value.publish : {};
  const maxBitrate = typeof publish.maxBitrate === 'number' && Number.isFinite(publish.maxBitrate) ? Math.min(128_000, Math.max(12_000, Math.round(publish.maxBitrate))) : q.maxBitrate;
  return {
    version: 1,
    mode,
    quality,
    capture: {
      echoCancellation: bool(capture.echoCancellation, preset.capture.echoCancellation),
      noiseSuppression: bool(capture.noiseSuppression, preset.capture.noiseSuppression),
      autoGainControl: bool(capture.autoGainControl, preset.capture.autoGainControl),
      voiceIsolation: bool(capture.voiceIsolation, preset.capture.voiceIsolation),
      channelCount: 1
    },
    processing: Object.fromEntries(Object.entries(preset.processing).map(([k, v]) => [k, bool(processing[k], v)])) as MicPolicy['processing'],
    publish: { maxBitrate, dtx: bool(publish.dtx, q.dtx), red: bool(publish.red, q.red), forceStereo: false }
  };
}

export function readMicPolicy(store: KeyValue, settings: AudioProcessingSettings): MicPolicy {
  return normalisePolicy(parse(store.get(MIC_POLICY_KEY)), settings);
}

export function writeMicPolicy(store: KeyValue, policy: MicPolicy, settings: AudioProcessingSettings): MicPolicy {
  const normal = normalisePolicy(policy, settings);
  store.set(MIC_POLICY_KEY, JSON.stringify(normal));
  return normal;
}

/** What the browser is asked for when the microphone opens. */
export function captureConstraints(policy: MicPolicy, device: { deviceId: string | null; fallbackDeviceId: string | null }): MediaTrackConstraints {
  const constraints: MediaTrackConstraints & { voiceIsolation?: boolean } = {
    echoCancellation: policy.capture.echoCancellation,
    noiseSuppression: policy.capture.noiseSuppression,
    autoGainControl: policy.capture.autoGainControl,
    voiceIsolation: policy.capture.voiceIsolation,
    channelCount: 1
  };
  if (device.deviceId) constraints.deviceId = { exact: device.deviceId };
  else if (device.fallbackDeviceId) constraints.deviceId = device.fallbackDeviceId;
  return constraints;
}

export function publishOptions(policy: MicPolicy) {
  return {
    audioPreset: { maxBitrate: policy.publish.maxBitrate },
    dtx: policy.publish.dtx,
    red: policy.publish.red,
    forceStereo: policy.publish.forceStereo
  };
}

export function policySummary(policy: MicPolicy): string {
  const kbps = Math.round(policy.publish.maxBitrate / 1000);
  switch (policy.mode) {
    case 'clean_voice':
      return `Clean Voice: echo cancellation, Tovik noise removal, ${kbps} kbps`;
    case 'music_stream':
      return `Music / Stream: light processing, ${kbps} kbps`;
    case 'custom':
      return `Custom: ${kbps} kbps`;
    default:
      return `Standard: browser cleanup, ${kbps} kbps`;
  }
}
