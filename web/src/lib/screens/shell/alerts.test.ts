import { describe, expect, it } from 'vitest';
import { alertForMessage } from './alerts';

describe('message alerts', () => {
  const message = { channel_id: 'c', author_id: 'ann', author_name: 'Ann' } as never;
  const run = (incoming: { direct: boolean; mentionsMe?: boolean; onScreen?: boolean; friendsOnly?: boolean; friend?: boolean }) => {
    const out: string[] = [];
    alertForMessage({ message, label: 'hello', mentionsMe: incoming.mentionsMe ?? false, onScreen: incoming.onScreen ?? false }, {
      isDirect: () => incoming.direct,
      isFriend: () => incoming.friend ?? false,
      dmFrom: () => (incoming.friendsOnly ? 'friends' : 'everyone'),
      play: (name) => void out.push(`sound ${name}`),
      notify: (kind, title, body) => void out.push(`${kind}: ${title} / ${body}`)
    });
    return out;
  };
  it.each([
    ['a direct message off screen', { direct: true }, ['sound dm', 'dms: Ann / hello']],
    ['a direct message on screen', { direct: true, onScreen: true }, ['dms: Ann / hello']],
    ['a stranger with "friends only"', { direct: true, friendsOnly: true }, ['sound dm']],
    ['a mention in a server channel', { direct: false, mentionsMe: true }, ['sound dm', 'mentions: Ann mentioned you / hello']],
    ['a plain server message', { direct: false }, []]
  ])('%s', (_name, incoming, want) => expect(run(incoming)).toEqual(want));
});
