// Turns an image dragged out of a web browser (download descriptor, HTML, URI list, plain text)
// into one best image address, a file name and up to six fallback addresses.

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'avif', 'bmp', 'svg'] as const;

/** Host names of the image services whose addresses the rules below recognise. */
export const KNOWN_IMAGE_HOSTS = {
  /** Baidu's image search pages (result links point at these). */
  baiduImageSearch: ['image.baidu.com'],
  /** Baidu's image CDN: "img" plus optional digits under this domain. */
  baiduDomain: 'baidu.com',
  /** Bing's thumbnail hosts; their subdomains count too. */
  bingThumbnail: ['mm.bing.net', 'th.bing.com'],
  /** Huaban's image CDN domain; its subdomains count too. */
  huabanCdn: 'huabanimg.com',
  /** The tag Huaban's short CDN host names carry. */
  huabanCdnTag: 'hbimg',
  /** Huaban's site, whose pin pages hold one image each. */
  huabanSite: 'huaban.com',
} as const;

export const ATTRIBUTE_PRIORITIES: Readonly<Record<string, number>> = {
  'data-objurl': 120,
  objurl: 120,
  'data-imgurl': 115,
  imgurl: 115,
  'data-image-url': 115,
  imageurl: 115,
  'data-original': 110,
  'data-original-src': 110,
  'data-hover-url': 105,
  'hover-url': 105,
  'data-middle-url': 105,
  'middle-url': 105,
  'data-lazy-src': 90,
  'data-src': 85,
  'data-srcset': 80,
  srcset: 80,
  src: 75,
  'data-thumburl': 65,
  thumburl: 65,
  'data-thumbnail': 65,
  thumbnail: 65,
  href: 10,
};

export const SCRIPT_KEY_PRIORITIES: Readonly<Record<string, number>> = {
  objurl: 120,
  imgurl: 115,
  imageurl: 115,
  original: 110,
  originalurl: 110,
  hoverurl: 105,
  middleurl: 105,
  replaceurl: 100,
  src: 75,
  thumburl: 65,
  thumbnail: 65,
};

export const IMAGE_ADDRESS_PARAMS = [
  'objurl', 'imgurl', 'imageurl', 'mediaurl', 'thumbnail', 'thumburl', 'picurl', 'hoverurl', 'middleurl',
  'originalurl', 'replaceurl', 'src',
] as const;

export const TYPE_HINT_KEYS = ['format', 'fmt', 'f', 'type', 'mime', 'mimetype', 'content-type', 'filetype', 'ext'] as const;

const CSS_PRIORITY = 70;
const RAW_PRIORITY = 0;
const HTML_BONUS = 100;
const MIN_SCORE = 55;
const MAX_FALLBACKS = 6;

export interface ImageCandidate {
  value: string;
  priority: number;
  order: number;
  name?: string;
}

export interface WebImageDrop {
  url: string;
  name: string;
  fallbackUrls: string[];
}

/** The parts of a drop's data object the parser reads. */
export interface DropData {
  types?: ReadonlyArray<string> | DOMStringList;
  files?: ArrayLike<File> | null;
  getData(type: string): string;
}

function readFlavour(data: DropData, type: string): string {
  try {
    return data.getData(type) ?? '';
  } catch {
    return '';
  }
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// ---- decoding ----

const NAMED_ENTITIES: Readonly<Record<string, string>> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

export function decodeHtmlEntities(text: string): string {
  if (!text.includes('&')) return text;
  if (typeof document !== 'undefined') {
    const area = document.createElement('textarea');
    area.innerHTML = text;
    return area.value;
  }
  return text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, ref: string) => {
    if (ref[0] === '#') {
      const code = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
      return Number.isFinite(code) ? String.fromCodePoint(code) : whole;
    }
    return NAMED_ENTITIES[ref.toLowerCase()] ?? whole;
  });
}

