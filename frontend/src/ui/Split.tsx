import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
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
  // The label and the field are items of the enclosing grid (which puts the
  // labels in one row and the fields in the next), so fields line up
  // however many lines a label takes.
  return (
    <div className="contents">
      <label htmlFor={id} className="field-label self-end">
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

// The list is windowed: cards away from the visible part of the screen are
// drawn as their header in a box of the card's height, so that a keystroke
// in a long project lays out, paints and hit-tests a few cards, not hundreds,
// and no per-card observer runs on every frame. A card with a draft, and the
// card that last held the focus, are always drawn in full.
// Drawn in full on the first render, before the window has been read.
const eagerCards = 6;
// The cards sit in groups, each its own paint layer: a keystroke's layout
// and paint walk the groups and the cards of one group, not every card.
const groupSize = 20;
// How far beyond each edge of the visible part cards are drawn in full.
const nearMargin = 1500;
// The height of each card as last drawn in full (with its cue count then),
// so that its placeholder takes the same space and the list does not move.
const cardHeights = new Map<number, { cues: number; height: number }>();
// For a card never drawn: near enough that the list barely jumps.
const estimatedHeight = (cues: number) => 180 + cues * 110;
const placeholderHeight = (index: number, cues: number) => {
  const held = cardHeights.get(index);
  return held && held.cues === cues ? held.height : estimatedHeight(cues);
};

const keepHeight = (el: HTMLElement, height: number) => {
  if (height > 0) cardHeights.set(Number(el.dataset.index), { cues: Number(el.dataset.cues), height });
};
// One observer for the cards drawn in full (a handful): a card that grows
// while drawn, e.g. a longer text, keeps its new height for its placeholder.
let heightWatch: ResizeObserver | null = null;
const watchHeights = () => {
  if (!heightWatch && typeof ResizeObserver !== 'undefined') {
    heightWatch = new ResizeObserver((entries) => {
      for (const e of entries) keepHeight(e.target as HTMLElement, e.borderBoxSize?.[0]?.blockSize ?? (e.target as HTMLElement).offsetHeight);
    });
  }
  return heightWatch;
};

interface CardRange { first: number; last: number }

// The cards (in list order) that lie within `margin` pixels of the part of
// `root`, their scrolling ancestor, in view. Their boxes follow each other
// down the page, so two binary searches read a few dozen boxes, not all.
function nearRange(cards: ArrayLike<Element>, root: HTMLElement, margin: number): CardRange {
  const n = cards.length;
  const lo = root.getBoundingClientRect().top - margin;
  const hi = lo + root.clientHeight + 2 * margin;
  const box = (i: number) => cards[i].getBoundingClientRect();
  let a = 0;
  let b = n;
  while (a < b) {
    const m = (a + b) >> 1;
    if (box(m).bottom >= lo) b = m;
    else a = m + 1;
  }
  const first = a;
  b = n;
  while (a < b) {
    const m = (a + b) >> 1;
    if (box(m).top > hi) b = m;
    else a = m + 1;
  }
  return { first, last: a - 1 };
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
    <li className="grid gap-x-2 gap-y-1 rounded-lg border border-neutral-700/60 p-3 md:grid-flow-col md:grid-cols-[150px_150px_1fr] md:grid-rows-[auto_auto] md:gap-y-0">
      <TimeField id={`clip-${i}-cue-${k}-start`} label={t('split.cueStart', { cue })} value={c.start} disabled={busy}
        onChange={(v) => setCue({ start: v })} onCommit={() => commit(i)} />
      <TimeField id={`clip-${i}-cue-${k}-end`} label={t('split.cueEnd', { cue })} value={c.end} disabled={busy}
        onChange={(v) => setCue({ end: v })} onCommit={() => commit(i)} />
      <div className="contents">
        <label htmlFor={`clip-${i}-cue-${k}-text`} className="field-label self-end">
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

type Relation = 'gap' | 'overlap' | null;

// Memoised with the texts below: a keystroke re-renders the edited card
// but formats none of its labels again.
const CardHeader = memo(function CardHeader({ clip, relation }: { clip: Clip; relation: Relation }) {
  const { t } = useTranslation();
  const i = clip.index;
  return (
    <header className="mb-3 flex flex-wrap items-baseline gap-3">
      <h2 id={`clip-${i}-title`} className="text-base font-semibold text-neutral-50">
        {t('split.clip', { number: i + 1 })}
      </h2>
      <span className="text-sm text-neutral-400">{t('split.duration', { duration: formatDuration(clip.endMs - clip.startMs) })}</span>
      {relation === 'gap' && <span className="chip bg-neutral-700 text-neutral-200">{t('split.gapBefore')}</span>}
      {relation === 'overlap' && <span className="chip bg-amber-900 text-amber-100">{t('split.overlapsPrevious')}</span>}
    </header>
  );
});

// A card away from the view: its header in a box of its last drawn height.
// It reads nothing from the store, so an edit elsewhere does not reach it.
// Cards are positioned, so that each paints as its own layer: a keystroke
// repaints the edited card and the others' paint is reused.
const CardPlaceholder = memo(function CardPlaceholder({ clip, relation }: { clip: Clip; relation: Relation }) {
  const i = clip.index;
  return (
    <article className="card relative overflow-hidden" aria-labelledby={`clip-${i}-title`} data-index={i}
      style={{ height: `${placeholderHeight(i, clip.segments.length)}px` }}>
      <CardHeader clip={clip} relation={relation} />
    </article>
  );
});

// A card drawn in full; it reads its own draft, so an edit re-renders this
// card only.
const ClipCard = memo(function ClipCard({
  clip, relation, busy,
}: { clip: Clip; relation: Relation; busy: boolean }) {
  const { t } = useTranslation();
  const i = clip.index;
  const draft = useApp((s) => s.clipDrafts[i]);
  const ref = useRef<HTMLElement>(null);
  const stored = useMemo(() => clipDraftOf(clip), [clip]);
  // The height is kept at once as well, before the list reads its window
  // again in the same commit: the observer reports only before the paint.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    keepHeight(el, el.offsetHeight);
    const watch = watchHeights();
    watch?.observe(el);
    return () => watch?.unobserve(el);
  }, []);
  const name = t('split.clip', { number: i + 1 });
  const labels = useMemo(
    () => ({
      start: t('split.rangeField', { clip: name, field: t('split.fieldStart') }),
      end: t('split.rangeField', { clip: name, field: t('split.fieldEnd') }),
    }),
    [t, name],
  );
  const view = draft ?? stored;
  const edit = (fn: (d: ClipDraft) => ClipDraft) => editClipDraft(i, fn);
  return (
    <article ref={ref} className="card relative" aria-labelledby={`clip-${i}-title`} data-index={i} data-cues={view.cues.length}>
      <CardHeader clip={clip} relation={relation} />
      <div className="grid max-w-md grid-flow-col grid-cols-2 grid-rows-[auto_auto] gap-x-3">
        <TimeField
          id={`clip-${i}-start`}
          label={labels.start}
          value={view.start}
          disabled={busy}
          onChange={(v) => edit((d) => ({ ...d, start: v }))}
          onCommit={() => commit(i)}
        />
        <TimeField
          id={`clip-${i}-end`}
          label={labels.end}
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
      <ol className="mt-3 grid gap-3">
        {view.cues.map((c, k) => (
          <CueRow key={c.id || k} clipIndex={i} k={k} cue={c} clipName={name} busy={busy} />
        ))}
      </ol>
    </article>
  );
});

