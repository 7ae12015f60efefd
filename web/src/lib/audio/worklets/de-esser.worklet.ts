import { DeEsser } from './dsp';
import { registerBlockProcessor } from './register';

registerBlockProcessor('tovik-de-esser', (rate) => new DeEsser(rate));
