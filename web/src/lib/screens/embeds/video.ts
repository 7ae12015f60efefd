// Recognising video links of the four sites that get a video embed, with the embed address,
// thumbnail and shape of each. Ids are checked against each site's own pattern, so an embed address
// never carries anything but that id.
//
// Usage:
//   const video = videoOf(url);   // null: not a recognised video (a link preview instead)
//   if (video?.playable) ... video.embedUrl, video.thumbnailUrl, video.aspect

export type VideoProvider = 'youtube' | 'tiktok' | 'instagram' | 'facebook';

export interface VideoDescriptor {
  provider: VideoProvider;
  id: string;
  embedUrl: string | null;
  thumbnailUrl: string | null;
  /** Width over height. */
  aspect: number;
  vertical: boolean;
  playable: boolean;
}

export const PROVIDER_NAMES: Record<VideoProvider, string> = {
  youtube: 'YouTube',
  tiktok: 'TikTok',
  instagram: 'Instagram',
  facebook: 'Facebook'
};

const YOUTUBE_ID = /^[A-Za-z0-9_-]{11}$/;
const TIKTOK_ID = /^\d{6,25}$/;
const INSTAGRAM_ID = /^[A-Za-z0-9_-]{1,32}$/;
const FACEBOOK_SHORT_ID = /^[A-Za-z0-9_-]{1,40}$/;
const FACEBOOK_ID = /^\d{5,25}$/;

/** The host in lower case without a leading "www.". */
function bareHost(url: URL): string {
  return url.hostname.toLowerCase().replace(/^www\./, '');
}

const onSite = (host: string, domain: string) => host === domain || host.endsWith(`.${domain}`);

function youtube(id: string, vertical: boolean): VideoDescriptor | null {
  if (!YOUTUBE_ID.test(id)) return null;
  return {
    provider: 'youtube',
    id,
    embedUrl: `https://www.youtube-nocookie.com/embed/${id}`,
    thumbnailUrl: `https://i.ytimg.com/vi/${id}/maxresdefault.jpg`,
    aspect: vertical ? 9 / 16 : 16 / 9,
    vertical,
    playable: true
  };
}

/** YouTube's smaller thumbnail, tried once when the large one fails or is a placeholder. */
export function youtubeFallbackThumbnail(id: string): string {
  return `https://i.ytimg.com/vi/${id}/hqdefault.jpg`;
}

function notInline(provider: VideoProvider, id: string, vertical: boolean): VideoDescriptor {
  return { provider, id, embedUrl: null, thumbnailUrl: null, aspect: vertical ? 9 / 16 : 16 / 9, vertical, playable: false };
}

export function videoOf(address: string): VideoDescriptor | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  const host = bareHost(url);
  const segments = url.pathname.split('/').filter(Boolean);

  if (onSite(host, 'youtu.be')) return youtube(segments[0] ?? '', false);
  if (onSite(host, 'youtube.com')) {
    if (segments[0] === 'shorts') return youtube(segments[1] ?? '', true);
    if (segments[0] === 'embed') return youtube(segments[1] ?? '', false);
    const v = url.searchParams.get('v');
    return v ? youtube(v, false) : null;
  }
  if (onSite(host, 'tiktok.com')) {
    if (host.startsWith('vm.') || host.startsWith('vt.')) return null;
    const at = segments.indexOf('video');
    const id = at >= 0 ? (segments[at + 1] ?? '') : '';
    if (!TIKTOK_ID.test(id)) return null;
    return { provider: 'tiktok', id, embedUrl: `https://www.tiktok.com/embed/v2/${id}`, thumbnailUrl: null, aspect: 9 / 16, vertical: true, playable: true };
  }
  if (onSite(host, 'instagram.com')) {
    const at = segments.findIndex((segment) => ['p', 'reel', 'reels', 'tv'].includes(segment));
    const id = at >= 0 ? (segments[at + 1] ?? '') : '';
    return INSTAGRAM_ID.test(id) ? notInline('instagram', id, true) : null;
  }
  if (onSite(host, 'fb.watch')) {
    const id = segments[0] ?? '';
    return FACEBOOK_SHORT_ID.test(id) ? notInline('facebook', id, false) : null;
  }
  if (onSite(host, 'facebook.com')) {
    let id: string | null = null;
    if (segments[0] === 'watch') id = url.searchParams.get('v');
    else if (segments[0] === 'reel') id = segments[1] ?? null;
    else {
      const at = segments.indexOf('videos');
      if (at >= 0) id = [...segments.slice(at + 1)].reverse().find((segment) => /^\d+$/.test(segment)) ?? null;
    }
    return id && FACEBOOK_ID.test(id) ? notInline('facebook', id, false) : null;
  }
  return null;
}

/** The embed address of a playable video with autoplay added. */
export function autoplayUrl(embedUrl: string): string {
  const url = new URL(embedUrl);
  url.searchParams.set('autoplay', '1');
  return url.toString();
}
