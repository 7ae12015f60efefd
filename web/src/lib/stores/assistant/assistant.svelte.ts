// `aiBotService`: "Tovik AI" answers in the user's conversation with the built-in assistant account.
// The user's text is sent as an ordinary message; the recent history goes with a system prompt to
// the user's own provider (OpenAI-compatible, key from the keychain) or to the attested service
// through the chat server's relay; the answer is sealed with the conversation key and posted as the
// assistant's message, which then arrives over the gateway like any other.
//
// Usage:
//   if (aiBotService.isBotDm(dmId)) await aiBotService.sendToBotDm(dmId, text);
//   aiBotService.thinkingChannelId === dmId   // show "thinking"
//   aiBotService.error                        // shown in the composer until the next send

import { attestedConfig } from '$lib/api/attested';
import { apiClient } from '$lib/api/client';
import type { AttestedConfigResponse } from '$lib/wire/generated';
import { messageOf } from '$lib/api/fetch';
import {
  DEFAULT_MODEL,
  keyMayGoTo,
  BASE_URL_REFUSED,
  readAttestedChoice,
  readAttestedModel,
  readProvider,
  readTuning,
  type KeyValue,
  type Provider,
  type SecretStore,
  type Tuning
} from '$lib/assistant/settings';
import { API_BASE, API_ORIGIN } from '$lib/config';
import { channelKeyFor, encryptText } from '$lib/crypto/encryption';
import { secrets } from '$lib/host/host';
import { storage } from '$lib/storage';
import { authStore } from '$lib/stores/auth/auth.svelte';
import { ASSISTANT_ID, dmStore } from '$lib/stores/dms/dms.svelte';
import { messageStore } from '$lib/stores/messages/messages.svelte';
import { privacyStore } from '$lib/stores/privacy/privacy.svelte';
import type { Message } from '$lib/wire/generated';

export const NO_PROVIDER = 'Add an API key in User Settings → Tovik AI to chat with Tovik AI.';
export const HISTORY_LIMIT = 20;

export interface ChatMessage {
  role: 'system' | 'user' | 'assistant';
  content: string;
}

export function systemPrompt(tuning: Pick<Tuning, 'persona' | 'verbosity' | 'filter'>): string {
  const parts = ['You are Tovik AI, a helpful assistant in a private direct message. Be concise and helpful.'];
  const persona = tuning.persona.trim();
  if (persona) parts.push(`User instructions: ${persona}`);
  if (tuning.verbosity === 'brief') parts.push('Keep replies concise — usually one short sentence.');
  if (tuning.verbosity === 'thorough') parts.push('Be thorough and explain in depth when useful.');
  if (tuning.filter === 'strict') parts.push('Stay restrained and on-task; decline tangents.');
  if (tuning.filter === 'expansive') parts.push('Be expansive and conversational; tangents are welcome.');
  return parts.join('\n\n');
}

/** The system message, then the last 20 non-blank texts of the conversation in order. */
export function buildPrompt(messages: readonly Pick<Message, 'author_id' | 'content'>[], myId: string, tuning: Tuning): ChatMessage[] {
  const history = messages
    .filter((message) => message.content.trim() !== '')
    .slice(-HISTORY_LIMIT)
    .map((message): ChatMessage => ({ role: message.author_id === myId ? 'user' : 'assistant', content: message.content }));
  return [{ role: 'system', content: systemPrompt(tuning) }, ...history];
}

export type Choice = { kind: 'own'; provider: Provider } | { kind: 'attested'; model: string; proxyBaseUrl: string } | null;

/** The own provider when configured; else the attested service when available and chosen or on by default. */
export function chooseProvider(own: Provider | null, config: AttestedConfigResponse | null, chosen: boolean, chosenModel: string): Choice {
  if (own) return { kind: 'own', provider: own };
  if (!config?.available || !(config.defaultOn || chosen)) return null;
  const offered = Array.isArray(config.models) && config.models.length > 0 ? config.models : [config.model];
  const model = chosenModel && offered.includes(chosenModel) ? chosenModel : config.model;
  return { kind: 'attested', model, proxyBaseUrl: config.proxyBaseUrl };
}

/** Where the attested relay is, and whether the session token may go there (only under the API base). */
export function attestedTarget(proxyBaseUrl: string): { url: string; withToken: boolean } {
  const url = new URL(`${proxyBaseUrl.replace(/\/+$/, '')}/chat`, API_ORIGIN).toString();
  return { url, withToken: url.startsWith(`${API_BASE}/`) };
}

type Fetch = (url: string, init: RequestInit) => Promise<Response>;

async function replyText(response: Response, failure: string, empty: string): Promise<string> {
  if (!response.ok) {
    const body = await response.text().catch(() => '');
    throw new Error(`${failure} (${response.status}): ${body.slice(0, 200)}`);
  }
  const answer = (await response.json().catch(() => null)) as { choices?: { message?: { content?: unknown } }[] } | null;
  const content = answer?.choices?.[0]?.message?.content;
  const text = typeof content === 'string' ? content.trim() : '';
  if (!text) throw new Error(empty);
  return text;
}

