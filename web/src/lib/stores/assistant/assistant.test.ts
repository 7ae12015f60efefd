import { describe, expect, it, vi } from 'vitest';
import { API_BASE } from '$lib/config';
import { displayText } from '$lib/crypto/encryption';
import { keyMayGoTo, readTuning, writeCreativity } from '$lib/assistant/settings';
import { AiBotService, attestedTarget, buildPrompt, chooseProvider, NO_PROVIDER, systemPrompt, type AssistantDeps } from './assistant.svelte';

function memory(entries: Record<string, string> = {}) {
  const map = new Map(Object.entries(entries));
  return { map, get: (k: string) => map.get(k) ?? null, set: (k: string, v: string) => void map.set(k, v), remove: (k: string) => void map.delete(k) };
}

const config = { available: true, defaultOn: false, model: 'llama', models: ['llama', 'gpt-oss-120b'], proxyBaseUrl: '/api/v1/ai/attested' };

describe('assistant settings', () => {
  it.each([
    [0.7, undefined],
    [0.5, '0.5'],
    [3, '1']
  ])('creativity %s is stored as %j', (value, stored) => {
    const store = memory();
    writeCreativity(store, value);
    expect(store.map.get('tovik:ai:creativity')).toBe(stored);
  });

  it('reads unknown and missing values as their defaults', () => {
    expect(readTuning(memory({ 'tovik:ai:verbosity': 'loud', 'tovik:ai:creativity': 'warm' }))).toEqual({
      persona: '',
      verbosity: 'balanced',
      creativity: 0.7,
      filter: 'balanced'
    });
  });

  it.each([
    ['https://api.example.com/v1', true],
    ['http://127.0.0.1:11434/v1', true],
    ['http://localhost:8080', true],
    ['http://[::1]:8080', true],
    ['http://api.example.com/v1', false],
    ['http://127.0.0.1.evil.test/v1', false],
    ['ftp://127.0.0.1', false],
    ['not a url', false]
  ])('the key may go to %s: %s', (url, allowed) => expect(keyMayGoTo(url)).toBe(allowed));
});

describe('the prompt and the provider', () => {
  it('joins the paragraphs that apply', () => {
    expect(systemPrompt({ persona: '  Be terse. ', verbosity: 'brief', filter: 'expansive' })).toBe(
      [
        'You are Tovik AI, a helpful assistant in a private direct message. Be concise and helpful.',
        'User instructions: Be terse.',
        'Keep replies concise — usually one short sentence.',
        'Be expansive and conversational; tangents are welcome.'
      ].join('\n\n')
    );
  });

  it('sends only the last 20 non-blank texts after the system message', () => {
    const messages = Array.from({ length: 30 }, (_, i) => ({ author_id: i % 2 ? 'system-tovik' : 'me', content: i === 29 ? '  ' : `m${i}` }));
    const prompt = buildPrompt(messages, 'me', readTuning(memory()));
    expect(prompt).toHaveLength(21);
    expect(prompt[0]!.role).toBe('system');
    expect(prompt[1]).toEqual({ role: 'assistant', content: 'm9' });
    expect(prompt[20]).toEqual({ role: 'user', content: 'm28' });
  });

  it.each([
    ['own key wins', { apiKey: 'k', baseUrl: 'https://x', model: 'm' }, config, false, '', 'own'],
    ['attested off by default and not chosen', null, config, false, '', null],
    ['attested chosen, a listed model', null, config, true, 'gpt-oss-120b', 'gpt-oss-120b'],
    ['attested on by default, an unlisted model falls back', null, { ...config, defaultOn: true }, false, 'other', 'llama'],
    ['attested unavailable', null, { ...config, available: false, defaultOn: true }, true, '', null]
  ])('%s', (_name, own, cfg, chosen, model, expected) => {
    const choice = chooseProvider(own, cfg, chosen, model);
    expect(choice === null ? null : choice.kind === 'own' ? 'own' : choice.model).toBe(expected);
  });

  it('carries the session token only to an address under the API base', () => {
    expect(attestedTarget('/api/v1/ai/attested')).toEqual({ url: `${API_BASE}/ai/attested/chat`, withToken: true });
    expect(attestedTarget('https://elsewhere.example/v1').withToken).toBe(false);
  });
});

