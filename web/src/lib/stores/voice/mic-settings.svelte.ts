// `micSettings`: how the microphone is cleaned up before it reaches a room: the audio-processing
// settings and the microphone pipeline policy (both persisted, `audio/policy.ts`), the monitor, the
// meters of the processing graph, and the settings page's preview of the graph while not in a room.
//
// Every asynchronous change either completes (graph, policy and, when live, the republished track
// agree) or puts both records back and reports its error through `setError`, answering false.
//
// Usage:
//   await micSettings.initAudioProcessing();            // before a join or a call
//   await micSettings.setNoiseSuppressionMode('os');    // true, or false with the error set
//   micSettings.audioMeters.gateOpen

import { RESTING_METERS, type AudioChain, type AudioMeters, type EqBand } from '$lib/audio/chain';
import {
  AUDIO_QUALITIES,
  DEFAULT_AUDIO_PROCESSING,
  normaliseAdvanced,
  presetPolicy,
  readAudioProcessing,
  readMicPolicy,
  writeAudioProcessing,
  writeMicPolicy,
  type AdvancedCompressor,
  type AdvancedGate,
  type AudioProcessingSettings,
  type AudioQuality,
  type KeyValue,
  type MicPolicy,
  type SuppressionMode,
  type VoiceMode
} from '$lib/audio/policy';

export const CALIBRATED_KEY = 'tovik:audioCalibrated';

export type ChainControls = Pick<
  AudioChain,
  | 'setEnabled' | 'applySimpleProcessing' | 'setMonitor' | 'setInputGain' | 'setNoiseGate' | 'setCompressor' | 'setAGC' | 'setDeEsser'
  | 'setNoiseGateSensitivity' | 'setCompressorAmount' | 'setNoiseSuppression' | 'setNoiseSuppressionStrength' | 'setNoiseSuppressionWet'
  | 'setEQ' | 'setAllEQ' | 'setAutoSensitivity' | 'calibrate' | 'onMeterUpdate'
>;

export interface MicSettingsDeps {
  storage: KeyValue;
  service: {
    getOrCreateAudioChain(): Promise<ChainControls>;
    getAudioChain(): ChainControls | null;
    setMicPipelinePolicy(policy: MicPolicy): void;
    swapMicTrack(muted: boolean): Promise<void>;
    startPreviewChain(deviceId: string | null): Promise<void>;
    stopPreviewChain(): void;
    hasPreviewStream(): boolean;
  };
  /** In a voice channel or a started call. */
  live: () => boolean;
  micMuted: () => boolean;
  /** 0 to 100. */
  inputVolume: () => number;
  inputDevice: () => string | null;
  /** Fed with every meter delivery: local speaking detection. */
  onGate: (gateOpen: boolean) => void;
  setError: (text: string | null) => void;
}

const message = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

export class MicSettings {
  audioProcessing = $state<AudioProcessingSettings>(structuredClone(DEFAULT_AUDIO_PROCESSING));
  micPolicy = $state<MicPolicy>(presetPolicy('standard'));
  monitoring = $state(false);
  audioMeters = $state<AudioMeters>({ ...RESTING_METERS });
  private readonly deps: MicSettingsDeps;
  /** Raised whenever the settings preview is stopped, so a start still preparing the graph gives up. */
  private previewGeneration = 0;

  constructor(deps: MicSettingsDeps) {
    this.deps = deps;
    this.audioProcessing = readAudioProcessing(deps.storage);
    this.micPolicy = readMicPolicy(deps.storage, this.audioProcessing);
    deps.service.setMicPipelinePolicy(this.micPolicy);
  }

  get processingEnabled(): boolean {
    return this.audioProcessing.enabled;
  }

  // --- Records -------------------------------------------------------------------------------------

  private saveSettings(settings: AudioProcessingSettings): void {
    this.audioProcessing = writeAudioProcessing(this.deps.storage, settings);
  }

  private savePolicy(policy: MicPolicy): void {
    this.micPolicy = writeMicPolicy(this.deps.storage, policy, this.audioProcessing);
    this.deps.service.setMicPipelinePolicy(this.micPolicy);
  }

  private snapshot() {
    return { settings: $state.snapshot(this.audioProcessing) as AudioProcessingSettings, policy: $state.snapshot(this.micPolicy) as MicPolicy };
  }

  private restore(previous: { settings: AudioProcessingSettings; policy: MicPolicy }): void {
    this.saveSettings(previous.settings);
    this.savePolicy(previous.policy);
  }

