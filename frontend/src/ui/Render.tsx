import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TKey } from '../i18n';
import { useNavigate } from 'react-router-dom';
import { call, isCancelled } from '../bridge/client';
import type { Clip } from '../model';
import { actions, useApp } from '../state/store';
import { clipReady, isBusy } from '../state/derived';
import { cancelRunningJob, describeError, goHome, renderClip, rerenderAll, startStage } from '../state/ops';
import { formatDuration } from '../state/clock';
import { hintKey } from '../state/errors';
import { log, messageOf } from '../state/log';
import { versionedURL } from '../state/media';
import { ErrorDetails, ProgressBar, ScreenHeading, useNow } from './common';
import { clipTiming } from '../state/progress';
import { StageNotice } from './Extract';
import { askConfirm } from './confirm';

// The name of the clip's file: the rendered one, else the one the render
// will write ("clip_000.mp4" for the first clip).
export const clipFileName = (clip: Clip): string =>
  clip.outputPath ? clip.outputPath.replace(/^.*[\\/]/, '') : `clip_${String(clip.index).padStart(3, '0')}.mp4`;

// The clip's WebVTT file, beside its MP4.
export const captionsPath = (path: string): string => (/\.mp4$/i.test(path) ? path.replace(/\.mp4$/i, '.vtt') : '');

export function ClipPlayer({ path, version, label }: { path: string; version: number; label: string }) {
  const { t } = useTranslation();
  const [url, setURL] = useState<string | null>(null);
  const [trackURL, setTrackURL] = useState('');
  const [captions, setCaptions] = useState(false);
  const [state, setState] = useState<'loading' | 'ready' | 'unavailable'>('loading');
  const videoRef = useRef<HTMLVideoElement>(null);
  const trackRef = useRef<HTMLTrackElement>(null);
  useEffect(() => {
    const ctrl = new AbortController();
    setState('loading');
    setURL(null);
    setTrackURL('');
    call('SystemService', 'MediaURL', [path], ctrl.signal).then(
      (v) => {
        if (ctrl.signal.aborted) return;
        const u = v;
        if (!u) setState('unavailable');
        else {
          setURL(versionedURL(u, version));
          setState('ready');
        }
      },
      (e) => {
        if (ctrl.signal.aborted || isCancelled(e)) return;
        log.warn('ui: MediaURL failed', { path, error: messageOf(e) });
        setState('unavailable');
      },
    );
    // Captions are optional: a clip rendered without them plays as before.
    const vtt = captionsPath(path);
    if (vtt) {
      call('SystemService', 'MediaURL', [vtt], ctrl.signal).then(
        (v) => {
          if (!ctrl.signal.aborted && v) setTrackURL(versionedURL(v, version));
        },
        () => undefined,
      );
    }
    return () => ctrl.abort();
  }, [path, version]);
  // The track is loaded but hidden until the user turns captions on, so
  // that turning them on shows them at once.
  useEffect(() => {
    const track = trackRef.current?.track;
    if (track) track.mode = captions ? 'showing' : 'hidden';
  }, [captions, trackURL, url]);
  useEffect(() => {
    const el = trackRef.current;
    if (!el) return;
    const failed = () => {
      log.warn('ui: captions failed to load', { path });
      setTrackURL('');
    };
    el.addEventListener('error', failed);
    return () => el.removeEventListener('error', failed);
  }, [trackURL, url, path]);
  if (state === 'unavailable') return <p className="p-4 text-center text-sm text-neutral-400">{t('components.clipUnavailable')}</p>;
  if (!url) return <p className="p-4 text-center text-sm text-neutral-400">{t('components.loadingClip')}</p>;
  return (
    <div className="relative h-full w-full">
      <video
        key={url}
        ref={videoRef}
        src={url}
        controls
        preload="metadata"
        aria-label={label}
        className="h-full w-full bg-black object-contain"
        onError={(e) => {
          log.warn('ui: clip playback failed', { code: (e.currentTarget as HTMLVideoElement).error?.code ?? 0 });
          setState('unavailable');
        }}
      >
        {trackURL && <track key={trackURL} ref={trackRef} kind="captions" src={trackURL} label={t('components.captions')} />}
      </video>
      {trackURL && (
        <button
          type="button"
          className="pill absolute right-2 top-2 bg-black/70"
          aria-pressed={captions}
          aria-label={t('components.captions')}
          title={t('components.captions')}
          onClick={() => setCaptions((c) => !c)}
        >
          CC
        </button>
      )}
    </div>
  );
}

