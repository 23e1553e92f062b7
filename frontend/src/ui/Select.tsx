import { type ReactNode, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { call, isCancelled } from '../bridge/client';
import { type BannerConfig, type ProjectData, type SubtitleStyle, decodeMediaInfo, decodePreview } from '../model';
import { actions, get, useApp } from '../state/store';
import { allResultsCurrent, hasResults, isBusy } from '../state/derived';
import { describeError, editProject, flushEdits, runStoreAction } from '../state/ops';
import {
  aspectRatio, compositionWidth, defaultOutputDir, draggedPct, fileName, fontFamilies, projectProblems, shownProject,
  withSource,
} from '../state/project';
import { formatDuration } from '../state/clock';
import { log, messageOf } from '../state/log';
import { t as tr } from '../i18n';
import { ScreenHeading, Spinner, usePicker } from './common';
import { ChoiceList, NumberField } from './fields';
import { askConfirm } from './confirm';

const previewQuietMs = 180;

function Fieldset({ legend, children }: { legend: string; children: ReactNode }) {
  return (
    <fieldset className="card grid gap-3">
      <legend className="px-1 text-sm font-semibold text-neutral-100">{legend}</legend>
      {children}
    </fieldset>
  );
}

const update = (fn: (p: ProjectData) => ProjectData, immediate = false) =>
  editProject(fn(shownProject(get())), immediate).catch(() => undefined);

// `opener` is the button that asked, for focus after the confirmation.
export async function changeSource(path: string, opener: HTMLElement | null = null): Promise<void> {
  const s = get();
  const cur = shownProject(s);
  if (path === cur.videoPath) return;
  if (hasResults(s) && !(await askConfirm(tr('select.sourceChangeConfirm'), { destructive: true, returnTo: opener }))) return;
  await editProject(withSource(shownProject(get()), path), true).catch(() => undefined);
}

// Probes the shown video whenever its path changes; late answers are dropped.
function useProbe(videoPath: string) {
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    setFailed(false);
    if (!videoPath) {
      actions.patch((s) => ({ selection: { ...s.selection, mediaInfo: null, probing: false } }));
      return undefined;
    }
    let live = true;
    actions.patch((s) => ({ selection: { ...s.selection, probing: true } }));
    call('FFMPEGService', 'Probe', [videoPath]).then(
      (v) => {
        if (!live) return;
        actions.patch((s) => ({ selection: { ...s.selection, mediaInfo: decodeMediaInfo(v), probing: false } }));
      },
      (e) => {
        if (!live) return;
        setFailed(true);
        actions.patch((s) => ({ selection: { ...s.selection, mediaInfo: null, probing: false } }));
        const shown = describeError(e);
        actions.pushNotice(tr('errors.probe', { error: shown.text }), 'error', shown.details);
      },
    );
    return () => {
      live = false;
    };
  }, [videoPath]);
  return failed;
}

function SourceBox({ project, failed }: { project: ProjectData; failed: boolean }) {
  const { t } = useTranslation();
  const sel = useApp((s) => s.selection);
  const { open, pick } = usePicker();
  let detail: string;
  if (!project.videoPath) detail = t('select.source.empty');
  else if (sel.probing) detail = t('select.source.probing');
  else if (sel.mediaInfo) {
    const m = sel.mediaInfo;
    const size = m.width > 0 && m.height > 0 ? ` · ${m.width}×${m.height}` : '';
    detail = `${formatDuration(m.durationMs)}${size}${m.hasAudio ? '' : ` · ${t('select.source.noAudio')}`}`;
  } else if (failed) detail = t('select.source.unreadable');
  else detail = '';
  return (
    <Fieldset legend={t('select.source.legend')}>
      <div className="min-w-0">
        {project.videoPath && (
          <p className="truncate font-medium text-neutral-100" title={project.videoPath}>
            {fileName(project.videoPath)}
          </p>
        )}
        <p className="text-sm text-neutral-400" aria-live="polite">
          {detail}
        </p>
      </div>
      <div className="flex flex-wrap gap-2">
        <button
          type="button"
          className="btn"
          disabled={open !== null}
          onClick={async (e) => {
            const opener = e.currentTarget;
            const p = await pick('video', 'OpenVideoFile');
            if (p) await changeSource(p, opener);
          }}
        >
          {open === 'video' ? t('components.opening') : project.videoPath ? t('select.source.change') : t('select.source.choose')}
        </button>
        {project.videoPath && (
          <button type="button" className="btn btn-quiet" onClick={(e) => void changeSource('', e.currentTarget)}>
            {t('select.source.clear')}
          </button>
        )}
      </div>
    </Fieldset>
  );
}

