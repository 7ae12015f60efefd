// Audio-worklet wrappers around the processors of `dsp.ts`. Each worklet module of the graph is one
// small entry file that calls one of these; the processor runs on the audio rendering thread in
// blocks of 128 samples and talks to the page only by messages: {type "params", ...fields} in,
// {type "meter", ...} out (and {type "ready"} / {type "error", message} from the noise suppression).
//
// Usage (an entry file):
//   registerBlockProcessor('tovik-noise-gate', (rate) => new NoiseGate(rate));

import { NoiseSuppressor } from './dsp';
import { instantiateRnnoise, type RnnoiseModel } from './rnnoise-model';

// Globals of the audio-worklet scope.
declare const sampleRate: number;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}
declare function registerProcessor(name: string, processor: new () => AudioWorkletProcessor): void;

type Blocks = Float32Array[][];

export interface BlockDsp {
  setParams(params: Record<string, unknown>): void;
  process(input: Float32Array, output: Float32Array): object | null;
}

const isParams = (data: unknown): data is Record<string, unknown> =>
  typeof data === 'object' && data !== null && (data as { type?: unknown }).type === 'params';

/** The first channel of the first input, or silence of the output's length when nothing is connected. */
function monoInput(inputs: Blocks, length: number, silence: { block: Float32Array }): Float32Array {
  const input = inputs[0]?.[0];
  if (input) return input;
  if (silence.block.length !== length) silence.block = new Float32Array(length);
  return silence.block;
}

export function registerBlockProcessor(name: string, make: (rate: number) => BlockDsp): void {
  registerProcessor(
    name,
    class extends AudioWorkletProcessor {
      private readonly dsp = make(sampleRate);
      private readonly silence = { block: new Float32Array(128) };

      constructor() {
        super();
        this.port.onmessage = (event: MessageEvent) => {
          if (isParams(event.data)) this.dsp.setParams(event.data);
        };
      }

      process(inputs: Blocks, outputs: Blocks): boolean {
        const output = outputs[0]?.[0];
        if (!output) return true;
        const meter = this.dsp.process(monoInput(inputs, output.length, this.silence), output);
        if (meter) this.port.postMessage(meter);
        return true;
      }
    }
  );
}

/** Copies the mono input to every output channel, for monitoring on stereo speakers. */
export function registerMonoToStereo(name: string): void {
  registerProcessor(
    name,
    class extends AudioWorkletProcessor {
      private readonly silence = { block: new Float32Array(128) };

      process(inputs: Blocks, outputs: Blocks): boolean {
        const channels = outputs[0] ?? [];
        const first = channels[0];
        if (!first) return true;
        const input = monoInput(inputs, first.length, this.silence);
        for (const channel of channels) channel.set(input);
        return true;
      }
    }
  );
}

/** The noise suppression: passes audio through until the model bytes have arrived and it is switched on. */
export function registerNoiseSuppression(name: string): void {
  registerProcessor(
    name,
    class extends AudioWorkletProcessor {
      private readonly dsp = new NoiseSuppressor(sampleRate);
      private readonly silence = { block: new Float32Array(128) };
      private model: RnnoiseModel | null = null;

      constructor() {
        super();
        if (!this.dsp.supported) this.port.postMessage({ type: 'error', message: this.dsp.unsupportedText });
        this.port.onmessage = (event: MessageEvent) => {
          const data: unknown = event.data;
          if (isParams(data)) this.dsp.setParams(data);
          else if (typeof data === 'object' && data !== null && (data as { type?: unknown }).type === 'wasm-binary') {
            void this.load((data as { binary?: unknown }).binary);
          }
        };
      }

      private async load(binary: unknown): Promise<void> {
        if (!this.dsp.supported) {
          this.port.postMessage({ type: 'error', message: this.dsp.unsupportedText });
          return;
        }
        try {
          if (!(binary instanceof ArrayBuffer)) throw new Error('RNNoise model bytes are missing');
          const model = await instantiateRnnoise(binary);
          this.model?.destroy();
          this.model = model;
          this.dsp.model = model;
          this.port.postMessage({ type: 'ready' });
        } catch (error) {
          this.port.postMessage({ type: 'error', message: error instanceof Error ? error.message : String(error) });
        }
      }

      process(inputs: Blocks, outputs: Blocks): boolean {
        const output = outputs[0]?.[0];
        if (!output) return true;
        for (const meter of this.dsp.process(monoInput(inputs, output.length, this.silence), output)) this.port.postMessage(meter);
        return true;
      }
    }
  );
}
