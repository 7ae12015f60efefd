import { Leveler } from './dsp';
import { registerBlockProcessor } from './register';

registerBlockProcessor('tovik-agc', (rate) => new Leveler(rate));
