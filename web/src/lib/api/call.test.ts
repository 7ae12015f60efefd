import { afterEach, beforeEach, describe, expect, expectTypeOf, it, vi } from 'vitest';
import { API_BASE } from '$lib/config';
import type { Message, Routes } from '$lib/wire/generated';
import { call, routePath } from './call';
import { linkSession } from './fetch';

interface Sent {
  url: string;
  init: RequestInit;
}

let sent: Sent[];

beforeEach(() => {
  sent = [];
  linkSession({ token: () => 'tok', signOut: () => {} });
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    sent.push({ url, init });
    return new Response('{}', { status: 200 });
  });
});
afterEach(() => vi.unstubAllGlobals());

describe('call', () => {
  it.each([
    ['a route without parameters or body', () => call('auth.me'), 'GET', '/auth/me', undefined],
    [
      'path parameters in place and a JSON body',
      () => call('messages.send', { params: { channel_id: 'c1' }, body: { content: 'hi', nonce: 'n', reply_to_id: null } }),
      'POST',
      '/channels/c1/messages',
      '{"content":"hi","nonce":"n","reply_to_id":null}'
    ],
    ['a query after the path', () => call('reports.list', { query: '?kind=bug' }), 'GET', '/reports?kind=bug', undefined],
    [
      'parameters percent-encoded',
      () => call('servers.deleteInvite', { params: { id: 'a b', invite_id: 'x/y' } }),
      'DELETE',
      '/servers/a%20b/invites/x%2Fy',
      undefined
    ]
  ])('%s', async (_name, calling, method, path, body) => {
    await calling();
    expect(sent[0]?.url).toBe(API_BASE + path);
    expect(sent[0]?.init.method ?? 'GET').toBe(method);
    expect(sent[0]?.init.body).toBe(body);
  });

  it('sends a form body as the multipart upload', async () => {
    const form = new FormData();
    form.append('file', new Blob(['x']), 'x.txt');
    await call('attachments.upload', { params: { channel_id: 'c1' }, body: form });
    expect(sent[0]?.url).toBe(API_BASE + '/channels/c1/upload');
    expect(sent[0]?.init).toMatchObject({ method: 'POST', body: form });
  });

  it('fills the path of a route fetched by its address', () => {
    expect(routePath('soundboard.audio', { sound_id: 's 1' })).toBe('/soundboard/s%201/audio');
    expect(routePath('images.proxy')).toBe('/proxy-image');
  });
});

// The call table is written from the server's route descriptions, so these lines stop compiling when
// a route is renamed, its path parameters are renamed, or its body or answer change: `npm run check`
// fails on the first such `@ts-expect-error` that no longer meets an error, and on every ordinary call
// in the client that no longer fits.
describe('the call table types every call', () => {
  it('refuses what the server does not describe', () => {
    const never = () => {
      // @ts-expect-error: no route of this name
      void call('messages.post', { params: { channel_id: 'c' } });
      // @ts-expect-error: the path names {channel_id}, not {id}
      void call('messages.listPinned', { params: { id: 'c' } });
      // @ts-expect-error: the path parameters are required
      void call('messages.listPinned');
      // @ts-expect-error: the body is a SendMessageRequest, whose nonce is required
      void call('messages.send', { params: { channel_id: 'c' }, body: { content: 'x', reply_to_id: null } });
      // @ts-expect-error: a route without a body takes none
      void call('messages.pin', { params: { channel_id: 'c', message_id: 'm' }, body: {} });
      // @ts-expect-error: bytes are fetched by address, not called
      void call('attachments.download', { params: { attachment_id: 'a' } });
    };
    expect(never).toBeTypeOf('function');
  });

  it('types the answer and the path from the description', () => {
    expectTypeOf(call('messages.send', { params: { channel_id: 'c' }, body: { content: '', nonce: '', reply_to_id: null } }))
      .resolves.toEqualTypeOf<Message>();
    expectTypeOf<Routes['messages.send']['path']>().toEqualTypeOf<'/channels/{channel_id}/messages'>();
    expectTypeOf<Routes['messages.send']['method']>().toEqualTypeOf<'POST'>();
  });
});