  /** Runs a change; on failure the records are put back and the error is reported. */
  private async change(fallback: string, work: () => Promise<void>): Promise<boolean> {
    const previous = this.snapshot();
    try {
      await work();
      this.deps.setError(null);
      return true;
    } catch (error) {
      console.warn('[VOICE] processing change failed:', error);
      this.restore(previous);
      this.deps.setError(message(error, fallback));
      return false;
    }
  }

  // --- The graph -----------------------------------------------------------------------------------

  /** Prepares the graph from the settings: before every join and call, and for the settings preview. */
  async initAudioProcessing(): Promise<void> {
    const chain = await this.deps.service.getOrCreateAudioChain();
    chain.setInputGain(this.deps.inputVolume() / 100);
    const s = this.audioProcessing;
    const gate = s.noiseGateEnabled;
    const rnnoise = s.noiseSuppressionMode === 'rnnoise';
    const leveler = s.noiseSuppressionMode !== 'os';
    const enabled = gate || s.noiseSuppressionMode !== 'off';
    chain.setEnabled(enabled);
    let modelLoad: Promise<void> = Promise.resolve();
    if (enabled) {
      chain.setAGC({ target: -9, maxAttenuation: 12, maxGain: rnnoise ? 9 : 18, enabled: leveler });
      chain.setAllEQ({ low: 0, mid: 0, high: 0 });
      chain.applySimpleProcessing({ noiseGate: gate || rnnoise, leveler });
      chain.setNoiseGateSensitivity(s.noiseGate.sensitivity);
      if (rnnoise) {
        chain.setNoiseSuppressionWet(1);
        chain.setNoiseSuppressionStrength(s.noiseSuppressionStrength);
      }
      modelLoad = chain.setNoiseSuppression(rnnoise);
      chain.setAutoSensitivity(gate, (sensitivity) => this.saveSettings({ ...this.audioProcessing, noiseGate: { ...this.audioProcessing.noiseGate, sensitivity } }));
    } else {
      modelLoad = chain.setNoiseSuppression(false);
      chain.setAutoSensitivity(false);
    }
    await chain.setMonitor(this.monitoring);
    chain.onMeterUpdate((meters) => {
      this.audioMeters = meters;
      this.deps.onGate(meters.gateOpen);
    });
    await modelLoad;
  }

  /** The graph as the settings now say: built when processing is on, bypassed (if it exists) when off. */
  private async applyToGraph(): Promise<void> {
    if (this.audioProcessing.enabled) {
      await this.initAudioProcessing();
      return;
    }
    const chain = this.deps.service.getAudioChain();
    if (!chain) return;
    chain.setEnabled(false);
    chain.setAutoSensitivity(false);
    await chain.setNoiseSuppression(false);
  }

  /** Live: republish the microphone; otherwise run or stop the settings preview. */
  private async applyToMicrophone(): Promise<void> {
    if (this.deps.live()) {
      await this.deps.service.swapMicTrack(this.deps.micMuted());
      await this.deps.service.getAudioChain()?.setMonitor(this.monitoring);
    } else if (this.audioProcessing.enabled || this.monitoring) {
      await this.ensurePreviewForSettings();
    } else {
      await this.deps.service.getAudioChain()?.setMonitor(false);
      this.stopPreview();
    }
  }

  private stopPreview(): void {
    this.previewGeneration += 1;
    this.deps.service.stopPreviewChain();
    this.deps.service.getAudioChain()?.onMeterUpdate(null);
    this.audioMeters = { ...RESTING_METERS };
  }

  // --- Gate and suppression ------------------------------------------------------------------------

  setNoiseGateEnabled(on: boolean): Promise<boolean> {
    return this.reconcile({ ...this.audioProcessing, noiseGateEnabled: on });
  }

  setNoiseSuppressionMode(mode: SuppressionMode): Promise<boolean> {
    return this.reconcile({ ...this.audioProcessing, noiseSuppressionMode: mode, noiseSuppression: mode === 'rnnoise' });
  }

  private reconcile(next: AudioProcessingSettings): Promise<boolean> {
    return this.change('Failed to update voice processing', async () => {
      this.saveSettings(next);
      const s = this.audioProcessing;
      const os = s.noiseSuppressionMode === 'os';
      this.savePolicy({
        ...presetPolicy('custom', this.micPolicy.quality),
        capture: { echoCancellation: true, noiseSuppression: os, autoGainControl: os, voiceIsolation: os, channelCount: 1 },
        processing: {
          enabled: s.enabled,
          rnnoise: s.noiseSuppressionMode === 'rnnoise',
          noiseGate: s.noiseGateEnabled,
          compressor: false,
          leveler: !os,
          deEsser: false,
          eq: false,
          limiter: true
        }
      });
      await this.applyToGraph();
      await this.applyToMicrophone();
    });
  }

