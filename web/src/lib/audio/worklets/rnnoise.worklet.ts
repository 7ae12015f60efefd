import { registerNoiseSuppression } from './register';

registerNoiseSuppression('tovik-rnnoise');
