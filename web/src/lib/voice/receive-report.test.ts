import { describe, expect, it } from 'vitest';
import { pathRelayed, readReceiveSample } from './receive-report';

const local = (id: string, candidateType: string) => [id, { type: 'local-candidate', candidateType }] as const;
const pair = (id: string, localCandidateId: string, extra: Record<string, unknown> = {}) =>
  [id, { type: 'candidate-pair', state: 'succeeded', localCandidateId, ...extra }] as const;

describe('the relay test', () => {
  it.each([
    ["the transport's selected pair wins over other succeeded pairs", [['T', { type: 'transport', selectedCandidatePairId: 'B' }], pair('A', 'LA', { nominated: true }), pair('B', 'LB'), local('LA', 'host'), local('LB', 'relay')], true],
    ['without a transport, a nominated succeeded pair', [pair('A', 'LA'), pair('B', 'LB', { nominated: true }), local('LA', 'relay'), local('LB', 'srflx')], false],
    ['else any succeeded pair', [['F', { type: 'candidate-pair', state: 'failed', localCandidateId: 'LF' }], pair('A', 'LA'), local('LF', 'host'), local('LA', 'relay')], true],
    ['no succeeded pair: unknown', [['F', { type: 'candidate-pair', state: 'in-progress', localCandidateId: 'LF' }], local('LF', 'relay')], null],
    ['a pair whose local candidate is missing: unknown', [pair('A', 'gone')], null]
  ] as const)('%s', (_name, entries, relayed) => {
    expect(pathRelayed(new Map<string, unknown>(entries as unknown as [string, unknown][]))).toBe(relayed);
  });
});

describe('a receive sample', () => {
  it('reads the inbound video entry with 0 or "" for what is missing, and the round trip of the used pair', () => {
    const report = new Map<string, unknown>([
      ['A', { type: 'inbound-rtp', kind: 'audio', bytesReceived: 99 }],
      ['V', { type: 'inbound-rtp', kind: 'video', bytesReceived: 5_000, framesDecoded: 30, decoderImplementation: 'libvpx' }],
      pair('P', 'L', { currentRoundTripTime: 0.12 }),
      local('L', 'host')
    ]);
    expect(readReceiveSample(report)).toMatchObject({
      bytesReceived: 5_000,
      framesDecoded: 30,
      packetsLost: 0,
      freezeCount: 0,
      decoderImplementation: 'libvpx',
      currentRoundTripTime: 0.12,
      relayed: false
    });
    expect(readReceiveSample(new Map([['A', { type: 'inbound-rtp', kind: 'audio' }]]))).toBeNull();
  });
});
