// The page's texts: one catalogue per language, English as the fallback for
// every missing or empty text. Values are inserted as plain text; React
// renders them as text, so markup in a value is shown literally.
import i18next, { type i18n as I18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import en from './en';
import nb from './nb';
import ru from './ru';
import type { TKey } from './types';

export type { TKey } from './types';

export type Locale = 'en' | 'nb' | 'ru';

export const languages: { code: Locale; label: string }[] = [
  { code: 'en', label: 'English' },
  { code: 'ru', label: 'Русский' },
  { code: 'nb', label: 'Norsk' },
];

export const localeKey = 'tavrel.locale';

// Maps a language tag to a supported locale, or null.
export function mapLocale(code: string | null | undefined): Locale | null {
  if (!code) return null;
  const base = code.split('-')[0].trim().toLowerCase();
  if (base === 'no' || base === 'nn' || base === 'nb') return 'nb';
  if (base === 'en' || base === 'ru') return base;
  return null;
}

export function detectLocale(): Locale {
  try {
    const saved = mapLocale(globalThis.localStorage?.getItem(localeKey));
    if (saved) return saved;
  } catch {
    /* storage unavailable */
  }
  const prefs =
    typeof navigator !== 'undefined' ? (navigator.languages?.length ? navigator.languages : [navigator.language]) : [];
  for (const p of prefs) {
    const m = mapLocale(p);
    if (m) return m;
  }
  return 'en';
}

export function createI18n(lng: Locale, resources: Record<string, object> = { en, nb, ru }): I18n {
  const inst = i18next.createInstance();
  void inst.use(initReactI18next).init({
    lng,
    fallbackLng: 'en',
    supportedLngs: ['en', 'nb', 'ru'],
    resources: Object.fromEntries(Object.entries(resources).map(([k, v]) => [k, { translation: v as Record<string, string> }])),
    returnEmptyString: false,
    returnNull: false,
    interpolation: { escapeValue: false },
    initImmediate: false,
    react: { useSuspense: false },
  });
  return inst;
}

export const i18n = createI18n(detectLocale());
export const t = (key: TKey, opts?: Record<string, unknown>): string => i18n.t(key, opts) as string;
