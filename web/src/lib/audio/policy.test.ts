import { describe, expect, it } from 'vitest';
import { captureConstraints, normaliseAdvanced, policySummary, presetPolicy, readAudioProcessing, readMicPolicy, writeAudioProcessing, DEFAULT_AUDIO_PROCESSING } from './policy';

function memory(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  return { map, get: (k: string) => map.get(k) ?? null, set: (k: string, v: string) => void map.set(k, v) };
}

describe('audio-processing settings', () => {
  it('takes the mode from the old boolean', () => {
    const settings = readAudioProcessing(memory({ 'tovik:audioProcessing': '{"noiseSuppression":true,"version":2}' }));
    expect([settings.noiseSuppressionMode, settings.enabled]).toEqual(['rnnoise', true]);
  });

  it('rewrites a version-1 record with mode "os" as "rnnoise", version 2', () => {
    const store = memory({ 'tovik:audioProcessing': '{"noiseSuppressionMode":"os","version":1}' });
    expect(readAudioProcessing(store).noiseSuppressionMode).toBe('rnnoise');
    expect(JSON.parse(store.map.get('tovik:audioProcessing')!)).toMatchObject({ version: 2, noiseSuppressionMode: 'rnnoise' });
  });

  it('recomputes enabled from the gate and the mode, and clamps numbers', () => {
    const store = memory();
    const written = writeAudioProcessing(store, { ...DEFAULT_AUDIO_PROCESSING, enabled: false, noiseSuppressionStrength: 4, eq: { low: 9, mid: -9, high: 0 } });
    expect(written).toMatchObject({ enabled: true, noiseSuppressionStrength: 1, eq: { low: 6, mid: -6, high: 0 } });
  });

  it('keeps only the advanced fields present, clamped, and null when none is left', () => {
    expect(normaliseAdvanced({ gate: { threshold: -100, attack: 'x' }, compressor: {} })).toEqual({ gate: { threshold: -60 } });
    expect(normaliseAdvanced({ gate: {}, deEsser: { frequency: 'high' } })).toBeNull();
  });
});

describe('pipeline policy', () => {
  const settings = DEFAULT_AUDIO_PROCESSING;
  it.each([
    [{ mode: 'standard', publish: { maxBitrate: 200000 } }, 128000],
    [{ mode: 'standard', publish: { maxBitrate: 5000 } }, 12000],
    [{ mode: 'standard', quality: 'efficient_24k' }, 24000]
  ])('stored %j publishes at %i', (stored, bitrate) => {
    expect(readMicPolicy(memory({ 'tovik:micPipelinePolicy': JSON.stringify(stored) }), settings).publish.maxBitrate).toBe(bitrate);
  });

  it('never reads forceStereo as true and takes an unknown mode as standard', () => {
    const policy = readMicPolicy(memory({ 'tovik:micPipelinePolicy': '{"mode":"loud","publish":{"forceStereo":true}}' }), settings);
    expect([policy.mode, policy.publish.forceStereo, policy.quality]).toEqual(['standard', false, 'enhanced_64k']);
  });

  it('is derived from the settings when none is stored', () => {
    expect(readMicPolicy(memory(), settings).mode).toBe('clean_voice');
    expect(readMicPolicy(memory(), { ...settings, noiseSuppressionMode: 'off', noiseGateEnabled: false, enabled: false }).mode).toBe('standard');
  });

  it('asks for the exact chosen device, else the fallback as a preference', () => {
    const policy = presetPolicy('clean_voice');
    expect(captureConstraints(policy, { deviceId: 'usb', fallbackDeviceId: 'default' }).deviceId).toEqual({ exact: 'usb' });
    expect(captureConstraints(policy, { deviceId: null, fallbackDeviceId: 'default' }).deviceId).toBe('default');
    expect(captureConstraints(policy, { deviceId: null, fallbackDeviceId: null })).toMatchObject({ echoCancellation: true, noiseSuppression: false });
    expect(policySummary(policy)).toBe('Clean Voice: echo cancellation, Tovik noise removal, 64 kbps');
  });
});
