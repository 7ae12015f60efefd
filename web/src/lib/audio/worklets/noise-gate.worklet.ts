import { NoiseGate } from './dsp';
import { registerBlockProcessor } from './register';

registerBlockProcessor('tovik-noise-gate', (rate) => new NoiseGate(rate));