function SettingsColumn({ project, failed }: { project: ProjectData; failed: boolean }) {
  const { t } = useTranslation();
  const targets = useApp((s) => s.translateTargets);
  const { open, pick } = usePicker();
  const b = project.banner;
  const st = project.subtitle;
  const defaultDir = defaultOutputDir(project.videoPath, project.name);
  return (
    <div className="grid gap-4">
      <SourceBox project={project} failed={failed} />
      <Fieldset legend={t('select.params.legend')}>
        <div>
          <label htmlFor="project-name" className="field-label">
            {t('select.params.name')}
          </label>
          <input
            id="project-name"
            className="field"
            placeholder={t('select.params.namePlaceholder')}
            value={project.name}
            onChange={(e) => void update((p) => ({ ...p, name: e.target.value }))}
          />
        </div>
        <NumberField
          id="project-target"
          label={t('select.params.targetTime')}
          value={project.targetTimeSec}
          min={1}
          max={86400}
          onChange={(v) => void update((p) => ({ ...p, targetTimeSec: v }))}
        />
        <div>
          <label id="project-translate-label" htmlFor="project-translate" className="field-label">
            {t('select.params.translateTo')}
          </label>
          <ChoiceList
            id="project-translate"
            labelledBy="project-translate-label"
            describedBy="project-translate-hint"
            value={project.translateTo}
            choices={[
              { value: '', label: t('select.params.noTranslation') },
              ...targets.map((tt) => ({ value: tt.code, label: tt.label, lang: tt.code })),
            ]}
            onChange={(v) => void update((p) => ({ ...p, translateTo: v }))}
          />
          <p id="project-translate-hint" className="mt-1 text-xs text-neutral-400">
            {t('select.params.translateToHint')}
          </p>
        </div>
      </Fieldset>
      <Fieldset legend={t('select.banner.legend')}>
        {b.imagePath ? (
          <>
            <p className="truncate text-sm text-neutral-200" title={b.imagePath}>
              {fileName(b.imagePath)}
            </p>
            <div className="grid grid-cols-3 gap-2">
              <NumberField id="banner-width" label={t('select.banner.width')} value={b.widthPct} min={1} max={100}
                onChange={(v) => void update((p) => ({ ...p, banner: { ...p.banner, widthPct: v } }))} />
              <NumberField id="banner-x" label={t('select.banner.x')} value={b.xPct} min={0} max={100} step={0.1} decimals={1}
                onChange={(v) => void update((p) => ({ ...p, banner: { ...p.banner, xPct: v } }))} />
              <NumberField id="banner-y" label={t('select.banner.y')} value={b.yPct} min={0} max={100} step={0.1} decimals={1}
                onChange={(v) => void update((p) => ({ ...p, banner: { ...p.banner, yPct: v } }))} />
            </div>
          </>
        ) : (
          <p className="text-sm text-neutral-400">{t('select.banner.empty')}</p>
        )}
        <div className="flex flex-wrap gap-2">
          <button
            type="button"
            className="btn"
            disabled={open !== null}
            onClick={async () => {
              const p = await pick('image', 'OpenImageFile');
              if (p) void update((pr) => ({ ...pr, banner: { ...pr.banner, imagePath: p } }));
            }}
          >
            {open === 'image' ? t('components.opening') : b.imagePath ? t('select.banner.change') : t('select.banner.choose')}
          </button>
          {b.imagePath && (
            <button type="button" className="btn btn-quiet"
              onClick={() => void update((p) => ({ ...p, banner: { ...p.banner, imagePath: '' } }))}>
              {t('select.banner.clear')}
            </button>
          )}
        </div>
      </Fieldset>
      <Fieldset legend={t('components.subtitleStyle')}>
        <div className="grid grid-cols-2 gap-2">
          <div>
            <label htmlFor="subtitle-font" className="field-label">
              {t('components.fontFamily')}
            </label>
            <select id="subtitle-font" className="field" value={st.fontFamily}
              onChange={(e) => void update((p) => ({ ...p, subtitle: { ...p.subtitle, fontFamily: e.target.value } }))}>
              {(fontFamilies.includes(st.fontFamily) ? fontFamilies : [st.fontFamily, ...fontFamilies]).map((f) => (
                <option key={f} value={f}>
                  {f}
                </option>
              ))}
            </select>
          </div>
          <NumberField id="subtitle-size" label={t('components.fontSize')} value={st.fontSizePx} min={8} max={200}
            onChange={(v) => void update((p) => ({ ...p, subtitle: { ...p.subtitle, fontSizePx: v } }))} />
          <NumberField id="subtitle-x" label={t('components.xPct')} value={st.xPct} min={0} max={100} step={0.1} decimals={1}
            onChange={(v) => void update((p) => ({ ...p, subtitle: { ...p.subtitle, xPct: v } }))} />
          <NumberField id="subtitle-y" label={t('components.yPct')} value={st.yPct} min={0} max={100} step={0.1} decimals={1}
            onChange={(v) => void update((p) => ({ ...p, subtitle: { ...p.subtitle, yPct: v } }))} />
          <div className="flex items-center gap-2">
            <input id="subtitle-color" type="color" value={st.colorHex || '#ffffff'}
              onChange={(e) => void update((p) => ({ ...p, subtitle: { ...p.subtitle, colorHex: e.target.value } }))} />
            <label htmlFor="subtitle-color" className="text-sm text-neutral-300">
              {t('components.textColor')}
            </label>
          </div>
          <div className="flex items-center gap-2">
            <input id="subtitle-outline" type="color" value={st.outlineHex || '#000000'}
              onChange={(e) => void update((p) => ({ ...p, subtitle: { ...p.subtitle, outlineHex: e.target.value } }))} />
            <label htmlFor="subtitle-outline" className="text-sm text-neutral-300">
              {t('components.outlineColor')}
            </label>
          </div>
        </div>
        <p className="text-xs text-neutral-400">{t('components.subtitleDragHint')}</p>
      </Fieldset>
      <Fieldset legend={t('select.output.legend')}>
        <p className="break-all text-sm text-neutral-200">
          {project.outputDir || (defaultDir ? t('select.output.default', { dir: defaultDir }) : t('select.output.empty'))}
        </p>
        <div>
          <button
            type="button"
            className="btn"
            disabled={open !== null}
            onClick={async () => {
              const p = await pick('folder', 'SelectFolder');
              if (p) void update((pr) => ({ ...pr, outputDir: p }));
            }}
          >
            {open === 'folder' ? t('components.opening') : t('select.output.choose')}
          </button>
        </div>
      </Fieldset>
    </div>
  );
}

