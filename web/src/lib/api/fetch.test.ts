import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { API_BASE } from '$lib/config';
import { authenticatedFetch, isSignOutExempt, linkSession, request } from './fetch';
import { apiClient, attachmentForm } from './client';

interface Sent {
  url: string;
  init: RequestInit;
}

let sent: Sent[];
let answer: () => Response;
let token: string | null;
let signOuts: number;

beforeEach(() => {
  sent = [];
  token = 'tok';
  signOuts = 0;
  answer = () => new Response('{}', { status: 200 });
  linkSession({ token: () => token, signOut: () => void (signOuts += 1) });
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    sent.push({ url, init });
    return answer();
  });
});
afterEach(() => vi.unstubAllGlobals());

const headerOf = (name: string) => new Headers(sent[0]?.init.headers).get(name);

describe('paths exempt from the sign-out on 401', () => {
  it.each([
    ['/auth/login', true],
    ['/auth/login?next=1', true],
    [`${API_BASE}/auth/login`, true],
    [`${API_BASE}/auth/2fa/verify?x`, true],
    ['/auth/change-password', true],
    ['/auth/loginx', false],
    ['/auth/me', false],
    [`${API_BASE}/auth/me`, false],
    ['/api/v1/auth/login', false]
  ])('%s -> %s', (url, exempt) => {
    expect(isSignOutExempt(url)).toBe(exempt);
  });
});

describe('authenticatedFetch', () => {
  it.each([
    ['a path joins the API base', '/servers', `${API_BASE}/servers`],
    ['the API base itself', API_BASE, API_BASE],
    ['an address under the API base', `${API_BASE}/servers`, `${API_BASE}/servers`]
  ])('%s', async (_name, url, target) => {
    await authenticatedFetch(url);
    expect(sent.map((s) => s.url)).toEqual([target]);
    expect(headerOf('Authorization')).toBe('Bearer tok');
  });

  it.each([`${API_BASE}x`, 'https://elsewhere.example/api/v1/servers', 'HTTP://127.0.0.1:9/steal'])(
    'refuses %s without sending anything',
    async (url) => {
      await expect(authenticatedFetch(url)).rejects.toThrow(
        'authenticatedFetch: refusing to send credentials to non-API URL'
      );
      expect(sent).toEqual([]);
    }
  );

  it.each([
    ['a held token on an ordinary path signs out', '/auth/me', 'tok', 'Session expired', 1],
    ['no held token: the 401 is an answer', '/auth/me', null, 'Invalid or expired token', 0],
    ['a wrong password does not sign out', '/auth/login?x=1', 'tok', 'Invalid or expired token', 0],
    ['a wrong current password does not sign out', '/auth/change-password', 'tok', 'Invalid or expired token', 0]
  ])('401: %s', async (_name, path, held, message, expectedSignOuts) => {
    token = held;
    answer = () => new Response('{"error":"Invalid or expired token"}', { status: 401 });
    await expect(request(path, { method: 'POST', body: '{}' })).rejects.toThrow(message);
    expect(signOuts).toBe(expectedSignOuts);
  });

  it('sets a JSON type on a JSON body and none on a form or without a body', async () => {
    await authenticatedFetch('/a', { method: 'POST', body: '{}' });
    await authenticatedFetch('/b', { method: 'POST', body: new FormData() });
    await authenticatedFetch('/c');
    await authenticatedFetch('/d', { method: 'POST', body: 'x', headers: { 'Content-Type': 'text/plain' } });
    expect(sent.map((s) => new Headers(s.init.headers).get('Content-Type'))).toEqual([
      'application/json',
      null,
      null,
      'text/plain'
    ]);
  });
});

describe('request', () => {
  it.each([
    ['a plain-text body, as the rate limit answers', () => new Response('Too many requests. Please try again later.', { status: 429 }), 'Too many requests. Please try again later.'],
    ['an HTML page of a proxy', () => new Response('<html><body>Bad gateway</body></html>', { status: 502, headers: { 'content-type': 'text/html' } }), 'Request failed'],
    ['an empty body', () => new Response('', { status: 500 }), 'Request failed'],
    ['an overlong text', () => new Response('x'.repeat(301), { status: 500 }), 'Request failed'],
    ['an empty error text', () => new Response('{"error":""}', { status: 400 }), 'Request failed'],
    ['no error key', () => new Response('{"message":"x"}', { status: 500 }), 'Request failed'],
    ['the server text', () => new Response('{"error":"Missing permission"}', { status: 403 }), 'Missing permission']
  ])('an error answer with %s', async (_name, make, message) => {
    const response = make();
    answer = () => response;
    await expect(request('/x')).rejects.toMatchObject({ message, status: response.status });
  });

  it.each([
    ['204', () => new Response(null, { status: 204 })],
    ['200 with an empty body', () => new Response('', { status: 200 })]
  ])('%s returns nothing', async (_name, make) => {
    answer = make;
    await expect(request('/x')).resolves.toBeUndefined();
  });

  it('passes network errors on unchanged', async () => {
    const failure = new TypeError('Failed to fetch');
    vi.stubGlobal('fetch', async () => {
      throw failure;
    });
    await expect(request('/x')).rejects.toBe(failure);
  });
});

