// What the user reads for a failure: a catalogue text in the page's
// language, with the core's own words kept as details (and in the log).
// Messages of the core are wrapped ("store: transcribing: Server
// unavailable"): the service texts are recognised at the end, and the
// rules below look at the whole chain.
import { type TKey, t } from '../i18n';
import { clockFormatError, clockRangeError } from './clock';
import { boundedText, messageOf } from './log';

export interface ShownError {
  text: string;
  // The raw message when it differs from the text; empty otherwise.
  details: string;
  // Whether a rule knew the message (else the text is the generic one).
  known: boolean;
}

const serviceTexts: Record<string, TKey> = {
  'Too much traffic': 'errors.server.tooMuchTraffic',
  'Request exceeds service limits': 'errors.server.payloadTooLarge',
  'Invalid request': 'errors.server.invalidRequest',
  'Login required': 'errors.server.unauthorized',
  'Unknown API route': 'errors.server.notFound',
  'Invalid username or password': 'errors.server.invalidCredentials',
  'Could not create session': 'errors.server.createSession',
  'Usage recording unavailable': 'errors.server.usageUnavailable',
  'Temporary storage unavailable': 'errors.server.storageUnavailable',
  'Processing timed out': 'errors.server.timeout',
  'AI provider rejected the server configuration. Contact the server administrator.': 'errors.server.providerRejected',
  'AI provider quota or balance exhausted. Contact the server administrator.': 'errors.server.quotaExceeded',
  'The AI provider did not translate every subtitle segment. Try again.': 'errors.server.translationIncomplete',
  'AI provider unavailable': 'errors.server.providerUnavailable',
  'Invalid provider result': 'errors.server.invalidProviderResult',
  'Server unavailable': 'errors.server.serverUnavailable',
};

// The service text a message is or ends with (after ": "), if any.
export function serviceTextKey(msg: string): TKey | null {
  for (const [text, key] of Object.entries(serviceTexts)) {
    if (msg === text || msg.endsWith(`: ${text}`)) return key;
  }
  return null;
}

type Rule = [RegExp, TKey, ((m: RegExpMatchArray) => Record<string, unknown>)?];

// First match wins: the specific texts before the stage wrappers that may
// carry them, and those before the catch-alls of each part.
const rules: Rule[] = [
  [/^renderer: clip (\d+): .*context canceled$/, 'errors.core.renderClipCancelled', (m) => ({ number: Number(m[1]) + 1 })],
  [/context canceled$/, 'errors.core.cancelled'],
  [/context deadline exceeded$/, 'errors.core.timedOut'],
  [/store: no speech found in the selected video$/, 'errors.core.noSpeech'],
  [/store: subtitle has invalid text or source times$/, 'errors.core.invalidCue'],
  [/store: subtitle must intersect its clip$/, 'errors.core.cueOutsideClip'],
  [/store: (subtitle identity is required|duplicate subtitle identity)$/, 'errors.core.invalidCue'],
  [/store: clip must satisfy 0 ≤ start < end ≤ source duration$/, 'errors.core.clipRange'],
  [/store: clip not found$/, 'errors.core.clipMissing'],
  [/store: select project\.json to open a project$/, 'errors.core.selectProjectFile'],
  [/store: (a job is already running|obsolete pipeline run|obsolete pipeline acknowledgement)$/, 'errors.core.busy'],
  [/store: no job is running$/, 'errors.core.noJob'],
  [/store: complete source, name, target length and output folder first$/, 'errors.core.incompleteProject'],
  [/store: recalculate clips before rendering$/, 'errors.core.recalculateFirst'],
  [/store: results are already current/, 'errors.core.resultsCurrent'],
  [/store: source video not found: /, 'errors.core.sourceMissing'],
  [/store: source duration unavailable/, 'errors.core.sourceUnreadable'],
  [/store: no (project|script|clips) loaded$/, 'errors.core.nothingLoaded'],
  [/Audio exceeds 60-minute service limit$/, 'errors.core.audioTooLong'],
  [/This file has no picture to cut clips from\.$/, 'errors.core.noPicture'],
  [/Audio exceeds service size limit$/, 'errors.core.audioTooLarge'],
  [/Script exceeds service size limit$/, 'errors.core.scriptTooLarge'],
  [/^store: probing video: /, 'errors.core.probe'],
  [/^store: extracting audio: /, 'errors.core.extractAudio'],
  [/^store: transcribing: /, 'errors.core.transcribe'],
  [/^store: cleaning script: /, 'errors.core.cleanScript'],
  [/^store: splitting: /, 'errors.core.split'],
  [/^store: (invalid project manifest|project manifest|decoding |not a regular file|project paths must be absolute)/, 'errors.core.projectUnreadable'],
  [/^store: creating (output dir|project folder)/, 'errors.core.folderCreate'],
  [/^renderer: exporting /, 'errors.core.exportScript'],
  [/^renderer: clip (\d+): /, 'errors.core.renderClip', (m) => ({ number: Number(m[1]) + 1 })],
  [/^(renderer|ffmpeg): /, 'errors.core.render'],
  [/^system: reveal requires a path$/, 'errors.core.noOutputFolder'],
  [/^(exit status \d+|signal: .*)$/, 'errors.core.toolFailed'],
  [/^ffmpegsetup: no download for this platform/, 'errors.core.noDownload'],
  [/^ffmpegsetup: archive checksum mismatch/, 'errors.core.downloadCorrupt'],
  [/^ffmpegsetup: /, 'errors.core.install'],
  [/^update: /, 'errors.core.update'],
];

