// Writes the interface cues into static/sounds/ (mono, 16-bit PCM, 44,100 Hz). Each cue is a few
// soft sine notes with short attack and release; run again after changing a recipe:
//   node scripts/make-sounds.mjs
import { mkdirSync, writeFileSync } from 'node:fs';

const RATE = 44_100;
const out = new URL('../static/sounds/', import.meta.url);

/** notes: [start s, length s, frequency Hz, gain] */
const cues = {
  'self-join': [0.36, [[0, 0.12, 523.25, 0.5], [0.11, 0.25, 783.99, 0.5]]],
  'self-leave': [0.36, [[0, 0.12, 783.99, 0.5], [0.11, 0.25, 523.25, 0.5]]],
  'user-join': [0.22, [[0, 0.08, 659.25, 0.35], [0.07, 0.15, 880, 0.35]]],
  'user-leave': [0.22, [[0, 0.08, 880, 0.35], [0.07, 0.15, 659.25, 0.35]]],
  mute: [0.1, [[0, 0.1, 392, 0.4]]],
  unmute: [0.1, [[0, 0.1, 587.33, 0.4]]],
  deafen: [0.18, [[0, 0.09, 440, 0.4], [0.08, 0.1, 293.66, 0.4]]],
  undeafen: [0.18, [[0, 0.09, 293.66, 0.4], [0.08, 0.1, 440, 0.4]]],
  'stream-start': [0.46, [[0, 0.14, 523.25, 0.4], [0.12, 0.14, 659.25, 0.4], [0.24, 0.22, 1046.5, 0.4]]],
  dm: [0.3, [[0, 0.12, 987.77, 0.35], [0.1, 0.2, 1318.51, 0.3]]],
  ring: [1.6, [[0, 0.3, 659.25, 0.4], [0.32, 0.3, 830.61, 0.4], [0.64, 0.3, 659.25, 0.4], [0.96, 0.3, 830.61, 0.4]]],
  error: [0.32, [[0, 0.14, 311.13, 0.45], [0.14, 0.18, 233.08, 0.45]]]
};

function render(length, notes) {
  const samples = new Float64Array(Math.round(length * RATE));
  for (const [start, duration, frequency, gain] of notes) {
    const first = Math.round(start * RATE);
    const count = Math.min(Math.round(duration * RATE), samples.length - first);
    for (let i = 0; i < count; i++) {
      const t = i / RATE;
      const envelope = Math.min(1, t / 0.008) * Math.min(1, (duration - t) / 0.04);
      samples[first + i] += gain * envelope * (Math.sin(2 * Math.PI * frequency * t) + 0.2 * Math.sin(4 * Math.PI * frequency * t));
    }
  }
  return samples;
}

function wav(samples) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((s, i) => data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, s * 0.8)) * 32767), i * 2));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(RATE, 24);
  header.writeUInt32LE(RATE * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

mkdirSync(out, { recursive: true });
for (const [name, [length, notes]] of Object.entries(cues)) writeFileSync(new URL(`${name}.wav`, out), wav(render(length, notes)));
