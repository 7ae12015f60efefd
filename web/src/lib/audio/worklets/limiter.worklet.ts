import { Limiter } from './dsp';
import { registerBlockProcessor } from './register';

registerBlockProcessor('tovik-limiter', (rate) => new Limiter(rate));