describe('apiClient', () => {
  it.each([
    ['query parts in order, q last and only when given', () => apiClient.giphy.search('', 0, 24, 'r1'), 'GET', '/giphy/search?offset=0&limit=24&random_id=r1'],
    ['a search text', () => apiClient.giphy.search('cat hat', 24, 24, 'r'), 'GET', '/giphy/search?offset=24&limit=24&random_id=r&q=cat+hat'],
    ['history without paging', () => apiClient.messages.list('c1'), 'GET', '/channels/c1/messages'],
    ['history before a sequence', () => apiClient.messages.list('c1', 40, 50), 'GET', '/channels/c1/messages?before=40&limit=50'],
    ['an encoded emoji', () => apiClient.reactions.toggle('c', 'm', '👍'), 'PUT', '/channels/c/messages/m/reactions/%F0%9F%91%8D'],
    ['an encoded invite code', () => apiClient.servers.invitePreview('a/b'), 'GET', '/invites/a%2Fb/preview'],
    ['reports of one kind', () => apiClient.reports.list('bug'), 'GET', '/reports?kind=bug'],
    ['leaving a server', () => apiClient.servers.leave('s1'), 'DELETE', '/servers/s1/members/me']
  ])('%s', async (_name, call, method, path) => {
    await call();
    expect(sent[0]?.url).toBe(API_BASE + path);
    expect(sent[0]?.init.method ?? 'GET').toBe(method);
  });

  it('sends the attachment form fields in order, leaving out what is unknown', () => {
    const file = new File(['bytes'], 'photo.png', { type: 'image/png' });
    const withAll = attachmentForm(file, {
      content: 'c',
      nonce: 'n',
      replyToId: 'm0',
      mimeType: 'image/png',
      width: 640,
      height: 480,
      encrypted: true
    });
    expect([...withAll.keys()]).toEqual(['file', 'content', 'nonce', 'reply_to_id', 'mime_type', 'width', 'height', 'encrypted']);
    expect((withAll.get('file') as File).name).toBe('photo.png');
    expect(withAll.get('encrypted')).toBe('1');
    const plain = attachmentForm(file, { content: '', nonce: '', mimeType: 'image/png', encrypted: false });
    expect([...plain.keys()]).toEqual(['file', 'content', 'nonce', 'mime_type', 'encrypted']);
    expect(plain.get('encrypted')).toBe('0');
  });

  it('uploads without a client-set content type and raises the server\'s text, or "Upload failed" without one', async () => {
    answer = () => new Response('', { status: 413 });
    await expect(
      apiClient.attachments.upload('c1', new Blob(['x']), { content: '', nonce: '', mimeType: 'text/plain', encrypted: false })
    ).rejects.toMatchObject({ message: 'Upload failed', status: 413 });
    expect(headerOf('Content-Type')).toBeNull();
    expect(sent[0]?.init.body).toBeInstanceOf(FormData);
  });
});

/** An XMLHttpRequest stand-in that sends in two halves and answers as told. */
class FakeXhr {
  static last: FakeXhr | null = null;
  static answer = { status: 201, text: '{"id":"m1"}', retryAfter: null as string | null };
  readonly upload: { onprogress: ((event: { loaded: number; total: number; lengthComputable: boolean }) => void) | null } = { onprogress: null };
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  status = 0;
  responseText = '';
  target = '';
  headers = new Map<string, string>();
  private aborted = false;

  constructor() {
    FakeXhr.last = this;
  }
  open(_method: string, target: string) {
    this.target = target;
  }
  setRequestHeader(name: string, value: string) {
    this.headers.set(name.toLowerCase(), value);
  }
  getResponseHeader(name: string) {
    return name === 'retry-after' ? FakeXhr.answer.retryAfter : 'application/json';
  }
  abort() {
    this.aborted = true;
    this.onabort?.();
  }
  send() {
    queueMicrotask(() => {
      this.upload.onprogress?.({ loaded: 500, total: 1000, lengthComputable: true });
      queueMicrotask(() => {
        if (this.aborted) return;
        this.upload.onprogress?.({ loaded: 1000, total: 1000, lengthComputable: true });
        this.status = FakeXhr.answer.status;
        this.responseText = FakeXhr.answer.text;
        this.onload?.();
      });
    });
  }
}

describe('an upload with progress', () => {
  beforeEach(() => vi.stubGlobal('XMLHttpRequest', FakeXhr));
  const meta = { content: '', nonce: '', mimeType: 'text/plain', encrypted: false };

  it('reports the bytes sent, with the session token, and returns the stored message', async () => {
    FakeXhr.answer = { status: 201, text: '{"id":"m1"}', retryAfter: null };
    const seen: number[] = [];
    const stored = await apiClient.attachments.upload('c1', new Blob(['x']), meta, { onProgress: (p) => seen.push(p.sent) });
    expect(stored).toEqual({ id: 'm1' });
    expect(seen).toEqual([500, 1000]);
    expect(FakeXhr.last?.target).toBe(`${API_BASE}/channels/c1/upload`);
    expect(FakeXhr.last?.headers.get('authorization')).toBe('Bearer tok');
    expect(FakeXhr.last?.headers.has('content-type')).toBe(false);
  });

  it.each([
    ['a refusal carries the server\'s text and retry-after', { status: 429, text: '{"error":"Upload budget used up"}', retryAfter: '60' }, { message: 'Upload budget used up', status: 429, retryAfter: 60 }],
    ['a refused token signs out', { status: 401, text: '{"error":"Invalid token"}', retryAfter: null }, { message: 'Session expired' }]
  ])('%s', async (_name, reply, failure) => {
    FakeXhr.answer = reply;
    await expect(apiClient.attachments.upload('c1', new Blob(['x']), meta, { onProgress: () => {} })).rejects.toMatchObject(failure);
    expect(signOuts).toBe(reply.status === 401 ? 1 : 0);
  });

  it('cancelling aborts the request and rejects with an AbortError', async () => {
    const cancel = new AbortController();
    const sending = apiClient.attachments.upload('c1', new Blob(['x']), meta, {
      onProgress: () => cancel.abort(),
      signal: cancel.signal
    });
    await expect(sending).rejects.toMatchObject({ name: 'AbortError' });
  });
});