// The cards, windowed by the scroll offset of the screen's main element
// (the list scrolls inside it). The window is read again on scroll, on a
// resize of the main element and after each change of the cards; typing
// changes none of these, so a keystroke re-renders only its own card.
function ClipList({ clips, busy }: { clips: Clip[]; busy: boolean }) {
  const listRef = useRef<HTMLDivElement>(null);
  const [range, setRange] = useState<CardRange>({ first: 0, last: eagerCards - 1 });
  const [focused, setFocused] = useState(-1);
  // Which cards hold a draft, as one text: the list re-renders when that
  // set changes, not on each keystroke within a draft.
  const draftKey = useApp((s) => Object.keys(s.clipDrafts).join(','));
  const drafted = useMemo(() => new Set(draftKey.split(',').filter(Boolean).map(Number)), [draftKey]);
  const groups = useMemo(() => Array.from({ length: Math.ceil(clips.length / groupSize) }, (_, g) => g * groupSize), [clips.length]);
  const held = useRef(range);
  const update = useCallback(() => {
    const list = listRef.current;
    const root = list?.closest('main');
    if (!list || !root) return;
    const next = nearRange(list.querySelectorAll(':scope > div > article'), root, nearMargin);
    if (next.first === held.current.first && next.last === held.current.last) return;
    held.current = next;
    setRange(next);
  }, []);
  useLayoutEffect(() => {
    const root = listRef.current?.closest('main');
    if (!root) return undefined;
    root.addEventListener('scroll', update, { passive: true });
    const resize = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(update) : null;
    resize?.observe(root);
    return () => {
      root.removeEventListener('scroll', update);
      resize?.disconnect();
    };
  }, [update]);
  // Cards just drawn in full may differ from their placeholders' height and
  // move the window once more; their heights are kept, so this settles.
  useLayoutEffect(update, [clips, range, drafted, update]);
  return (
    <div
      ref={listRef}
      className="space-y-4"
      onFocus={(e) => {
        const card = (e.target as HTMLElement).closest<HTMLElement>('article[data-index]');
        if (card) setFocused(Number(card.dataset.index));
      }}
    >
      {groups.map((g) => (
        <div key={g} className="relative space-y-4">
          {clips.slice(g, g + groupSize).map((c, j) => {
            const k = g + j;
            const prev = k > 0 ? clips[k - 1] : null;
            const relation = prev ? (c.startMs > prev.endMs ? 'gap' : c.startMs < prev.endMs ? 'overlap' : null) : null;
            const full = (k >= range.first && k <= range.last) || c.index === focused || drafted.has(c.index);
            return full ? (
              <ClipCard key={c.index} clip={c} relation={relation} busy={busy} />
            ) : (
              <CardPlaceholder key={c.index} clip={c} relation={relation} />
            );
          })}
        </div>
      ))}
    </div>
  );
}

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
        <ClipList clips={clips} busy={busy} />
      )}
    </div>
  );
}