function setup(over: Partial<AssistantDeps> = {}) {
  const key = new Uint8Array(32).fill(7);
  const held = [
    { author_id: 'me', content: 'hello' },
    { author_id: 'system-tovik', content: 'hi!' },
    { author_id: 'me', content: 'what is a tovik?' }
  ];
  const deps: AssistantDeps = {
    enabled: () => true,
    otherUserOf: (id) => (id === 'bot-dm' ? 'system-tovik' : 'someone'),
    me: () => 'me',
    token: () => 'session-token',
    send: vi.fn(async () => true),
    held: () => held,
    keyFor: () => key,
    postBotMessage: vi.fn(async () => ({})),
    storage: memory({ 'tovik:ai': JSON.stringify({ baseUrl: 'http://127.0.0.1:9/v1/', model: '' }) }),
    secrets: { get: async () => 'sk-test', set: async () => {}, delete: async () => {} },
    attestedConfig: () => null,
    fetch: vi.fn(async () => new Response(JSON.stringify({ choices: [{ message: { content: '  A stack of stones.  ' } }] }), { status: 200 })),
    makeAttestedClient: () => ({ ready: async () => {}, fetch: vi.fn() }),
    ...over
  };
  return { service: new AiBotService(deps), deps, key };
}

describe('answering in the assistant conversation', () => {
  it('asks the own provider and posts the sealed answer', async () => {
    const { service, deps, key } = setup();
    expect(service.isBotDm('bot-dm')).toBe(true);
    expect(service.isBotDm('other')).toBe(false);
    await service.sendToBotDm('bot-dm', 'what is a tovik?');
    const [url, init] = (deps.fetch as ReturnType<typeof vi.fn>).mock.calls[0]!;
    expect(url).toBe('http://127.0.0.1:9/v1/chat/completions');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer sk-test' });
    expect(JSON.parse(init.body)).toMatchObject({ model: 'gpt-4o-mini', temperature: 0.7 });
    const [dmId, content, nonce] = (deps.postBotMessage as ReturnType<typeof vi.fn>).mock.calls[0]!;
    expect(dmId).toBe('bot-dm');
    expect(displayText(content, nonce, key)).toBe('A stack of stones.');
    expect([service.thinkingChannelId, service.error]).toEqual([null, null]);
  });

  it.each([
    ['no provider at all', { secrets: { get: async () => null, set: async () => {}, delete: async () => {} } }, NO_PROVIDER],
    ['a failed answer', { fetch: async () => new Response('x'.repeat(300), { status: 500 }) }, `AI request failed (500): ${'x'.repeat(200)}`],
    ['an empty answer', { fetch: async () => new Response('{"choices":[{"message":{"content":" "}}]}') }, 'AI returned an empty reply'],
    ['no conversation key', { keyFor: () => null }, 'Missing DM encryption key'],
    ['the post refused', { postBotMessage: async () => Promise.reject(new Error('Not allowed')) }, 'Not allowed'],
    ['a key bound for plain http elsewhere', { storage: memory({ 'tovik:ai': '{"baseUrl":"http://ai.example/v1"}' }) }, 'The base URL must start with https:// (plain http only for this machine).']
  ])('%s ends in its error, the own message stays sent', async (_name, over, error) => {
    const { service, deps } = setup(over as Partial<AssistantDeps>);
    await service.sendToBotDm('bot-dm', 'hi');
    expect(deps.send).toHaveBeenCalledWith('bot-dm', 'hi');
    expect(service.error).toBe(error);
    expect(service.thinkingChannelId).toBeNull();
  });

  it('does nothing while switched off, and stops when the own message fails', async () => {
    const off = setup({ enabled: () => false });
    await off.service.sendToBotDm('bot-dm', 'hi');
    expect(off.deps.send).not.toHaveBeenCalled();
    const failing = setup({ send: vi.fn(async () => false) });
    await failing.service.sendToBotDm('bot-dm', 'hi');
    expect(failing.deps.fetch).not.toHaveBeenCalled();
  });

  it('asks the attested service with the low reasoning effort for gpt-oss models', async () => {
    const attestedFetch = vi.fn(async () => new Response('{"choices":[{"message":{"content":"ok"}}]}'));
    const { service } = setup({
      secrets: { get: async () => null, set: async () => {}, delete: async () => {} },
      storage: memory({ 'tovik:ai:attested': '1', 'tovik:ai:attested-model': 'gpt-oss-120b' }),
      attestedConfig: () => config,
      makeAttestedClient: () => ({ ready: async () => {}, fetch: attestedFetch })
    });
    await service.sendToBotDm('bot-dm', 'hi');
    const [url, init] = attestedFetch.mock.calls[0]! as unknown as [string, RequestInit];
    expect(url).toBe(`${API_BASE}/ai/attested/chat`);
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer session-token');
    expect(JSON.parse(init.body as string)).toMatchObject({ model: 'gpt-oss-120b', reasoning_effort: 'low' });
  });
});
