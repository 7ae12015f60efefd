import { describe, expect, it } from 'vitest';
import { durationRefusal, nameFromFile, renamed, sizeRefusal } from './soundboard-form';

describe('soundboard form', () => {
  it('accepts a 1 MiB clip of up to 5.05 s and refuses more with the measured size or length', () => {
    expect(sizeRefusal(1_048_576)).toBeNull();
    expect(sizeRefusal(1_048_577)).toBe('Too large: 1.0MB (max 1MB)');
    expect(sizeRefusal(3_500_000)).toBe('Too large: 3.3MB (max 1MB)');
    expect(durationRefusal(5.04)).toBeNull();
    expect(durationRefusal(5.1)).toBe('Too long: 5.1s (max 5s)');
    expect(durationRefusal(Number.POSITIVE_INFINITY)).toBeNull();
  });

  it('names a clip after its file and renames only to a new, non-blank name', () => {
    expect(nameFromFile('Air Horn.final.mp3')).toBe('Air Horn.final');
    expect(nameFromFile('.ogg')).toBe('.ogg');
    expect(nameFromFile(`${'x'.repeat(40)}.wav`)).toHaveLength(32);
    expect(renamed('   ', 'Boom')).toBeNull();
    expect(renamed('  Boom  ', 'Boom')).toBeNull();
    expect(renamed(' Bang ', 'Boom')).toBe('Bang');
  });
});
