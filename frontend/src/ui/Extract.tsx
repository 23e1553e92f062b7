import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { Stage } from '../model';
import { actions, useApp } from '../state/store';
import { isBusy } from '../state/derived';
import { call } from '../bridge/client';
import { errorText, refreshTranscript, sameCues, startStage } from '../state/ops';
import { log, messageOf } from '../state/log';
import { formatClock } from '../state/clock';
import { AnnouncedSets, fallbackCount, ownLanguageName, reasonKey, warningRange, warningSetID } from '../state/warnings';
import { ErrorDetails, ScreenHeading } from './common';
import { describeError, languageName } from '../state/errors';

const announced = new AnnouncedSets(50);

type ExportFormat = 'srt' | 'vtt' | 'txt';
const exportFormats: ExportFormat[] = ['srt', 'vtt', 'txt'];

// The stored script as the clips say it (never the draft) to a file chosen
// in a save dialog: the transcript this screen lists.
function ExportScript({ disabled }: { disabled: boolean }) {
  const { t } = useTranslation();
  const [format, setFormat] = useState<ExportFormat>('srt');
  const [saving, setSaving] = useState(false);
  const run = async () => {
    setSaving(true);
    try {
      const path = await call('SystemService', 'ExportScript', [format]);
      if (path) actions.pushNotice(t('extract.export.done', { path }), 'info');
    } catch (e) {
      log.warn('ui: script export failed', { format, error: messageOf(e) });
      actions.pushNotice(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="flex items-center gap-2">
      <select
        className="field w-auto"
        aria-label={t('extract.export.format')}
        value={format}
        disabled={disabled || saving}
        onChange={(e) => setFormat(e.target.value as ExportFormat)}
      >
        {exportFormats.map((f) => (
          <option key={f} value={f}>
            {t(`extract.export.${f}`)}
          </option>
        ))}
      </select>
      <button type="button" className="btn" disabled={disabled || saving} onClick={() => void run()}>
        {t('extract.export.button')}
      </button>
    </div>
  );
}

export function StageNotice({ stage }: { stage: Stage }) {
  const { t } = useTranslation();
  const wf = useApp((s) => s.workflow);
  const busy = useApp(isBusy);
  if (wf.stage !== stage || (wf.phase !== 'error' && wf.phase !== 'cancelled')) return null;
  return (
    <div
      role="status"
      className={`mb-4 flex items-center gap-3 rounded-lg border px-4 py-3 text-sm ${
        wf.phase === 'error' ? 'border-rose-400/50 bg-rose-950/60 text-rose-100' : 'border-neutral-600 bg-neutral-800 text-neutral-100'
      }`}
    >
      <div className="min-w-0 flex-1 break-words">
        <p>{wf.error ? describeError(wf.error).text : t('components.stageCancelled')}</p>
        {wf.error && <ErrorDetails details={describeError(wf.error).details} />}
      </div>
      <button type="button" className="btn" disabled={busy} onClick={() => void startStage(stage).catch(() => undefined)}>
        {t('app.retry')}
      </button>
    </div>
  );
}

export function ExtractScreen() {
  const { t } = useTranslation();
  const draft = useApp((s) => s.workflow.draftScript);
  const finalScript = useApp((s) => s.script);
  const busy = useApp(isBusy);
  const targets = useApp((s) => s.translateTargets);
  const locale = useApp((s) => s.locale);
  const finishedExtraction = useApp(
    (s) =>
      (s.job.status === 'done' && s.job.finishedStage === 'extraction') ||
      (s.workflow.phase === 'presenting' && s.workflow.stage === 'extraction'),
  );
  const clips = useApp((s) => s.clips);
  const read = useApp((s) => s.transcript);
  // The stored script is listed as the clips say it (their cue edits), as
  // the export writes it; the stored script itself until that is read. It
  // is read again only when what it is made of changes: every snapshot
  // decodes new objects, and a clip's render status says nothing of its cues.
  const transcriptInput = useMemo(
    () =>
      finalScript
        ? JSON.stringify([finalScript.language, finalScript.segments, clips.map((c) => [c.startMs, c.endMs, c.segments])])
        : '',
    [finalScript, clips],
  );
  useEffect(() => {
    if (transcriptInput) void refreshTranscript();
  }, [transcriptInput]);
  const transcript = useMemo(
    () => (finalScript && read && sameCues(read.script, finalScript) ? read.value : finalScript),
    [finalScript, read],
  );
  const script = draft ?? transcript;
  const segments = script?.segments ?? [];
  const warnings = !draft && finalScript ? finalScript.warnings : [];
  const kept = !draft && finalScript ? fallbackCount(finalScript) : 0;
  const total = finalScript?.segments.length ?? 0;
  const noneTranslated = kept > 0 && kept === total;
  const counts = { kept, total };

  // While the run waits on the translation question, that dialog says it.
  const held = useApp((s) => !!s.workflow.hold);
  useEffect(() => {
    if (warnings.length === 0 || !finishedExtraction || held) return;
    if (announced.remember(warningSetID(warnings)))
      actions.pushNotice(t(noneTranslated ? 'extract.warnings.completionNoticeNone' : 'extract.warnings.completionNotice', counts), 'info');
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [warningSetID(warnings), finishedExtraction, held]);

  const status = draft ? t('extract.cleaning') : busy && script ? t('extract.previousResult') : script?.cleaned ? t('extract.cleaned') : '';
  // In running text: the language's own name, lower-case where that
  // language writes it so ("norsk", "русский").
  const label = (code: string) => ownLanguageName(code) || targets.find((x) => x.code === code)?.label || code;

  return (
    <div>
      <ScreenHeading ns="extract" />
      <StageNotice stage="extraction" />
      <div className="mb-4 flex flex-wrap items-center gap-3">
        <p className="text-sm text-neutral-300">
          <span className="font-medium text-neutral-100">
            {(script?.language && languageName(script.language, locale)) || t('extract.transcript')}
          </span>
          {' · '}
          {t('extract.segments', { count: segments.length })}
        </p>
        {status && <span className="chip bg-neutral-700 text-neutral-100">{status}</span>}
        <div className="flex-1" />
        <ExportScript disabled={busy || !!draft || !finalScript?.segments?.length} />
        <button type="button" className="btn" disabled={busy} onClick={() => void startStage('extraction').catch(() => undefined)}>
          {t('extract.recalculate')}
        </button>
      </div>
      {warnings.length > 0 && finalScript && (
        <section aria-labelledby="warnings-title" className="mb-4 rounded-lg border border-amber-400/40 bg-amber-950/40 p-4">
          <h2 id="warnings-title" className="font-semibold text-amber-100">
            {noneTranslated
              ? t('extract.warnings.titleNone', { language: label(warnings[0]?.targetLanguage ?? '') })
              : t('extract.warnings.title', counts)}
          </h2>
          <ul className="mt-2 grid gap-3">
            {warnings.map((w, i) => {
              const r = warningRange(w, finalScript);
              return (
                <li key={i} className="text-sm text-amber-50">
                  <p className="font-medium">{t('extract.warnings.range', { ...r })}</p>
                  <p>{t('extract.warnings.body', { language: label(w.targetLanguage), attempts: w.attempts })}</p>
                  <p className="text-amber-200">{t(reasonKey(w.reason), { attempts: w.attempts })}</p>
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {segments.length === 0 ? (
        <div className="card text-center">
          <h2 className="font-semibold text-neutral-100">{t('extract.emptyTitle')}</h2>
          <p className="mt-1 text-neutral-400">{t('extract.emptyBody')}</p>
        </div>
      ) : (
        <ol className="divide-y divide-neutral-800 rounded-xl border border-neutral-800">
          {segments.map((s, i) => (
            <li key={s.id || i} className="grid grid-cols-[200px_1fr] gap-4 px-4 py-2.5">
              <span className="font-mono text-xs leading-6 text-neutral-400">
                {formatClock(s.startMs)} – {formatClock(s.endMs)}
              </span>
              <span className="text-neutral-100">{s.text}</span>
            </li>
          ))}
        </ol>
      )}
      <p className="mt-4 text-xs text-neutral-400">{t('extract.footerNote')}</p>
    </div>
  );
}