export async function askOwnProvider(fetcher: Fetch, provider: Provider, messages: ChatMessage[], temperature: number): Promise<string> {
  const base = provider.baseUrl.replace(/\/+$/, '');
  if (!keyMayGoTo(base)) throw new Error(BASE_URL_REFUSED);
  const response = await fetcher(`${base}/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${provider.apiKey}` },
    body: JSON.stringify({ model: provider.model || DEFAULT_MODEL, messages, temperature })
  });
  return replyText(response, 'AI request failed', 'AI returned an empty reply');
}

/**
 * The attested service's client: it must verify the enclave's attestation before the first request
 * and seal every request to it. Builds without such a client refuse here rather than send in the clear.
 */
export interface AttestedClient {
  ready(): Promise<void>;
  fetch: Fetch;
}

export const unverifiedAttestedClient: AttestedClient = {
  ready: () => Promise.reject(new Error('Attested AI cannot be verified on this device')),
  fetch: () => Promise.reject(new Error('Attested AI cannot be verified on this device'))
};

export async function askAttested(client: AttestedClient, token: string | null, proxyBaseUrl: string, model: string, messages: ChatMessage[], temperature: number): Promise<string> {
  await client.ready();
  const target = attestedTarget(proxyBaseUrl);
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (token && target.withToken) headers.Authorization = `Bearer ${token}`;
  const body: Record<string, unknown> = { model, messages, temperature };
  if (model.startsWith('gpt-oss')) body.reasoning_effort = 'low';
  const response = await client.fetch(target.url, { method: 'POST', headers, body: JSON.stringify(body) });
  return replyText(response, 'Attested AI request failed', 'Attested AI returned an empty reply');
}

export interface AssistantDeps {
  enabled: () => boolean;
  otherUserOf: (dmId: string) => string | null;
  me: () => string | null;
  token: () => string | null;
  send: (dmId: string, text: string) => Promise<boolean>;
  held: (dmId: string) => readonly Pick<Message, 'author_id' | 'content'>[];
  keyFor: (dmId: string) => Uint8Array | null;
  postBotMessage: (dmId: string, content: string, nonce: string) => Promise<unknown>;
  storage: KeyValue;
  secrets: SecretStore;
  attestedConfig: () => AttestedConfigResponse | null;
  fetch: Fetch;
  makeAttestedClient: () => AttestedClient;
}

const defaultDeps = (): AssistantDeps => ({
  enabled: () => privacyStore.aiBotEnabled,
  otherUserOf: (dmId) => dmStore.dms.find((dm) => dm.id === dmId)?.other_user.id ?? null,
  me: () => authStore.user?.id ?? null,
  token: () => authStore.token,
  send: (dmId, text) => messageStore.sendMessage(dmId, text),
  held: (dmId) => messageStore.getMessagesForChannel(dmId),
  keyFor: channelKeyFor,
  postBotMessage: apiClient.dms.postBotMessage,
  storage,
  secrets,
  attestedConfig,
  fetch: (url, init) => fetch(url, init),
  makeAttestedClient: () => unverifiedAttestedClient
});

export class AiBotService {
  thinkingChannelId = $state<string | null>(null);
  error = $state<string | null>(null);

  private attested: AttestedClient | null = null;

  constructor(private readonly deps: AssistantDeps = defaultDeps()) {}

  isBotDm(dmId: string | null): boolean {
    return dmId !== null && this.deps.otherUserOf(dmId) === ASSISTANT_ID;
  }

  clearError(): void {
    this.error = null;
  }

  /** Sends the user's text, then asks for the answer; `onSent` is told once the text was stored. */
  async sendToBotDm(dmId: string, text: string, onSent?: () => void): Promise<void> {
    const { deps } = this;
    if (!deps.enabled()) return;
    this.error = null;
    if (!(await deps.send(dmId, text))) return;
    onSent?.();

    const own = await readProvider(deps.storage, deps.secrets);
    const choice = chooseProvider(own, deps.attestedConfig(), readAttestedChoice(deps.storage), readAttestedModel(deps.storage));
    if (!choice) {
      this.error = NO_PROVIDER;
      return;
    }
    const tuning = readTuning(deps.storage);
    const prompt = buildPrompt(deps.held(dmId), deps.me() ?? '', tuning);

    this.thinkingChannelId = dmId;
    try {
      let reply: string;
      try {
        reply =
          choice.kind === 'own'
            ? await askOwnProvider(deps.fetch, choice.provider, prompt, tuning.creativity)
            : await askAttested(this.attestedClient(), deps.token(), choice.proxyBaseUrl, choice.model, prompt, tuning.creativity);
      } catch (error) {
        this.error = messageOf(error, 'AI request failed');
        return;
      }
      const key = deps.keyFor(dmId);
      if (!key) {
        this.error = 'Missing DM encryption key';
        return;
      }
      const sealed = encryptText(reply, key);
      try {
        await deps.postBotMessage(dmId, sealed.content, sealed.nonce);
      } catch (error) {
        this.error = messageOf(error, 'Failed to post bot reply');
      }
    } finally {
      this.thinkingChannelId = null;
    }
  }

  private attestedClient(): AttestedClient {
    return (this.attested ??= this.deps.makeAttestedClient());
  }
}

export const aiBotService = new AiBotService();
