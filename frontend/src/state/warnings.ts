// Translation-fallback warnings of a script: their shown ranges and the
// memory of the warning sets already announced.
import type { Script, ScriptWarning } from '../model';
import type { TKey } from '../i18n';
import { formatDuration } from './clock';
import { noLanguage } from './errors';

export const knownReasons = ['attempts_exhausted', 'language_rejected', 'malformed_candidate', 'verifier_malformed', 'provider_failure'] as const;
const isKnownReason = (r: string): r is (typeof knownReasons)[number] => (knownReasons as readonly string[]).includes(r);

export interface WarningRange { start: number; end: number; from: string; to: string }

// 1-based cue numbers (limited to the script) and the covered times.
export function warningRange(w: ScriptWarning, script: Script): WarningRange {
  const n = script.segments.length;
  const startIdx = Math.min(Math.max(0, w.startIndex), Math.max(0, n - 1));
  const start = startIdx + 1;
  const end = Math.max(start, Math.min(w.endIndex, n));
  const first = script.segments[startIdx];
  const last = script.segments[end - 1];
  return { start, end, from: formatDuration(first?.startMs ?? 0), to: formatDuration(last?.endMs ?? 0) };
}

// How many segments a translation-fallback warning covers (overlaps count
// once; ranges outside the script are clipped).
export function fallbackCount(script: Script): number {
  const n = script.segments.length;
  const covered = new Array<boolean>(n).fill(false);
  for (const w of script.warnings) {
    if (w.code !== 'translation_fallback') continue;
    for (let i = Math.max(0, w.startIndex); i < Math.min(n, w.endIndex); i += 1) covered[i] = true;
  }
  return covered.filter(Boolean).length;
}

// The language's name in that language ("norsk bokmål", "русский",
// "Deutsch", "日本語"); the code when the browser does not know it, and ''
// for a missing or unknown language ("unknown" or "und" from the service).
export function ownLanguageName(code: string): string {
  if (noLanguage(code)) return '';
  try {
    const name = new Intl.DisplayNames([code], { type: 'language' }).of(code);
    if (name) return name;
  } catch {
    /* not a language code */
  }
  return code;
}

export const reasonKey = (reason: string): TKey =>
  `extract.warnings.reason_${isKnownReason(reason) ? reason : 'attempts_exhausted'}`;

export const warningSetID = (ws: ScriptWarning[]) =>
  JSON.stringify(ws.map((w) => [w.targetLanguage, w.startIndex, w.endIndex, w.attempts]));

// Remembers the last `limit` identities; `remember` is true for a new one.
export class AnnouncedSets {
  private readonly ids: string[] = [];
  constructor(private readonly limit = 50) {}
  remember(id: string): boolean {
    if (this.ids.includes(id)) return false;
    this.ids.push(id);
    while (this.ids.length > this.limit) this.ids.shift();
    return true;
  }
  get size() {
    return this.ids.length;
  }
}
