import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { Clip } from '../model';
import { get, useApp } from '../state/store';
import { isBusy } from '../state/derived';
import { clipDraftOf, commitClipDraft, discardClipDraft, editClipDraft, startStage } from '../state/ops';
import { formatDuration } from '../state/clock';
import type { ClipDraft, CueDraft } from '../state/store';
import { ErrorDetails, ScreenHeading } from './common';
import { StageNotice } from './Extract';
import { askConfirm } from './confirm';

const commit = (index: number) => void commitClipDraft(index).catch(() => undefined);

function TimeField({ id, label, value, disabled, onChange, onCommit }: {
  id: string; label: string; value: string; disabled: boolean; onChange: (v: string) => void; onCommit: () => void;
}) {
  return (
    <div>
      <label htmlFor={id} className="field-label">
        {label}
      </label>
      <input
        id={id}
        className="field font-mono tabular-nums"
        value={value}
        disabled={disabled}
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
        onBlur={onCommit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            onCommit();
          }
        }}
      />
    </div>
  );
}

// Cards rendered with their editors at once; the others get theirs when
// they come near the visible part of the list (and keep them), so a long
// project opens quickly. A card with a draft always shows its editors.
const eagerCards = 6;
const nearMargin = '1500px 0px';
// The space an unrendered card's editors take, near enough that the list
// does not jump when they are rendered.
const estimatedHeight = (cues: number) => 96 + cues * 96;

function useNearView(ref: React.RefObject<HTMLElement>, initially: boolean) {
  const [near, setNear] = useState(initially || typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    const el = ref.current;
    if (near || !el) return undefined;
    // The list scrolls inside the screen's main element, which clips the
    // cards: it is the root, so that the margin reaches past its edges.
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setNear(true);
      },
      { root: el.closest('main'), rootMargin: nearMargin },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [near, ref]);
  return near;
}

// One cue's editors; memoised, so that typing in one cue leaves the other
// cues of its card as they are.
const CueRow = memo(function CueRow({
  clipIndex: i, k, cue: c, clipName, busy,
}: { clipIndex: number; k: number; cue: CueDraft; clipName: string; busy: boolean }) {
  const { t } = useTranslation();
  const cue = t('split.cue', { clip: clipName, number: k + 1 });
  const setCue = (patch: Partial<CueDraft>) =>
    editClipDraft(i, (d) => ({ ...d, cues: d.cues.map((x, j) => (j === k ? { ...x, ...patch } : x)) }));
  return (
    <li className="grid gap-2 rounded-lg border border-neutral-700/60 p-3 md:grid-cols-[150px_150px_1fr]">
      <TimeField id={`clip-${i}-cue-${k}-start`} label={t('split.cueStart', { cue })} value={c.start} disabled={busy}
        onChange={(v) => setCue({ start: v })} onCommit={() => commit(i)} />
      <TimeField id={`clip-${i}-cue-${k}-end`} label={t('split.cueEnd', { cue })} value={c.end} disabled={busy}
        onChange={(v) => setCue({ end: v })} onCommit={() => commit(i)} />
      <div>
        <label htmlFor={`clip-${i}-cue-${k}-text`} className="field-label">
          {t('split.cueText', { cue })}
        </label>
        <textarea
          id={`clip-${i}-cue-${k}-text`}
          className="field resize-y"
          rows={2}
          value={c.text}
          disabled={busy}
          onChange={(e) => setCue({ text: e.target.value })}
          onBlur={() => commit(i)}
        />
      </div>
    </li>
  );
});