  setNoiseSuppressionStrength(strength: number): void {
    const value = Math.min(1, Math.max(0, Number.isFinite(strength) ? strength : 0));
    this.saveSettings({ ...this.audioProcessing, noiseSuppressionStrength: value });
    this.deps.service.getAudioChain()?.setNoiseSuppressionStrength(value);
  }

  // --- Monitor, quality, mode ----------------------------------------------------------------------

  async setMonitor(on: boolean): Promise<boolean> {
    const previous = this.monitoring;
    this.monitoring = on;
    try {
      if (this.deps.live()) {
        const chain = await this.deps.service.getOrCreateAudioChain();
        await chain.setMonitor(on);
        await this.deps.service.swapMicTrack(this.deps.micMuted());
        await chain.setMonitor(on);
      } else if (on) {
        await this.ensurePreviewForSettings();
        await (await this.deps.service.getOrCreateAudioChain()).setMonitor(true);
      } else {
        await this.deps.service.getAudioChain()?.setMonitor(false);
        this.stopPreviewIfIdle();
      }
      this.deps.setError(null);
      return true;
    } catch (error) {
      this.monitoring = previous;
      this.deps.setError(message(error, 'Failed to update monitor'));
      return false;
    }
  }

  setAudioQuality(quality: AudioQuality): Promise<boolean> {
    if (quality === this.micPolicy.quality) return Promise.resolve(true);
    const q = AUDIO_QUALITIES.find((entry) => entry.value === quality);
    if (!q) return Promise.resolve(false);
    return this.change('Failed to update audio quality', async () => {
      this.savePolicy({ ...this.micPolicy, quality, publish: { maxBitrate: q.maxBitrate, dtx: q.dtx, red: q.red, forceStereo: false } });
      if (this.deps.live()) await this.deps.service.swapMicTrack(this.deps.micMuted());
    });
  }

  setVoiceMode(mode: VoiceMode): Promise<boolean> {
    if (mode === this.micPolicy.mode) return Promise.resolve(true);
    return this.change('Failed to update voice mode', async () => {
      const policy = presetPolicy(mode, this.micPolicy.quality);
      const p = policy.processing;
      this.saveSettings({
        ...this.audioProcessing,
        enabled: p.enabled,
        noiseSuppressionMode: p.rnnoise ? 'rnnoise' : this.audioProcessing.noiseSuppressionMode === 'rnnoise' ? 'off' : this.audioProcessing.noiseSuppressionMode,
        noiseSuppression: p.rnnoise,
        noiseGateEnabled: p.noiseGate,
        agc: p.leveler,
        deEsser: p.deEsser
      });
      this.savePolicy(policy);
      const chain = await this.deps.service.getOrCreateAudioChain();
      chain.setEnabled(p.enabled);
      chain.setAGC({ enabled: p.leveler });
      chain.setDeEsser(p.deEsser);
      await chain.setNoiseSuppression(p.rnnoise);
      await this.applyToMicrophone();
    });
  }

  setAudioProcessingEnabled(on: boolean): Promise<boolean> {
    return this.change('Failed to update voice processing', async () => {
      this.saveSettings({ ...this.audioProcessing, enabled: on });
      const s = this.audioProcessing;
      const policy = presetPolicy(on ? 'custom' : 'standard', this.micPolicy.quality);
      this.savePolicy({
        ...policy,
        processing: { ...policy.processing, enabled: on, rnnoise: s.noiseSuppressionMode === 'rnnoise', leveler: s.agc, deEsser: s.deEsser }
      });
      const chain = await this.deps.service.getOrCreateAudioChain();
      chain.setEnabled(on);
      if (on && this.deps.storage.get(CALIBRATED_KEY) === null) {
        try {
          const threshold = await chain.calibrate();
          this.setNoiseGateSensitivity(Math.min(1, Math.max(0, (threshold + 60) / 50)));
          this.deps.storage.set(CALIBRATED_KEY, 'true');
        } catch {
          // An uncalibrated gate keeps its sensitivity.
        }
      }
      if (this.deps.live()) await this.deps.service.swapMicTrack(this.deps.micMuted());
      else if (on || this.monitoring) await this.ensurePreviewForSettings();
      else this.stopPreviewIfIdle();
    });
  }

