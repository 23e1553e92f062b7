// The page's text keys are the English catalogue's: `t()` (this folder's
// and react-i18next's) accepts only a key the catalogue holds (a plural's
// base key stands for its forms), so a mistyped key fails to compile. The
// other catalogues are typed `Catalogue`: a missing or extra key fails too.
import type { ParseKeys } from 'i18next';
import type { Catalogue } from './en';

declare module 'i18next' {
  interface CustomTypeOptions {
    defaultNS: 'translation';
    resources: { translation: Catalogue };
    returnNull: false;
  }
}

// A key of the English catalogue.
export type TKey = ParseKeys<'translation'>;
