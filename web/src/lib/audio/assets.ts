// The browser side of the processing graph: the seven worklet modules and the noise-suppression
// model as assets of this build (never loaded from anywhere else).
//
// Usage:
//   const chain = await createBrowserChain();

import { AudioChain, type ChainDeps } from './chain';
import agc from './worklets/agc.worklet.ts?worker&url';
import compressor from './worklets/compressor.worklet.ts?worker&url';
import deEsser from './worklets/de-esser.worklet.ts?worker&url';
import limiter from './worklets/limiter.worklet.ts?worker&url';
import monoToStereo from './worklets/mono-to-stereo.worklet.ts?worker&url';
import noiseGate from './worklets/noise-gate.worklet.ts?worker&url';
import rnnoise from './worklets/rnnoise.worklet.ts?worker&url';
import modelUrl from '@jitsi/rnnoise-wasm/dist/rnnoise.wasm?url';

export const browserChainDeps = (): ChainDeps => ({
  createContext: () => new AudioContext({ sampleRate: 48_000 }),
  moduleUrls: [rnnoise, noiseGate, compressor, agc, deEsser, limiter, monoToStereo],
  createWorklet: (context, name, options) => new AudioWorkletNode(context, name, options),
  loadModelBytes: async () => {
    const response = await fetch(modelUrl);
    if (!response.ok) throw new Error('RNNoise initialization failed');
    return response.arrayBuffer();
  },
  now: () => performance.now(),
  requestFrame: (callback) => requestAnimationFrame(callback),
  cancelFrame: (id) => cancelAnimationFrame(id)
});

export function createBrowserChain(context?: AudioContext): Promise<AudioChain> {
  return AudioChain.create(browserChainDeps(), context);
}
