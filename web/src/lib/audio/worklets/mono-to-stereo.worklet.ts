import { registerMonoToStereo } from './register';

registerMonoToStereo('tovik-mono-to-stereo');
