// `call`: one HTTP route of the chat server by its name in the call table that tovik-typegen writes
// from the server's own route descriptions (shared/model/routes.hpp, generated into
// $lib/wire/generated.ts). Its path parameters, body and answer are typed by that table, so a route
// whose parameters, method or body change on the server fails the type check at every call.
//
// Usage:
//   const sent = await call('messages.send', { params: { channel_id }, body: { content, nonce, reply_to_id } });
//   const pinned = await call('messages.listPinned', { params: { channel_id } });
//   const me = await call('auth.me');
//   const audio = routePath('soundboard.audio', { sound_id });   // for `authenticatedFetch`
//
// Path parameters are percent-encoded. JSON bodies go out as text; a form body goes out as the
// multipart upload of `upload` (with its progress and abort options).

import { request, upload, type UploadOptions } from './fetch';
import { routes, type RouteName, type Routes } from '$lib/wire/generated';

export type { RouteName };
export type RouteParams<N extends RouteName> = Routes[N]['params'];
export type RouteBody<N extends RouteName> = Routes[N]['body'];
export type RouteAnswer<N extends RouteName> = Routes[N]['answer'];

/** The routes whose answer is JSON (not bytes fetched by address). */
export type JsonRouteName = { [N in RouteName]: Routes[N]['answer'] extends Blob ? never : N }[RouteName];

/** What a call of route `N` takes: its path parameters and its body when it has them, and a query. */
export type CallInput<N extends RouteName> = (RouteParams<N> extends null
  ? { params?: undefined }
  : { params: RouteParams<N> }) &
  (RouteBody<N> extends null ? { body?: undefined } : { body: RouteBody<N> }) & {
    /** A query string with its "?", or "" (see `query` in ./client). */
    query?: string;
    /** Fetch options besides the method and the body (`credentials`, `signal`). */
    init?: Omit<RequestInit, 'method' | 'body'>;
    /** For a form body: the upload's progress and abort. */
    upload?: UploadOptions;
  };

/** The input is optional for a route with neither path parameters nor body. */
type InputArgs<N extends RouteName> = RouteParams<N> extends null
  ? RouteBody<N> extends null
    ? [input?: CallInput<N>]
    : [input: CallInput<N>]
  : [input: CallInput<N>];

/** The path of route `name` with its parameters filled in (percent-encoded), relative to the API base. */
export function routePath<N extends RouteName>(
  name: N,
  ...[params]: RouteParams<N> extends null ? [] : [params: RouteParams<N>]
): string {
  const values = (params ?? {}) as Record<string, string>;
  return routes[name].path.replace(/\{(\w+)\}/g, (_whole, key: string) => {
    const value = values[key];
    if (value === undefined) throw new Error(`${name}: no value for the path parameter "${key}"`);
    return encodeURIComponent(value);
  });
}

/** Calls route `name`: its parsed answer, or an `ApiError` with the server's text. */
export function call<N extends JsonRouteName>(name: N, ...[input]: InputArgs<N>): Promise<RouteAnswer<N>> {
  const { params, body, query = '', init = {}, upload: uploadOptions } = (input ?? {}) as {
    params?: Record<string, string>;
    body?: unknown;
    query?: string;
    init?: RequestInit;
    upload?: UploadOptions;
  };
  const { method } = routes[name];
  const target = (routePath as (name: RouteName, params?: Record<string, string>) => string)(name, params) + query;
  if (body instanceof FormData) return upload<RouteAnswer<N>>(target, body, uploadOptions);
  const sent: RequestInit = { ...init };
  if (method !== 'GET') sent.method = method;
  if (body !== undefined) sent.body = JSON.stringify(body);
  return request<RouteAnswer<N>>(target, sent);
}