function RenderCard({ clip, busy, stale }: { clip: Clip; busy: boolean; stale: boolean }) {
  const { t } = useTranslation();
  const jobID = useApp((s) => s.workflow.jobID);
  const clipPct = useApp((s) => (s.clipProgress.jobID === jobID ? s.clipProgress.pct[clip.index] : undefined));
  const single = useApp((s) => s.workflow.clipIndex === clip.index);
  const progress = useApp((s) => (s.workflow.clipIndex === clip.index ? s.job.progress : null));
  const n = clip.index + 1;
  const rendering = clip.status === 'rendering';
  const chip: [TKey, string] = rendering
    ? ['render.status.rendering', 'bg-sky-900 text-sky-100']
    : clip.status === 'failed'
      ? ['render.status.failed', 'bg-rose-900 text-rose-100']
      : clipReady(clip)
        ? ['render.status.ready', 'bg-emerald-900 text-emerald-100']
        : ['render.status.needsRender', 'bg-amber-900 text-amber-100'];
  const action: TKey = clip.status === 'failed' ? 'render.action.retry' : clip.outputPath ? 'render.action.reRender' : 'render.action.render';
  const pct = clipPct ?? 0;
  // Its own pace shows when this clip is the job's only one; in Render all
  // several clips run at once and the veil tells the whole job's.
  const mine = single && progress && progress.jobID === jobID ? { ...progress, clipPct: pct } : null;
  const now = useNow(rendering);
  return (
    <article className="card flex flex-col gap-3" aria-labelledby={`render-${clip.index}-title`}>
      <header className="flex flex-wrap items-center gap-2">
        <h2 id={`render-${clip.index}-title`} className="font-semibold text-neutral-50">
          {t('render.clip', { number: n })}
        </h2>
        <span className={`chip ${chip[1]}`}>{t(chip[0])}</span>
        <span className="ml-auto truncate font-mono text-xs text-neutral-400" title={clip.outputPath || undefined}>
          {clipFileName(clip)}
        </span>
        <span className="w-full text-xs text-neutral-400">
          {formatDuration(clip.startMs)}–{formatDuration(clip.endMs)} · {formatDuration(clip.endMs - clip.startMs)}
        </span>
      </header>
      <div className="flex h-[300px] items-center justify-center overflow-hidden rounded-lg border border-neutral-700 bg-black/60">
        {clip.outputPath ? (
          <ClipPlayer path={clip.outputPath} version={clip.outputVersion} label={`${t('components.clipPlayer')} · ${t('render.clip', { number: n })}`} />
        ) : (
          <div className="p-4 text-center">
            <p className="font-medium text-neutral-200">{t('render.placeholderTitle')}</p>
            <p className="mt-1 text-sm text-neutral-400">{t('render.placeholderBody')}</p>
          </div>
        )}
      </div>
      {rendering && (
        <div className="flex items-center gap-2">
          <div className="grid min-w-0 flex-1 gap-1">
            <ProgressBar value={pct} label={t('components.progress')} />
            {mine && (
              <p className="text-xs text-neutral-400" aria-live="polite">
                {clipTiming(mine, now)}
              </p>
            )}
          </div>
          <button type="button" className="btn btn-quiet" onClick={() => void cancelRunningJob()}>
            {t('app.cancel')}
          </button>
        </div>
      )}
      {clip.error && (
        <div className="text-sm text-rose-300">
          <p>{describeError(clip.error).text}</p>
          <ErrorDetails details={describeError(clip.error).details} />
          {clip.outputPath && <p className="text-neutral-400">{t('render.previousPreserved')}</p>}
        </div>
      )}
      <div>
        <button
          type="button"
          className="pill"
          disabled={busy || stale}
          aria-label={t('render.actionLabel', { action: t(action), number: n })}
          onClick={() => void renderClip(clip.index).catch(() => undefined)}
        >
          {t(action)}
        </button>
      </div>
    </article>
  );
}