// A transparent target over the preview that the user drags (or moves with
// the arrow keys) to place the banner or the subtitles. While it moves,
// `onDrag` gets each placement it passes through (for a live preview) and
// `onDragEnd` the end of the move, before `onPlace` commits a release.
// While `disabled` (a run starting or working) it neither drags nor moves,
// like the fields of the settings column.
function PlacementTarget({
  label, x, y, canvas, onPlace, onDrag, onDragEnd, children, style, disabled,
}: {
  label: string; x: number; y: number; canvas: React.RefObject<HTMLDivElement>;
  onPlace: (x: number, y: number) => void; onDrag?: (x: number, y: number) => void; onDragEnd?: () => void;
  children: ReactNode; style?: React.CSSProperties; disabled: boolean;
}) {
  const [offset, setOffset] = useState<{ dx: number; dy: number } | null>(null);
  const start = useRef<{ px: number; py: number } | null>(null);
  const cx = x === 0 && y === 0 ? 50 : x;
  const cy = x === 0 && y === 0 ? 50 : y;
  useEffect(() => {
    if (!disabled) return;
    start.current = null;
    setOffset(null);
  }, [disabled]);
  // The placement a pointer movement gives; null on a canvas of zero size.
  const dragged = (dx: number, dy: number): [number, number] | null => {
    const r = canvas.current?.getBoundingClientRect();
    const w = r?.width ?? 0;
    const h = r?.height ?? 0;
    if (!(w > 0) || !(h > 0)) return null;
    return [draggedPct(x, dx, w), draggedPct(y, dy, h)];
  };
  const finish = (dx: number, dy: number) => {
    const at = dragged(dx, dy);
    onDragEnd?.();
    if (!at) onPlace(x, y);
    else onPlace(at[0], at[1]);
  };
  return (
    <div
      role="button"
      tabIndex={disabled ? -1 : 0}
      aria-label={label}
      title={label}
      aria-disabled={disabled || undefined}
      className={`absolute ${disabled ? 'pointer-events-none' : 'cursor-move'} touch-none select-none rounded outline-dashed outline-1 outline-transparent hover:outline-sky-300/70 focus-visible:outline-sky-400`}
      style={{
        left: `${cx}%`,
        top: `${cy}%`,
        transform: `translate(calc(-50% + ${offset?.dx ?? 0}px), calc(-50% + ${offset?.dy ?? 0}px))`,
        ...style,
      }}
      onPointerDown={(e) => {
        if (disabled) return;
        (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
        start.current = { px: e.clientX, py: e.clientY };
        setOffset({ dx: 0, dy: 0 });
      }}
      onPointerMove={(e) => {
        if (!start.current || disabled) return;
        const dx = e.clientX - start.current.px;
        const dy = e.clientY - start.current.py;
        setOffset({ dx, dy });
        const at = dragged(dx, dy);
        if (at) onDrag?.(at[0], at[1]);
      }}
      onPointerUp={(e) => {
        if (!start.current || disabled) return;
        const dx = e.clientX - start.current.px;
        const dy = e.clientY - start.current.py;
        start.current = null;
        setOffset(null);
        finish(dx, dy);
      }}
      onPointerCancel={() => {
        start.current = null;
        setOffset(null);
        onDragEnd?.();
      }}
      onKeyDown={(e) => {
        const step = e.shiftKey ? 5 : 1;
        const moves: Record<string, [number, number]> = {
          ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step],
        };
        const m = moves[e.key];
        if (!m || disabled) return;
        e.preventDefault();
        const nx = Math.min(100, Math.max(0, x + m[0]));
        const ny = Math.min(100, Math.max(0, y + m[1]));
        onDrag?.(nx, ny);
        onPlace(nx, ny);
      }}
      onKeyUp={(e) => {
        if (e.key.startsWith('Arrow')) onDragEnd?.();
      }}
    >
      {children}
    </div>
  );
}