  // --- Simple setters ------------------------------------------------------------------------------

  setNoiseGateSensitivity(sensitivity: number): void {
    this.saveSettings({ ...this.audioProcessing, noiseGate: { ...this.audioProcessing.noiseGate, sensitivity } });
    this.deps.service.getAudioChain()?.setNoiseGateSensitivity(this.audioProcessing.noiseGate.sensitivity);
  }

  setAutoSensitivity(on: boolean): void {
    this.saveSettings({ ...this.audioProcessing, autoSensitivity: on });
    this.deps.service.getAudioChain()?.setAutoSensitivity(on, (s) => this.setNoiseGateSensitivity(s));
  }

  setCompressionAmount(amount: number): void {
    this.saveSettings({ ...this.audioProcessing, compressor: { ...this.audioProcessing.compressor, amount } });
    this.deps.service.getAudioChain()?.setCompressorAmount(this.audioProcessing.compressor.amount);
  }

  setEQBand(band: EqBand, db: number): void {
    this.saveSettings({ ...this.audioProcessing, eq: { ...this.audioProcessing.eq, [band]: db } });
    this.deps.service.getAudioChain()?.setEQ(band, this.audioProcessing.eq[band]);
  }

  setAGC(on: boolean): void {
    this.saveSettings({ ...this.audioProcessing, agc: on });
    this.savePolicy({ ...this.micPolicy, processing: { ...this.micPolicy.processing, leveler: on } });
    this.deps.service.getAudioChain()?.setAGC({ enabled: on });
  }

  setDeEsserEnabled(on: boolean): void {
    this.saveSettings({ ...this.audioProcessing, deEsser: on });
    this.savePolicy({ ...this.micPolicy, processing: { ...this.micPolicy.processing, deEsser: on } });
    this.deps.service.getAudioChain()?.setDeEsser(on);
  }

  setAdvancedGateParams(params: AdvancedGate): void {
    const advanced = normaliseAdvanced({ ...this.audioProcessing.advanced, gate: { ...this.audioProcessing.advanced?.gate, ...params } });
    this.saveSettings({ ...this.audioProcessing, advanced });
    if (advanced?.gate) this.deps.service.getAudioChain()?.setNoiseGate({ ...advanced.gate });
  }

  setAdvancedCompressorParams(params: AdvancedCompressor): void {
    const advanced = normaliseAdvanced({ ...this.audioProcessing.advanced, compressor: { ...this.audioProcessing.advanced?.compressor, ...params } });
    this.saveSettings({ ...this.audioProcessing, advanced });
    if (advanced?.compressor) this.deps.service.getAudioChain()?.setCompressor({ ...advanced.compressor });
  }

  async resetAudioProcessing(): Promise<void> {
    this.saveSettings({ ...structuredClone(DEFAULT_AUDIO_PROCESSING), enabled: this.audioProcessing.enabled });
    const chain = this.deps.service.getAudioChain();
    if (!chain) return;
    const s = this.audioProcessing;
    chain.setNoiseGateSensitivity(s.noiseGate.sensitivity);
    chain.setCompressorAmount(s.compressor.amount);
    chain.setAGC({ enabled: s.agc });
    chain.setDeEsser(s.deEsser);
    chain.setAllEQ(s.eq);
    await chain.setNoiseSuppression(s.noiseSuppressionMode === 'rnnoise').catch(() => {});
  }

  // --- Settings preview ----------------------------------------------------------------------------

  /** Runs the graph on the chosen microphone while the voice settings are open outside a room. */
  async ensurePreviewForSettings(): Promise<void> {
    if (this.deps.live() || (!this.audioProcessing.enabled && !this.monitoring)) return;
    const generation = this.previewGeneration;
    try {
      await this.initAudioProcessing();
    } finally {
      // Closing the settings while the graph was being prepared stops the preview before it starts.
      const wanted = generation === this.previewGeneration;
      if (wanted && !this.deps.service.hasPreviewStream() && !this.deps.live()) await this.deps.service.startPreviewChain(this.deps.inputDevice());
    }
  }

  stopPreviewIfIdle(): void {
    if (this.deps.live() || this.monitoring) return;
    void this.deps.service.getAudioChain()?.setMonitor(false).catch(() => {});
    this.stopPreview();
  }

  async restartPreview(deviceId: string | null): Promise<void> {
    if (this.deps.live() || !this.deps.service.hasPreviewStream()) return;
    await this.deps.service.startPreviewChain(deviceId);
  }
}