export function RenderScreen() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const clips = useApp((s) => s.clips);
  const busy = useApp(isBusy);
  const stale = useApp((s) => s.workflow.splitting.stale);
  const outputDir = useApp((s) => s.project?.outputDir ?? '');
  const homeBlocked = useApp((s) => s.projectSwitching || isBusy(s) || s.job.status === 'running' || s.selection.starting);
  const ready = clips.filter(clipReady).length;
  const reRender = async (opener: HTMLElement) => {
    if (!(await askConfirm(t('render.reRenderAllConfirm'), { destructive: true, returnTo: opener }))) return;
    await rerenderAll().catch(() => undefined);
  };

  const reveal = async () => {
    try {
      await call('SystemService', 'RevealInFinder', [outputDir]);
    } catch (e) {
      // The file manager's own failure ("exit status 3") is only the details.
      // With no file manager at all the notice names the folder, with its
      // path to copy.
      log.warn('ui: reveal failed', { error: messageOf(e) });
      if (hintKey(messageOf(e)) === 'errors.hint.noFileManager') {
        actions.pushNotice(t('errors.noFileManager', { path: outputDir }), 'error', outputDir);
      } else {
        actions.pushNotice(t('errors.revealFolder'), 'error', messageOf(e));
      }
    }
  };
  const home = async () => {
    try {
      const route = await goHome();
      if (route) navigate(route, { replace: true });
    } catch {
      /* noticed */
    }
  };

  return (
    <div>
      <ScreenHeading ns="render" />
      <StageNotice stage="rendering" />
      {stale && (
        <p role="status" className="mb-4 rounded-lg border border-amber-400/40 bg-amber-950/40 px-4 py-3 text-sm text-amber-100">
          {t('render.stale')}
        </p>
      )}
      <div className="mb-4 flex flex-wrap items-center gap-3">
        <p className="text-sm">
          <span className="font-medium text-neutral-100">{t('render.ready', { ready, total: clips.length })}</span>
          <span className="ml-2 text-neutral-400">{t('render.summaryNote')}</span>
        </p>
        <div className="flex-1" />
        <button type="button" className="btn" disabled={busy || !outputDir} onClick={() => void reveal()}>
          {t('render.openOutput')}
        </button>
        <button
          type="button"
          className="btn"
          disabled={busy || stale || ready === 0}
          onClick={(e) => void reRender(e.currentTarget)}
        >
          {t('render.reRenderAll')}
        </button>
        {/* Renders what is not current (stale, failed or never rendered). */}
        <button
          type="button"
          className="btn btn-primary"
          disabled={busy || stale || ready === clips.length}
          onClick={() => void startStage('rendering').catch(() => undefined)}
        >
          {t('render.renderAll')}
        </button>
      </div>
      <div className="grid gap-4 sm:grid-cols-2 lg:grid-cols-3">
        {clips.map((c) => (
          <RenderCard key={c.index} clip={c} busy={busy} stale={stale} />
        ))}
      </div>
      <section aria-labelledby="next-title" className="card mt-8 flex flex-wrap items-center gap-4">
        <div className="flex-1">
          <p className="eyebrow">{t('render.nextLabel')}</p>
          <h2 id="next-title" className="mt-1 font-semibold text-neutral-50">
            {t('render.nextTitle')}
          </h2>
          <p className="text-sm text-neutral-400">{t('render.nextBody')}</p>
        </div>
        <button type="button" className="btn" aria-label={t('home.back')} disabled={homeBlocked} onClick={() => void home()}>
          {t('home.back')}
        </button>
      </section>
    </div>
  );
}