const SCRIPT_ESCAPES: ReadonlyArray<[RegExp, string]> = [
  [/\\u003a/gi, ':'],
  [/\\u002f/gi, '/'],
  [/\\u0026/gi, '&'],
  [/\\u003d/gi, '='],
  [/\\u003f/gi, '?'],
  [/\\u0025/gi, '%'],
  [/\\u0023/gi, '#'],
  [/\\\//g, '/'],
  [/\\(["'])/g, '$1'],
];

export function unescapeScriptUrl(text: string): string {
  let current = text;
  for (let pass = 0; pass < 3; pass++) {
    let next = current;
    for (const [pattern, replacement] of SCRIPT_ESCAPES) next = next.replace(pattern, replacement);
    if (next === current) break;
    current = next;
  }
  return current;
}

export function decodeUriRepeatedly(text: string): string {
  let current = text.trim();
  for (let pass = 0; pass < 3; pass++) {
    let next: string;
    try {
      next = decodeURIComponent(current);
    } catch {
      break;
    }
    if (next === current) break;
    current = next;
  }
  return current;
}

const TRACKING = /&(?:os|pd|pi|pn|rn|simid|tn|width|word|z)=[\s\S]*$/;

function cutTracking(text: string): string {
  return text.replace(TRACKING, '');
}

const PERCENT_ENCODED_ADDRESS = /^https?%/i;

// ---- address tests ----

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

function hostIs(host: string, domain: string): boolean {
  return host === domain || host.endsWith(`.${domain}`);
}

function isBaiduImageCdn(url: URL): boolean {
  const domain = escapeRegExp(KNOWN_IMAGE_HOSTS.baiduDomain);
  return new RegExp(`^img\\d*\\.${domain}$`).test(url.hostname.toLowerCase()) && url.pathname.startsWith('/it/');
}

function isBaiduSearchPage(url: URL): boolean {
  const host = url.hostname.toLowerCase();
  return (
    (KNOWN_IMAGE_HOSTS.baiduImageSearch as readonly string[]).some((h) => hostIs(host, h)) &&
    /^\/search\/(?:index|detail)(?:\/|$)/.test(url.pathname.toLowerCase())
  );
}

export function hasImageExtension(text: string): boolean {
  const withoutFragment = String(text ?? '').split('#')[0]!;
  return /\.(?:png|jpe?g|gif|webp|avif|bmp|svg)(?=$|[/?#!&:])/i.test(withoutFragment);
}

function namesImageType(value: string): boolean {
  const lower = value.toLowerCase();
  if (lower.includes('image/') || lower.includes('image%2f')) return true;
  return (lower.match(/[a-z0-9]+/g) ?? []).some((run) => (IMAGE_EXTENSIONS as readonly string[]).includes(run));
}

export function hasImageTypeHint(url: URL): boolean {
  for (const [key, value] of url.searchParams) {
    if ((TYPE_HINT_KEYS as readonly string[]).includes(key.toLowerCase()) && namesImageType(value)) return true;
  }
  const pieces = `${url.pathname}${url.search}`.split(/[?&;]/);
  for (const piece of pieces) {
    const eq = piece.indexOf('=');
    if (eq <= 0) continue;
    const key = piece.slice(0, eq).split('/').pop()!.toLowerCase();
    if ((TYPE_HINT_KEYS as readonly string[]).includes(key) && namesImageType(piece.slice(eq + 1))) return true;
  }
  return false;
}

export function looksLikeImageUrl(text: string): boolean {
  const trimmed = String(text ?? '').trim();
  if (!/^https?:\/\//i.test(trimmed)) return false;
  const url = parseUrl(trimmed);
  if (!url) return false;
  if (hasImageExtension(trimmed)) return true;
  const host = url.hostname.toLowerCase();
  const path = url.pathname.toLowerCase();
  const query = url.search.toLowerCase();
  if (KNOWN_IMAGE_HOSTS.bingThumbnail.some((h) => hostIs(host, h)) && (path.includes('/th/id/') || query.includes('pid=imgdetmain'))) {
    return true;
  }
  if (isBaiduImageCdn(url)) return true;
  if (hostIs(host, KNOWN_IMAGE_HOSTS.huabanCdn) || host.includes(KNOWN_IMAGE_HOSTS.huabanCdnTag)) return true;
  if (hostIs(host, KNOWN_IMAGE_HOSTS.huabanSite) && /^\/pins\/\d+\/?$/.test(path)) return true;
  if (['imgurl=', 'mediaurl=', 'imageurl=', 'thumbnail='].some((k) => query.includes(k))) return true;
  if (hasImageTypeHint(url)) return true;
  return ['/image/', '/images/', '/img/', '/thumb/', '/thumbnail/'].some((p) => path.includes(p));
}

export function isHttpUrl(text: string): boolean {
  return /^https?:\/\/\S+$/i.test(String(text ?? '').trim());
}

export function fileExtension(text: string): string {
  const cut = String(text ?? '').split('?')[0]!.split('#')[0]!;
  const last = cut.split(/[/\\]/).pop() ?? '';
  const dot = last.lastIndexOf('.');
  return dot < 0 ? '' : last.slice(dot + 1).toLowerCase();
}

// ---- normalising and cleaning ----

function stripQuotes(text: string): string {
  let t = text;
  if (/^["']/.test(t)) t = t.slice(1);
  if (/["']$/.test(t)) t = t.slice(0, -1);
  return t;
}

export function normalizeImageUrl(text: string): string {
  const line = String(text ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .find((l) => l !== '' && !l.startsWith('#'));
  if (line === undefined) return '';
  let address = stripQuotes(decodeHtmlEntities(line)).trim();
  if (PERCENT_ENCODED_ADDRESS.test(address)) address = cutTracking(decodeUriRepeatedly(address));
  const url = parseUrl(address);
  if (url) {
    for (const [key, value] of url.searchParams) {
      if (!(IMAGE_ADDRESS_PARAMS as readonly string[]).includes(key.toLowerCase())) continue;
      const inner = stripQuotes(decodeUriRepeatedly(value)).trim();
      if (/^https?:\/\//i.test(inner) && (looksLikeImageUrl(inner) || hasImageExtension(inner))) return inner;
    }
  }
  return address;
}

export function cleanImageCandidate(text: string): string {
  let value = unescapeScriptUrl(decodeHtmlEntities(String(text ?? ''))).trim();
  value = value.replace(/^[\s"'([{]+/, '').replace(/[\\\s"')\]},;]+$/, '');
  if (PERCENT_ENCODED_ADDRESS.test(value)) value = cutTracking(decodeUriRepeatedly(value));
  if (value.startsWith('//')) value = `https:${value}`;
  if (/^data:image\//i.test(value)) return value;
  if (/^https?:\/\//i.test(value)) return normalizeImageUrl(value);
  return '';
}

export function scoreImageCandidate(address: string, priority: number): number {
  if (!address) return -Infinity;
  const url = /^https?:\/\//i.test(address) ? parseUrl(address) : null;
  if (url && isBaiduSearchPage(url)) return -10000;
  if (/^data:image\//i.test(address)) {
    return address.length < 160 || address.includes('R0lGODlhAQABA') ? priority - 200 : priority + 90;
  }
  let score = priority;
  if (hasImageExtension(address)) score += 100;
  if (looksLikeImageUrl(address)) score += 80;
  if (url && isBaiduImageCdn(url)) score += 200;
  if (/^https:\/\//i.test(address)) score += 5;
  if (/(?:blank|transparent|placeholder|loading)(?:[._/-]|$)/i.test(address)) score -= 80;
  return score;
}

export function rankImageCandidates(candidates: readonly ImageCandidate[]): string[] {
  const kept = new Map<string, { score: number; order: number }>();
  for (const candidate of candidates) {
    const address = cleanImageCandidate(candidate.value);
    if (!address) continue;
    const score = scoreImageCandidate(address, candidate.priority);
    const previous = kept.get(address);
    if (!previous || score > previous.score) kept.set(address, { score, order: candidate.order });
  }
  return [...kept.entries()]
    .filter(([, v]) => v.score >= MIN_SCORE)
    .sort((a, b) => b[1].score - a[1].score || a[1].order - b[1].order)
    .map(([address]) => address);
}

// ---- HTML ----

export function splitSrcset(text: string): string[] {
  return String(text ?? '')
    .split(/,(?=\s*(?:https?:|data:|\/\/))/i)
    .map((piece) => piece.trim().replace(/\s+\d+(?:\.\d+)?[wx]$/i, '').trim())
    .filter((piece) => piece !== '');
}

const ATTRIBUTE_NAMES = Object.keys(ATTRIBUTE_PRIORITIES).sort((a, b) => b.length - a.length);
const RAW_ATTRIBUTE = new RegExp(
  `(?:^|[\\s<])(${ATTRIBUTE_NAMES.map(escapeRegExp).join('|')})(?![\\w-])\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s>]+))`,
  'gi',
);
const SCRIPT_KEYS = Object.keys(SCRIPT_KEY_PRIORITIES).sort((a, b) => b.length - a.length);
const SCRIPT_KEY = new RegExp(
  `["']?(${SCRIPT_KEYS.map(escapeRegExp).join('|')})["']?\\s*[:=]\\s*(?:"([^"]*)"|'([^']*)')`,
  'gi',
);
const CSS_URL = /url\(\s*(?:"([^"]*)"|'([^']*)'|([^)]*))\s*\)/gi;
const RAW_URL = /(?:https?:\/\/|data:image\/|https?(?:%3a%2f%2f|%25))[^\s"'<>]+/gi;

export function collectHtmlImageCandidates(html: string): ImageCandidate[] {
  if (!html) return [];
  const text = unescapeScriptUrl(decodeHtmlEntities(html));
  const out: ImageCandidate[] = [];
  const add = (value: string | undefined, priority: number) => {
    if (value === undefined || value.trim() === '') return;
    out.push({ value, priority, order: 0 });
  };
  const addAttribute = (name: string, value: string) => {
    const lower = name.toLowerCase();
    const priority = ATTRIBUTE_PRIORITIES[lower];
    if (priority === undefined) return;
    if (lower.endsWith('srcset')) splitSrcset(value).forEach((entry, i) => add(entry, priority + i));
    else add(value, priority);
  };
  const addCss = (style: string) => {
    for (const m of style.matchAll(CSS_URL)) add(m[1] ?? m[2] ?? m[3], CSS_PRIORITY);
  };

  if (typeof DOMParser !== 'undefined') {
    try {
      const doc = new DOMParser().parseFromString(text, 'text/html');
      for (const element of Array.from(doc.querySelectorAll('*'))) {
        for (const attribute of Array.from(element.attributes)) addAttribute(attribute.name, attribute.value);
        const style = element.getAttribute('style');
        if (style) addCss(style);
      }
    } catch {
      // no document from this text: the scans below still run
    }
  }
  for (const m of text.matchAll(RAW_ATTRIBUTE)) addAttribute(m[1]!, m[2] ?? m[3] ?? m[4] ?? '');
  for (const m of text.matchAll(SCRIPT_KEY)) add(m[2] ?? m[3], SCRIPT_KEY_PRIORITIES[m[1]!.toLowerCase()] ?? 0);
  addCss(text);
  for (const m of text.matchAll(RAW_URL)) add(m[0], RAW_PRIORITY);
  return out;
}

// ---- the drop ----

function typesOf(data: DropData): string[] {
  return data.types ? Array.from(data.types as ArrayLike<string>) : [];
}

export function extractWebImageDrop(data: DropData | null | undefined): WebImageDrop | null {
  if (!data) return null;
  const candidates: ImageCandidate[] = [];
  let order = 0;
  const push = (value: string, priority: number, name?: string) => {
    if (value.trim() === '') return;
    order += 1;
    candidates.push(name ? { value, priority, order, name } : { value, priority, order });
  };
  const download = readFlavour(data, 'DownloadURL');
  if (download) {
    const parts = download.split(':');
    const address = parts.slice(2).join(':');
    if (address) push(address, 85, parts[1] || undefined);
  }
  for (const c of collectHtmlImageCandidates(readFlavour(data, 'text/html'))) push(c.value, c.priority + HTML_BONUS);
  push(readFlavour(data, 'text/uri-list'), 70);
  push(readFlavour(data, 'text/x-moz-url'), 70);
  push(readFlavour(data, 'text/plain'), 60);

  const ranked = rankImageCandidates(candidates);
  const url = ranked[0];
  if (!url) return null;
  let best: ImageCandidate | undefined;
  for (const c of candidates) {
    if (cleanImageCandidate(c.value) !== url) continue;
    if (!best || c.priority > best.priority) best = c;
  }
  return { url, name: best?.name ?? suggestWebImageName(url), fallbackUrls: ranked.slice(1, 1 + MAX_FALLBACKS) };
}

/** Whether the parser would find a web image in this drag, or its types say it comes from a page. */
export function isWebDrag(data: DropData | null | undefined): boolean {
  if (!data) return false;
  const parsed = extractWebImageDrop(data);
  if (parsed && /^(?:https?:|data:image\/)/i.test(normalizeImageUrl(parsed.url))) return true;
  const types = typesOf(data);
  if (types.includes('DownloadURL') || types.includes('text/html') || types.includes('text/x-moz-url')) return true;
  return !types.includes('Files') && (types.includes('text/uri-list') || types.includes('text/plain'));
}

export function firstImageFile(data: DropData | null | undefined): File | null {
  const files = data?.files ? Array.from(data.files) : [];
  return (
    files.find((f) => /^image\//i.test(f.type ?? '') || (IMAGE_EXTENSIONS as readonly string[]).includes(fileExtension(f.name ?? ''))) ?? null
  );
}

export function readFileAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const result = typeof reader.result === 'string' ? reader.result : '';
      if (/^data:image\//i.test(result)) resolve(result);
      else reject(new Error('Dragged file is not an image data URL'));
    };
    reader.onerror = () => reject(reader.error ?? new Error('Unable to read dragged image file'));
    reader.onabort = () => reject(new Error('Reading dragged image file was aborted'));
    reader.readAsDataURL(file);
  });
}

export function suggestWebImageName(address: string, now: number = Date.now()): string {
  const stamp = `网页图片_${now}`;
  if (/^data:/i.test(address)) return `${stamp}.png`;
  const url = parseUrl(address);
  if (!url) return stamp;
  const raw = url.pathname.split('/').filter((s) => s !== '').pop();
  let segment = '网页图片';
  if (raw !== undefined) {
    try {
      segment = decodeURIComponent(raw);
    } catch {
      segment = raw;
    }
  }
  if ((IMAGE_EXTENSIONS as readonly string[]).includes(fileExtension(segment))) return segment;
  if (looksLikeImageUrl(address)) return stamp;
  if (!segment.includes('.')) return `${segment}_${now}`;
  return stamp;
}