interface Placement { subtitle: SubtitleStyle; banner: BannerConfig }

// Live frames of a placement being dragged: `FrameWith` composes it without
// storing it. At most one request is in flight; placements arriving meanwhile
// replace each other and the latest is asked for when the answer is in.
// Frames and live frames share one order of requests (`order`): an answer
// is shown only when no later request has been answered before it, so a
// slow live frame never covers the stored frame that follows a release.
function useLiveFrames(
  position: number, order: React.MutableRefObject<number>, shown: React.MutableRefObject<number>,
  show: (dataURL: string) => void,
) {
  const at = useRef(position);
  at.current = position;
  const live = useRef<{ ctrl: AbortController | null; pending: Placement | null; used: boolean }>({
    ctrl: null, pending: null, used: false,
  });
  const send = (p: Placement) => {
    const ctrl = new AbortController();
    const mine = ++order.current;
    live.current.ctrl = ctrl;
    live.current.used = true;
    call('PreviewService', 'FrameWith', [Math.round(at.current), tr('components.previewSample'), p], ctrl.signal).then(
      (v) => {
        if (ctrl.signal.aborted || mine < shown.current) return;
        const frame = decodePreview(v);
        if (!frame.dataURL) return;
        shown.current = mine;
        show(frame.dataURL);
      },
      (e) => {
        if (!isCancelled(e) && !ctrl.signal.aborted) log.warn('ui: live preview failed', { error: messageOf(e) });
      },
    ).finally(() => {
      if (live.current.ctrl !== ctrl) return;
      live.current.ctrl = null;
      const next = live.current.pending;
      live.current.pending = null;
      if (next && !ctrl.signal.aborted) send(next);
    });
  };
  const stop = () => {
    live.current.ctrl?.abort();
    live.current = { ctrl: null, pending: null, used: false };
  };
  useEffect(() => stop, []);
  return {
    drag(p: Placement) {
      if (live.current.ctrl) live.current.pending = p;
      else send(p);
    },
    // The move is over: nothing more is asked for; true when a live frame
    // was asked for during it (the stored frame is to be shown again).
    end(): boolean {
      live.current.pending = null;
      const used = live.current.used;
      live.current.used = false;
      return used;
    },
    stop,
  };
}

