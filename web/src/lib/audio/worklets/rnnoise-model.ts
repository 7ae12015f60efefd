// The neural noise-suppression model: the WebAssembly build of the pinned rnnoise package, shipped
// with the client as an asset and handed to the worklet as bytes. Its exports and imports carry
// minified names:
//   exports: c memory, d constructors, e init (state, model), f create (model) → state,
//            g malloc, h destroy, i free, j process_frame (state, out, in) → voice probability
//   imports: a.a resize heap (requested bytes) → 1 on success, a.b copy within memory (dest, src, n)
//
// Usage:
//   const model = await instantiateRnnoise(bytes);
//   const p = model.processFrame(input480, output480);   // samples at 16-bit scale
//   model.destroy();

import { FRAME, type DenoiseModel } from './dsp';

interface RnnoiseExports {
  c: WebAssembly.Memory;
  d: () => void;
  f: (model: number) => number;
  g: (bytes: number) => number;
  h: (state: number) => void;
  i: (pointer: number) => void;
  j: (state: number, output: number, input: number) => number;
}

const PAGE = 65_536;
const MAX_HEAP = 2 * 1024 * 1024 * 1024;
const GROWTH_SLACK = 96 * 1024 * 1024;

/**
 * Grows the memory to at least `requested` bytes: first by 20 % of the current size, then 10, 5 and
 * 2.5 %, never past the request plus 96 MiB nor 2 GiB.
 */
export function growMemory(memory: WebAssembly.Memory, requested: number): boolean {
  const current = memory.buffer.byteLength;
  if (requested > MAX_HEAP) return false;
  for (const share of [0.2, 0.1, 0.05, 0.025]) {
    const wanted = Math.min(current * (1 + share), requested + GROWTH_SLACK);
    const size = Math.min(MAX_HEAP, Math.ceil(Math.max(requested, wanted) / PAGE) * PAGE);
    try {
      memory.grow((size - current) / PAGE);
      return true;
    } catch {
      // Try a smaller step.
    }
  }
  return false;
}

export interface RnnoiseModel extends DenoiseModel {
  destroy(): void;
}

export async function instantiateRnnoise(binary: BufferSource): Promise<RnnoiseModel> {
  let memory: WebAssembly.Memory | null = null;
  const imports = {
    a: {
      a: (requested: number) => (memory && growMemory(memory, requested >>> 0) ? 1 : 0),
      b: (dest: number, src: number, count: number) => {
        if (memory) new Uint8Array(memory.buffer).copyWithin(dest, src, src + count);
      }
    }
  };
  const { instance } = await WebAssembly.instantiate(binary, imports);
  const api = instance.exports as unknown as RnnoiseExports;
  memory = api.c;
  api.d();
  const state = api.f(0);
  const bytes = FRAME * Float32Array.BYTES_PER_ELEMENT;
  const input = api.g(bytes);
  const output = api.g(bytes);
  if (!state || !input || !output) throw new Error('RNNoise initialization failed');
  const mem = memory;
  return {
    processFrame(frame, denoised) {
      // The views are taken per frame: a grown memory replaces its buffer.
      new Float32Array(mem.buffer, input, FRAME).set(frame);
      const probability = api.j(state, output, input);
      denoised.set(new Float32Array(mem.buffer, output, FRAME));
      return probability;
    },
    destroy() {
      api.i(input);
      api.i(output);
      api.h(state);
    }
  };
}
