// The worklet entry files under a small stand-in of the audio-worklet scope, with the real
// noise-suppression model loaded from the pinned package.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { beforeAll, describe, expect, it } from 'vitest';

type Message = Record<string, unknown>;
interface Processor {
  port: { posted: Message[]; onmessage: ((event: { data: unknown }) => void) | null; postMessage(m: Message): void };
  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean;
}

const registered = new Map<string, new () => Processor>();
const scope = globalThis as unknown as Record<string, unknown>;

beforeAll(async () => {
  scope.AudioWorkletProcessor = class {
    port = {
      posted: [] as Message[],
      onmessage: null,
      postMessage(message: Message) {
        this.posted.push(message);
      }
    };
  };
  scope.registerProcessor = (name: string, processor: new () => Processor) => registered.set(name, processor);
  await Promise.all(
    ['noise-gate', 'compressor', 'agc', 'de-esser', 'limiter', 'rnnoise', 'mono-to-stereo'].map((name) => import(`./${name}.worklet.ts`))
  );
});

function make(name: string, rate = 48_000): Processor {
  scope.sampleRate = rate;
  const Processor = registered.get(name);
  if (!Processor) throw new Error(`${name} not registered`);
  return new Processor();
}

const send = (p: Processor, data: unknown) => p.port.onmessage?.({ data });
const modelBytes = () => {
  const bytes = readFileSync(fileURLToPath(import.meta.resolve('@jitsi/rnnoise-wasm/dist/rnnoise.wasm')));
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
};
const waitFor = async (done: () => boolean) => {
  for (let i = 0; i < 1000 && !done(); i++) await new Promise((r) => setTimeout(r, 10));
};
const until = async (p: Processor, type: string) => {
  await waitFor(() => p.port.posted.some((m) => m.type === type));
  return p.port.posted.find((m) => m.type === type);
};
/** Repeatable white noise (a small linear congruential generator). */
const noise = (n: number, amplitude: number) => {
  let seed = 12345;
  return Float32Array.from({ length: n }, () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return (seed / 1073741824 - 1) * amplitude;
  });
};
const rms = (x: Float32Array) => Math.sqrt(x.reduce((s, v) => s + v * v, 0) / x.length);

function runBlocks(p: Processor, signal: Float32Array): Float32Array {
  const out = new Float32Array(signal.length);
  for (let at = 0; at < signal.length; at += 128) {
    const block = new Float32Array(128);
    p.process([[signal.subarray(at, at + 128)]], [[block]]);
    out.set(block, at);
  }
  return out;
}

describe('worklet processors', () => {
  it('registers the seven processors of the graph', () => {
    expect([...registered.keys()].sort()).toEqual(
      ['tovik-agc', 'tovik-compressor', 'tovik-de-esser', 'tovik-limiter', 'tovik-mono-to-stereo', 'tovik-noise-gate', 'tovik-rnnoise']
    );
  });

  it('applies parameter messages and posts a meter per block', () => {
    const gate = make('tovik-noise-gate');
    const signal = noise(256, 0.001);
    send(gate, { type: 'params', enabled: false });
    expect(runBlocks(gate, signal)).toEqual(signal);
    expect(gate.port.posted).toHaveLength(2);
    expect(gate.port.posted[0]).toMatchObject({ type: 'meter', gateOpen: true, gateGain: 1 });
    // Messages of another type, and fields of the wrong type, change nothing.
    send(gate, { type: 'other', enabled: true });
    send(gate, { type: 'params', enabled: 'yes' });
    expect(runBlocks(gate, signal)).toEqual(signal);
  });

  it('copies mono to both channels, and processes silence when nothing is connected', () => {
    const m2s = make('tovik-mono-to-stereo');
    const input = noise(128, 0.5);
    const left = new Float32Array(128);
    const right = new Float32Array(128);
    m2s.process([[input]], [[left, right]]);
    expect(left).toEqual(input);
    expect(right).toEqual(input);
    const limiter = make('tovik-limiter');
    const out = new Float32Array(128).fill(1);
    expect(limiter.process([[]], [[out]])).toBe(true);
    expect(out.every((x) => x === 0)).toBe(true);
  });
});

describe('noise suppression worklet', () => {
  it('refuses a 44.1 kHz context: reports the error at creation and on the model, and passes audio through', async () => {
    const p = make('tovik-rnnoise', 44_100);
    const text = 'RNNoise requires 48000Hz AudioContext, got 44100Hz';
    expect(p.port.posted).toEqual([{ type: 'error', message: text }]);
    send(p, { type: 'wasm-binary', binary: modelBytes() });
    send(p, { type: 'params', enabled: true });
    await waitFor(() => p.port.posted.length >= 2);
    expect(p.port.posted).toEqual([{ type: 'error', message: text }, { type: 'error', message: text }]);
    const signal = noise(512, 0.3);
    expect(runBlocks(p, signal)).toEqual(signal);
  });

  it('reports bad model bytes as an error', async () => {
    const p = make('tovik-rnnoise');
    send(p, { type: 'wasm-binary', binary: new Uint8Array([0, 1, 2, 3]).buffer });
    const error = await until(p, 'error');
    expect(error?.message).toEqual(expect.any(String));
    send(p, { type: 'wasm-binary' });
    await waitFor(() => p.port.posted.filter((m) => m.type === 'error').length >= 2);
    expect(p.port.posted.filter((m) => m.type === 'error').at(-1)?.message).toBe('RNNoise model bytes are missing');
  });

  it('loads the shipped model, frames blocks into 480 samples and denoises white noise', async () => {
    const p = make('tovik-rnnoise');
    send(p, { type: 'wasm-binary', binary: modelBytes() });
    expect(await until(p, 'ready')).toEqual({ type: 'ready' });
    send(p, { type: 'params', enabled: true, suppressionStrength: 0.6, wet: 1 });
    const signal = noise(480 * 200, 0.05);
    const out = runBlocks(p, signal);
    const meters = p.port.posted.filter((m) => m.type === 'meter');
    expect(meters).toHaveLength(200);
    expect(meters.every((m) => typeof m.vadProbability === 'number' && m.vadProbability >= 0 && m.vadProbability <= 1)).toBe(true);
    // Start-up reserve: silence first, then the model's output, much quieter than the noise.
    expect(out.subarray(0, 128 * 7).every((x) => x === 0)).toBe(true);
    expect(rms(out.subarray(out.length / 2))).toBeLessThan(rms(signal) / 4);
  });
});