function Preview({ project, disabled }: { project: ProjectData; disabled: boolean }) {
  const { t } = useTranslation();
  const media = useApp((s) => s.selection.mediaInfo);
  const sourceDuration = useApp((s) => s.workflow.sourceDurationMs);
  const [position, setPosition] = useState(0);
  const [image, setImage] = useState<string | null>(null);
  const [updating, setUpdating] = useState(false);
  const [fallbackFont, setFallbackFont] = useState<string | null>(null);
  const [bannerURL, setBannerURL] = useState<string | null>(null);
  const [width, setWidth] = useState(0);
  const canvas = useRef<HTMLDivElement>(null);
  const seq = useRef(0);
  const order = useRef(0);
  const shown = useRef(0);
  const [refresh, setRefresh] = useState(0);
  const key = JSON.stringify(project);
  const liveFrames = useLiveFrames(position, order, shown, setImage);

  useEffect(() => {
    liveFrames.stop();
    shown.current = ++order.current;
    setPosition(0);
    setImage(null);
    setFallbackFont(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [project.videoPath]);

  useEffect(() => {
    const el = canvas.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    const ro = new ResizeObserver(() => setWidth(el.getBoundingClientRect().width));
    ro.observe(el);
    setWidth(el.getBoundingClientRect().width);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    const id = ++seq.current;
    if (!project.videoPath) {
      setImage(null);
      setUpdating(false);
      return undefined;
    }
    const ctrl = new AbortController();
    const timer = setTimeout(async () => {
      setUpdating(true);
      try {
        await flushEdits().catch(() => undefined);
        if (ctrl.signal.aborted) return;
        const mine = ++order.current;
        const frame = decodePreview(
          await call('PreviewService', 'Frame', [Math.round(position), tr('components.previewSample')], ctrl.signal),
        );
        if (id !== seq.current || mine < shown.current) return;
        shown.current = mine;
        setImage(frame.dataURL || null);
        setFallbackFont(frame.geometry.fontFallback ? frame.geometry.subtitle.fontFamily : null);
      } catch (e) {
        if (id !== seq.current || isCancelled(e)) return;
        const failure = describeError(e);
        actions.pushNotice(tr('errors.preview', { error: failure.text }), 'error', failure.details);
      } finally {
        if (id === seq.current) setUpdating(false);
      }
    }, previewQuietMs);
    return () => {
      clearTimeout(timer);
      ctrl.abort();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, position, refresh]);

  useEffect(() => {
    setBannerURL(null);
    if (!project.banner.imagePath) return undefined;
    let live = true;
    call('SystemService', 'ReadImageFile', [project.banner.imagePath]).then(
      (v) => live && setBannerURL(typeof v === 'string' && v ? v : null),
      (e) => live && log.warn('ui: banner preview load failed', { error: messageOf(e) }),
    );
    return () => {
      live = false;
    };
  }, [project.banner.imagePath]);

  const duration = media?.durationMs || sourceDuration || 0;
  const jump = (d: number) =>
    setPosition((p) => {
      let v = Math.max(0, p + d);
      if (duration > 0) v = Math.min(v, duration - 1);
      return Math.max(0, v);
    });
  const scale = width > 0 ? width / compositionWidth(project.aspect) : 0;
  const sub = project.subtitle;
  const place = (fn: (p: ProjectData, x: number, y: number) => ProjectData) => (x: number, y: number) =>
    void update((p) => fn(p, x, y), true);
  const drag = (fn: (p: ProjectData, x: number, y: number) => ProjectData) => (x: number, y: number) => {
    const p = fn(shownProject(get()), x, y);
    liveFrames.drag({ subtitle: p.subtitle, banner: p.banner });
  };
  // A move that showed live frames and is not committed (a cancelled
  // pointer, a release that changes nothing) asks for the stored frame again.
  const dragEnd = () => {
    if (liveFrames.end()) setRefresh((n) => n + 1);
  };
  const atBanner = (p: ProjectData, x: number, y: number) => ({ ...p, banner: { ...p.banner, xPct: x, yPct: y } });
  const atSubtitle = (p: ProjectData, x: number, y: number) => ({ ...p, subtitle: { ...p.subtitle, xPct: x, yPct: y } });

  return (
    <section aria-label={t('components.preview')} className="flex flex-col items-center gap-3">
      <div
        ref={canvas}
        className="relative max-w-full overflow-hidden rounded-lg border border-neutral-700 bg-black"
        style={
          aspectRatio(project.aspect) > 1
            ? { aspectRatio: String(aspectRatio(project.aspect)), width: '100%' }
            : { aspectRatio: String(aspectRatio(project.aspect)), height: 'min(calc(100vh - 330px), 620px)', minHeight: '260px' }
        }
      >
        {image ? (
          <img src={image} alt={t('select.previewCaption')} className="absolute inset-0 h-full w-full object-contain" />
        ) : (
          <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 p-6 text-center">
            {project.videoPath ? (
              <>
                <Spinner />
                <p className="font-medium text-neutral-200">{t('components.previewPreparing')}</p>
                <p className="text-sm text-neutral-400">{t('components.previewPreparingBody')}</p>
              </>
            ) : (
              <>
                <p className="font-medium text-neutral-200">{t('components.previewEmpty')}</p>
                <p className="text-sm text-neutral-400">{t('components.previewEmptyBody')}</p>
              </>
            )}
          </div>
        )}
        {updating && image && (
          <span className="absolute right-2 top-2 rounded bg-black/70 px-2 py-0.5 text-xs text-neutral-100" role="status">
            {t('components.previewUpdating')}
          </span>
        )}
        {project.videoPath && bannerURL && project.banner.imagePath && (
          <PlacementTarget
            label={t('select.banner.drag')}
            x={project.banner.xPct}
            y={project.banner.yPct}
            canvas={canvas}
            style={{ width: `${project.banner.widthPct}%` }}
            disabled={disabled}
            onPlace={place(atBanner)}
            onDrag={drag(atBanner)}
            onDragEnd={dragEnd}
          >
            <img src={bannerURL} alt={t('select.banner.alt')} className="pointer-events-none w-full opacity-0" draggable={false} />
          </PlacementTarget>
        )}
        {project.videoPath && (
          <PlacementTarget
            label={t('select.subtitleOverlay.drag')}
            x={sub.xPct}
            y={sub.yPct}
            canvas={canvas}
            style={{ fontFamily: sub.fontFamily || 'Inter', fontSize: `${(sub.fontSizePx || 48) * scale}px`, whiteSpace: 'nowrap' }}
            disabled={disabled}
            onPlace={place(atSubtitle)}
            onDrag={drag(atSubtitle)}
            onDragEnd={dragEnd}
          >
            <span className="pointer-events-none text-transparent">{t('components.previewSample')}</span>
          </PlacementTarget>
        )}
      </div>
      <p className="text-xs text-neutral-400">{t('select.previewCaption')}</p>
      {fallbackFont && <p className="text-xs text-amber-300">{t('components.fontFallback', { font: fallbackFont })}</p>}
      <div role="group" aria-label={t('components.frameControls')} className="flex items-center gap-1">
        {([
          [-5000, 'jumpBackLong', '«'],
          [-1000, 'jumpBackShort', '‹'],
        ] as const).map(([d, k, g]) => (
          <button key={k} type="button" className="btn btn-quiet px-2" aria-label={t(`components.${k}`)} title={t(`components.${k}`)}
            disabled={!project.videoPath} onClick={() => jump(d)}>
            {g}
          </button>
        ))}
        <span className="w-16 text-center text-sm tabular-nums text-neutral-200">{formatDuration(position)}</span>
        {([
          [1000, 'jumpForwardShort', '›'],
          [5000, 'jumpForwardLong', '»'],
        ] as const).map(([d, k, g]) => (
          <button key={k} type="button" className="btn btn-quiet px-2" aria-label={t(`components.${k}`)} title={t(`components.${k}`)}
            disabled={!project.videoPath} onClick={() => jump(d)}>
            {g}
          </button>
        ))}
      </div>
    </section>
  );
}

export function SelectScreen() {
  const { t } = useTranslation();
  const project = useApp(shownProject);
  const busy = useApp(isBusy);
  const starting = useApp((s) => s.selection.starting);
  const results = useApp(hasResults);
  const current = useApp(allResultsCurrent);
  const failed = useProbe(project.videoPath);
  const media = useApp((s) => (s.selection.probing ? null : s.selection.mediaInfo));
  const problems = projectProblems(project, media);
  const disabled = problems.length > 0 || busy || starting || current;

  const start = async () => {
    if (get().selection.starting) return;
    actions.patch((s) => ({ selection: { ...s.selection, starting: true } }));
    try {
      const cur = shownProject(get());
      const dir = cur.outputDir || defaultOutputDir(cur.videoPath, cur.name);
      await editProject({ ...cur, outputDir: dir }, true);
      await flushEdits();
      await runStoreAction('pipeline: start', () => call('StoreService', 'StartPipeline'));
    } catch {
      /* noticed */
    } finally {
      actions.patch((s) => ({ selection: { ...s.selection, starting: false } }));
    }
  };

  return (
    <div>
      <ScreenHeading ns="select" />
      <div className="grid gap-6 lg:grid-cols-[minmax(0,1fr)_360px]">
        <fieldset disabled={busy || starting} className="min-w-0">
          <SettingsColumn project={project} failed={failed} />
        </fieldset>
        <div className="lg:sticky lg:top-0 lg:self-start">
          <Preview project={project} disabled={busy || starting} />
        </div>
      </div>
      <footer className="sticky bottom-0 mt-6 flex items-center gap-4 border-t border-neutral-800 bg-shell/95 py-4">
        <p className={`flex-1 text-sm ${problems.length ? 'text-amber-300' : 'text-neutral-400'}`} aria-live="polite">
          {problems.length ? t(problems[0]) : current ? t('select.resultsReady') : t('select.tagline')}
        </p>
        <button type="button" className="btn btn-primary px-5" disabled={disabled} onClick={() => void start()}>
          {starting ? t('select.starting') : results ? t('select.continue') : t('select.start')}
        </button>
      </footer>
    </div>
  );
}