// Failures the core has named by their kind: a fixed phrase that leads the
// part's own words ("media: the disk is full: ffmpeg render failed …"),
// wherever it sits in the wrap chain. They come before every other rule:
// the kind says what to do, the wrappers only where it happened.
const hintPhrases: [string, TKey][] = [
  ['media: the file is empty', 'errors.hint.emptyFile'],
  ['media: the file has no sound', 'errors.hint.noAudio'],
  ['media: the disk is full', 'errors.hint.diskFull'],
  ['speech: the service did not answer in time', 'errors.hint.serviceTimeout'],
  ["speech: the service's certificate is not trusted", 'errors.hint.badCertificate'],
  ['system: no file manager was found', 'errors.hint.noFileManager'],
];

// The catalogue key of the kind a message names, if any (the outermost).
export function hintKey(msg: string): TKey | null {
  let best: TKey | null = null;
  let bestAt = Infinity;
  for (const [phrase, key] of hintPhrases) {
    const at = msg.startsWith(`${phrase}: `) ? 0 : msg.indexOf(`: ${phrase}: `);
    if (at >= 0 && at < bestAt) {
      best = key;
      bestAt = at;
    }
  }
  return best;
}

// The core's own texts that travel as notices (a session warning), shown
// in the page's words.
const coreNotices: Record<string, TKey> = {
  'Could not save login securely; restart will require sign-in': 'errors.keyringSave',
};
export const noticeText = (message: string): string => (coreNotices[message] ? t(coreNotices[message]) : message);
// Notices that say what the user must do stay until dismissed, as errors do.
export const noticeStays = (message: string, severity: 'error' | 'info'): boolean =>
  severity === 'error' || message in coreNotices;

// The page's own texts that travel as error messages.
const pageTexts: Record<string, TKey> = {
  [clockFormatError]: 'errors.clock.format',
  [clockRangeError]: 'errors.clock.range',
};

export function describeError(failure: unknown): ShownError {
  const raw = messageOf(failure).trim();
  const shown = (text: string, known = true): ShownError => ({ text, details: text === raw ? '' : boundedText(raw), known });
  const hint = hintKey(raw);
  if (hint) return shown(t(hint));
  const service = serviceTextKey(raw);
  if (service) return shown(t(service));
  if (pageTexts[raw]) return shown(t(pageTexts[raw]));
  for (const [re, key, values] of rules) {
    const m = raw.match(re);
    if (m) return shown(t(key, values ? values(m) : {}));
  }
  return shown(t('errors.core.generic'), false);
}

export const errorText = (failure: unknown): string => describeError(failure).text;

// Progress steps the core reports, by their words; the stage names are the
// fallback for a step the page does not know.
const steps: Record<string, TKey> = {
  'probing video': 'components.steps.probing',
  'extracting audio': 'components.steps.extractingAudio',
  transcribing: 'components.steps.transcribing',
  'cleaning script': 'components.steps.cleaning',
  'splitting into clips': 'components.steps.splitting',
  'saving clips': 'components.steps.savingClips',
  'rendering clip': 'components.steps.renderingClip',
  'clip rendered': 'components.steps.clipRendered',
};

export const stepKey = (message: string): TKey | null => steps[message.trim()] ?? null;

export const stageKey = (stage: string): TKey =>
  stage === 'extraction' ? 'components.extracting' : stage === 'splitting' ? 'components.findingCuts' : 'components.rendering';

// Why FFmpeg is not ready, as discovery or the provider said it.
export function toolchainReasonText(reason: string): string {
  const r = reason.trim();
  if (/^ffprobe.*not found/.test(r)) return t('setup.toolchain.ffprobeMissing');
  if (r === '' || /not found/.test(r)) return t('setup.toolchain.notFound');
  return t('setup.toolchain.unusable');
}

// No language to name: none given, or one the service could not tell
// ("unknown", or the tag "und").
export const noLanguage = (code: string): boolean => !code || code === 'unknown' || code === 'und';

// A language code as the user's language names it ("en" → "English").
export function languageName(code: string, locale: string): string {
  if (noLanguage(code)) return '';
  try {
    const names = new Intl.DisplayNames([locale], { type: 'language' });
    const name = names.of(code);
    if (name && name !== code) return name.charAt(0).toLocaleUpperCase(locale) + name.slice(1);
  } catch {
    /* not a language code */
  }
  return code;
}
