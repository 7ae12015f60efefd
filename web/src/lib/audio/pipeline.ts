// `micPipeline`: the microphone capture that becomes the track published to a voice room.
//
// Processed mode feeds the captured stream into the processing graph and publishes the graph's
// output; gain-only mode runs the stream through one gain node in a 48 kHz context of its own. A
// start overtaken by a newer start or a stop releases what it opened and answers null.
//
// Usage:
//   const result = await micPipeline.start({ constraints, inputGain: 1, useProcessing: false, onSourceEnded });
//   await room.localParticipant.publishTrack(result.outputTrack, options);
//   micPipeline.updateInputGain(0.5);  micPipeline.stop();

export interface ProcessingChainLike {
  setInputGain(gain: number): void;
  connect(stream: MediaStream): Promise<MediaStream> | MediaStream;
  disconnect(): void;
}

export interface PipelineStart {
  constraints: MediaTrackConstraints;
  inputGain: number;
  useProcessing: boolean;
  processingChain?: ProcessingChainLike | null;
  onSourceEnded?: () => void;
}

export interface PipelineResult {
  mode: 'processed' | 'gain_only';
  rawStream: MediaStream;
  outputStream: MediaStream;
  outputTrack: MediaStreamTrack;
}

export interface PipelineDeps {
  getUserMedia: ((constraints: MediaStreamConstraints) => Promise<MediaStream>) | null;
  createContext: () => AudioContext;
}

const browserDeps = (): PipelineDeps => ({
  getUserMedia:
    typeof navigator !== 'undefined' && navigator.mediaDevices?.getUserMedia
      ? (constraints) => navigator.mediaDevices.getUserMedia(constraints)
      : null,
  createContext: () => new AudioContext({ sampleRate: 48_000 })
});

function stopStream(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

export class MicPipeline {
  private generation = 0;
  private rawStream: MediaStream | null = null;
  private chain: ProcessingChainLike | null = null;
  private gainContext: AudioContext | null = null;
  private gainNode: GainNode | null = null;
  private readonly deps: () => PipelineDeps;

  constructor(deps: () => PipelineDeps = browserDeps) {
    this.deps = deps;
  }

  get active(): boolean {
    return this.rawStream !== null;
  }

  ownsRawStream(stream: MediaStream): boolean {
    return this.rawStream === stream;
  }

  async start(options: PipelineStart): Promise<PipelineResult | null> {
    this.stop();
    const generation = ++this.generation;
    const deps = this.deps();
    if (!deps.getUserMedia) throw new Error('Media devices are unavailable in this environment');
    const raw = await deps.getUserMedia({ audio: options.constraints, video: false });
    if (generation !== this.generation) {
      stopStream(raw);
      return null;
    }
    this.rawStream = raw;
    try {
      for (const track of raw.getAudioTracks()) {
        track.addEventListener('ended', () => {
          if (generation === this.generation) options.onSourceEnded?.();
        }, { once: true });
      }
      let output: MediaStream;
      let mode: PipelineResult['mode'];
      if (options.useProcessing) {
        if (!options.processingChain) throw new Error('Audio processing chain is unavailable');
        this.chain = options.processingChain;
        this.chain.setInputGain(options.inputGain);
        output = await this.chain.connect(raw);
        mode = 'processed';
      } else {
        const context = deps.createContext();
        this.gainContext = context;
        if (context.state === 'suspended') await context.resume();
        if (generation !== this.generation) {
          void context.close().catch(() => {});
          stopStream(raw);
          return null;
        }
        const source = context.createMediaStreamSource(raw);
        const gain = context.createGain();
        gain.channelCount = 1;
        gain.channelCountMode = 'explicit';
        gain.gain.value = options.inputGain;
        const destination = context.createMediaStreamDestination();
        destination.channelCount = 1;
        source.connect(gain).connect(destination);
        this.gainNode = gain;
        output = destination.stream;
        mode = 'gain_only';
      }
      const outputTrack = output.getAudioTracks()[0];
      if (!outputTrack) throw new Error('Managed mic pipeline produced no audio track');
      return { mode, rawStream: raw, outputStream: output, outputTrack };
    } catch (error) {
      this.stop();
      throw error;
    }
  }

  updateInputGain(gain: number): void {
    this.chain?.setInputGain(gain);
    if (this.gainNode && this.gainContext) {
      const now = this.gainContext.currentTime;
      this.gainNode.gain.cancelScheduledValues(now);
      this.gainNode.gain.setValueAtTime(this.gainNode.gain.value, now);
      this.gainNode.gain.linearRampToValueAtTime(gain, now + 0.01);
    }
  }

  stop(): void {
    this.generation += 1;
    this.chain?.disconnect();
    this.chain = null;
    if (this.gainContext) void this.gainContext.close().catch(() => {});
    this.gainContext = null;
    this.gainNode = null;
    stopStream(this.rawStream);
    this.rawStream = null;
  }
}

export const micPipeline = new MicPipeline();
