// The assistant's settings on this device: persona, verbosity, creativity and filter in local
// storage, the own provider's address and model under "tovik:ai" with its key in the keychain entry
// "ai_api_key" (never in local storage), and the attested-mode choice and model.
//
// Usage:
//   const tuning = readTuning(storage);           // { persona, verbosity, creativity, filter }
//   writeCreativity(storage, 0.5);
//   const provider = await readProvider(storage, secrets);   // null unless a key exists

import { ATTESTED_CHOICE_KEY } from '$lib/api/attested';

export const PERSONA_KEY = 'tovik:ai:persona';
export const VERBOSITY_KEY = 'tovik:ai:verbosity';
export const CREATIVITY_KEY = 'tovik:ai:creativity';
export const FILTER_KEY = 'tovik:ai:filter';
export const PROVIDER_KEY = 'tovik:ai';
export const ATTESTED_MODEL_KEY = 'tovik:ai:attested-model';
export const API_KEY_SECRET = 'ai_api_key';

export const DEFAULT_BASE_URL = 'https://api.openai.com/v1';
export const DEFAULT_MODEL = 'gpt-4o-mini';
export const DEFAULT_CREATIVITY = 0.7;

export type Verbosity = 'brief' | 'balanced' | 'thorough';
export type Filter = 'strict' | 'balanced' | 'expansive';

export interface KeyValue {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export interface SecretStore {
  get(name: 'ai_api_key'): Promise<string | null>;
  set(name: 'ai_api_key', value: string): Promise<void>;
  delete(name: 'ai_api_key'): Promise<void>;
}

export interface Tuning {
  persona: string;
  verbosity: Verbosity;
  creativity: number;
  filter: Filter;
}

export function readTuning(store: KeyValue): Tuning {
  const verbosity = store.get(VERBOSITY_KEY);
  const filter = store.get(FILTER_KEY);
  const creativity = Number.parseFloat(store.get(CREATIVITY_KEY) ?? '');
  return {
    persona: store.get(PERSONA_KEY) ?? '',
    verbosity: verbosity === 'brief' || verbosity === 'thorough' ? verbosity : 'balanced',
    creativity: Number.isFinite(creativity) ? Math.min(1, Math.max(0, creativity)) : DEFAULT_CREATIVITY,
    filter: filter === 'strict' || filter === 'expansive' ? filter : 'balanced'
  };
}

/** Blank instructions are removed rather than stored. */
export function writePersona(store: KeyValue, text: string): void {
  if (text.trim()) store.set(PERSONA_KEY, text);
  else store.remove(PERSONA_KEY);
}

export function writeVerbosity(store: KeyValue, value: Verbosity): void {
  if (value === 'balanced') store.remove(VERBOSITY_KEY);
  else store.set(VERBOSITY_KEY, value);
}

export function writeFilter(store: KeyValue, value: Filter): void {
  if (value === 'balanced') store.remove(FILTER_KEY);
  else store.set(FILTER_KEY, value);
}

/** The default 0.7 is stored by removing the key. */
export function writeCreativity(store: KeyValue, value: number): void {
  const clamped = Math.round(Math.min(1, Math.max(0, value)) * 100) / 100;
  if (clamped === DEFAULT_CREATIVITY) store.remove(CREATIVITY_KEY);
  else store.set(CREATIVITY_KEY, String(clamped));
}

export function readAttestedChoice(store: KeyValue): boolean {
  return store.get(ATTESTED_CHOICE_KEY) === '1';
}

export function readAttestedModel(store: KeyValue): string {
  return store.get(ATTESTED_MODEL_KEY) ?? '';
}

export function writeAttestedModel(store: KeyValue, model: string): void {
  if (model) store.set(ATTESTED_MODEL_KEY, model);
  else store.remove(ATTESTED_MODEL_KEY);
}

/** The stored base URL and model (blank when the defaults apply). */
export function readProviderFields(store: KeyValue): { baseUrl: string; model: string } {
  try {
    const parsed = JSON.parse(store.get(PROVIDER_KEY) ?? '{}') as Record<string, unknown>;
    return {
      baseUrl: typeof parsed.baseUrl === 'string' ? parsed.baseUrl : '',
      model: typeof parsed.model === 'string' ? parsed.model : ''
    };
  } catch {
    return { baseUrl: '', model: '' };
  }
}

export interface Provider {
  apiKey: string;
  baseUrl: string;
  model: string;
}

/** The own provider, or null when no key is stored; blank fields take the defaults. */
export async function readProvider(store: KeyValue, secrets: SecretStore): Promise<Provider | null> {
  let apiKey: string | null = null;
  try {
    apiKey = await secrets.get(API_KEY_SECRET);
  } catch {
    apiKey = null;
  }
  if (!apiKey) return null;
  const { baseUrl, model } = readProviderFields(store);
  return { apiKey, baseUrl: baseUrl.trim() || DEFAULT_BASE_URL, model: model.trim() || DEFAULT_MODEL };
}

/**
 * Whether the provider's key may be sent to this address: https anywhere, plain http only to this
 * machine (a local model server). Anything else would put the key on the network in the clear.
 */
export function keyMayGoTo(baseUrl: string): boolean {
  let url: URL;
  try {
    url = new URL(baseUrl);
  } catch {
    return false;
  }
  if (url.protocol === 'https:') return true;
  if (url.protocol !== 'http:') return false;
  const host = url.hostname.replace(/^\[|\]$/g, '');
  return host === 'localhost' || host === '::1' || /^127(\.\d{1,3}){3}$/.test(host);
}

export const BASE_URL_REFUSED = 'The base URL must start with https:// (plain http only for this machine).';

/** Stores the trimmed key in the keychain and the address and model beside it; refuses unsafe addresses. */
export async function saveProvider(store: KeyValue, secrets: SecretStore, fields: { apiKey: string; baseUrl: string; model: string }): Promise<void> {
  const apiKey = fields.apiKey.trim();
  if (!apiKey) return;
  const baseUrl = fields.baseUrl.trim();
  if (baseUrl && !keyMayGoTo(baseUrl)) throw new Error(BASE_URL_REFUSED);
  await secrets.set(API_KEY_SECRET, apiKey);
  store.set(PROVIDER_KEY, JSON.stringify({ baseUrl, model: fields.model.trim() }));
}

export async function clearProvider(store: KeyValue, secrets: SecretStore): Promise<void> {
  store.remove(PROVIDER_KEY);
  await secrets.delete(API_KEY_SECRET).catch(() => {});
}
