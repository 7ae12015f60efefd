import { Compressor } from './dsp';
import { registerBlockProcessor } from './register';

registerBlockProcessor('tovik-compressor', (rate) => new Compressor(rate));