// One card; it reads its own draft, so an edit re-renders this card only.
const ClipCard = memo(function ClipCard({
  clip, relation, busy, eager,
}: { clip: Clip; relation: 'gap' | 'overlap' | null; busy: boolean; eager: boolean }) {
  const { t } = useTranslation();
  const i = clip.index;
  const draft = useApp((s) => s.clipDrafts[i]);
  const ref = useRef<HTMLElement>(null);
  const near = useNearView(ref, eager || draft !== undefined);
  const stored = useMemo(() => clipDraftOf(clip), [clip]);
  const view = draft ?? stored;
  const name = t('split.clip', { number: i + 1 });
  const edit = (fn: (d: ClipDraft) => ClipDraft) => editClipDraft(i, fn);
  return (
    <article ref={ref} className="card [contain-intrinsic-size:auto_700px] [content-visibility:auto]" aria-labelledby={`clip-${i}-title`}>
      <header className="mb-3 flex flex-wrap items-baseline gap-3">
        <h2 id={`clip-${i}-title`} className="text-base font-semibold text-neutral-50">
          {name}
        </h2>
        <span className="text-sm text-neutral-400">{t('split.duration', { duration: formatDuration(clip.endMs - clip.startMs) })}</span>
        {relation === 'gap' && <span className="chip bg-neutral-700 text-neutral-200">{t('split.gapBefore')}</span>}
        {relation === 'overlap' && <span className="chip bg-amber-900 text-amber-100">{t('split.overlapsPrevious')}</span>}
      </header>
      <div className="grid max-w-md grid-cols-2 gap-3">
        <TimeField
          id={`clip-${i}-start`}
          label={t('split.rangeField', { clip: name, field: t('split.fieldStart') })}
          value={view.start}
          disabled={busy}
          onChange={(v) => edit((d) => ({ ...d, start: v }))}
          onCommit={() => commit(i)}
        />
        <TimeField
          id={`clip-${i}-end`}
          label={t('split.rangeField', { clip: name, field: t('split.fieldEnd') })}
          value={view.end}
          disabled={busy}
          onChange={(v) => edit((d) => ({ ...d, end: v }))}
          onCommit={() => commit(i)}
        />
      </div>
      {draft?.error && (
        <div role="alert" className="mt-3 flex items-center gap-3 rounded-md border border-rose-400/50 bg-rose-950/60 px-3 py-2 text-sm text-rose-100">
          <div className="min-w-0 flex-1">
            <p>{draft.error}</p>
            <ErrorDetails details={draft.errorDetails ?? ''} />
          </div>
          <button type="button" className="btn" onClick={() => discardClipDraft(i)}>
            {t('split.discardEdit')}
          </button>
        </div>
      )}
      {!near ? (
        <div className="mt-3" style={{ minHeight: `${estimatedHeight(view.cues.length)}px` }} />
      ) : (
        <ol className="mt-3 grid gap-3">
          {view.cues.map((c, k) => (
            <CueRow key={c.id || k} clipIndex={i} k={k} cue={c} clipName={name} busy={busy} />
          ))}
        </ol>
      )}
    </article>
  );
});

export function SplitScreen() {
  const { t } = useTranslation();
  const clips = useApp((s) => s.clips);
  const busy = useApp(isBusy);
  const stale = useApp((s) => s.workflow.splitting.stale);

  const recalc = async (opener: HTMLElement) => {
    if (get().clips.length > 0 && !(await askConfirm(t('split.recalculateConfirm'), { destructive: true, returnTo: opener }))) return;
    await startStage('splitting').catch(() => undefined);
  };

  return (
    <div>
      <ScreenHeading ns="split" />
      <StageNotice stage="splitting" />
      {stale && (
        <p role="status" className="mb-4 rounded-lg border border-amber-400/40 bg-amber-950/40 px-4 py-3 text-sm text-amber-100">
          {t('split.stale')}
        </p>
      )}
      <div className="mb-4 flex flex-wrap items-center gap-3 text-sm">
        <span className="font-medium text-neutral-100">{t('split.clips', { count: clips.length })}</span>
        <span className="text-neutral-400">{t('split.sourceTime')}</span>
        <span className="text-neutral-400">{t('split.autosave')}</span>
        <div className="flex-1" />
        <button type="button" className="btn" disabled={busy} onClick={(e) => void recalc(e.currentTarget)}>
          {t('split.recalculateAll')}
        </button>
      </div>
      {clips.length === 0 ? (
        <div className="card text-center">
          <h2 className="font-semibold text-neutral-100">{t('split.emptyTitle')}</h2>
          <p className="mt-1 text-neutral-400">{t('split.emptyBody')}</p>
        </div>
      ) : (
        <div className="space-y-4">
          {clips.map((c, k) => {
            const prev = k > 0 ? clips[k - 1] : null;
            const relation = prev ? (c.startMs > prev.endMs ? 'gap' : c.startMs < prev.endMs ? 'overlap' : null) : null;
            return <ClipCard key={c.index} clip={c} relation={relation} busy={busy} eager={k < eagerCards} />;
          })}
        </div>
      )}
    </div>
  );
}
