// The state and effects of the Select screen's composed preview.
//
// Contract: given the shown project (draft or stored), it keeps
// - `position`, the frame's time in the source (ms), reset to 0 with the
//   source; `jump(d)` moves it within the source's duration;
// - `image`, the stored frame at `position` (a data URL, null while none):
//   asked for 180 ms after the last change of the project or the position,
//   after every draft is written; an answer overtaken by a later request
//   (stored or live) is dropped; a failure becomes a notice;
// - `updating`, true while a stored frame is asked for;
// - `fallbackFont`, the subtitle font the compositor replaced, if any;
// - `bannerURL`, the banner image for the placement target (null while
//   none or unreadable);
// - `canvas`, the ref of the preview's box, and `scale`, its width over the
//   composition's (0 before it is measured);
// - `banner` and `subtitle`, the handlers of their placement targets: a
//   drag asks for live frames of the placement without storing it
//   (`useLiveFrames`), a release or an arrow key stores it at once, and a
//   move that showed live frames but stored nothing asks for the stored
//   frame again.
import { useEffect, useRef, useState } from 'react';
import { call, isCancelled } from '../../bridge/client';
import { type ProjectData, decodePreview } from '../../model';
import { actions, get, useApp } from '../../state/store';
import { describeError, flushEdits } from '../../state/ops';
import { compositionWidth, shownProject } from '../../state/project';
import { log, messageOf } from '../../state/log';
import { t as tr } from '../../i18n';
import { update } from './edit';
import { useLiveFrames } from './useLiveFrames';

const previewQuietMs = 180;

export interface PlacementHandlers {
  onPlace: (x: number, y: number) => void;
  onDrag: (x: number, y: number) => void;
  onDragEnd: () => void;
}

type Placed = (p: ProjectData, x: number, y: number) => ProjectData;
const atBanner: Placed = (p, x, y) => ({ ...p, banner: { ...p.banner, xPct: x, yPct: y } });
const atSubtitle: Placed = (p, x, y) => ({ ...p, subtitle: { ...p.subtitle, xPct: x, yPct: y } });

export function usePreview(project: ProjectData) {
  const media = useApp((s) => s.selection.mediaInfo);
  const sourceDuration = useApp((s) => s.workflow.sourceDurationMs);
  const [position, setPosition] = useState(0);
  const [image, setImage] = useState<string | null>(null);
  const [updating, setUpdating] = useState(false);
  const [fallbackFont, setFallbackFont] = useState<string | null>(null);
  const [bannerURL, setBannerURL] = useState<string | null>(null);
  const [width, setWidth] = useState(0);
  const canvas = useRef<HTMLDivElement>(null);
  // The stored-frame request in effect; an answer to an earlier one is dropped.
  const seq = useRef(0);
  // One order for stored and live frame requests, and the latest shown.
  const order = useRef(0);
  const shown = useRef(0);
  // Bumped to ask for the stored frame again with nothing else changed.
  const [refresh, setRefresh] = useState(0);
  const key = JSON.stringify(project);
  const liveFrames = useLiveFrames(position, order, shown, setImage);

  // A new source: no live frame, and nothing shown from the last one.
  useEffect(() => {
    liveFrames.stop();
    shown.current = ++order.current;
    setPosition(0);
    setImage(null);
    setFallbackFont(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [project.videoPath]);

  // The box's width, for the subtitle target's font size.
  useEffect(() => {
    const el = canvas.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    const ro = new ResizeObserver(() => setWidth(el.getBoundingClientRect().width));
    ro.observe(el);
    setWidth(el.getBoundingClientRect().width);
    return () => ro.disconnect();
  }, []);

  // The stored frame, after a quiet pause.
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

  // The banner image, for its placement target.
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
  const handlers = (fn: Placed): PlacementHandlers => ({
    onPlace: (x, y) => void update((p) => fn(p, x, y), true),
    onDrag: (x, y) => {
      const p = fn(shownProject(get()), x, y);
      liveFrames.drag({ subtitle: p.subtitle, banner: p.banner });
    },
    // A move that showed live frames and is not committed (a cancelled
    // pointer, a release that changes nothing) asks for the stored frame again.
    onDragEnd: () => {
      if (liveFrames.end()) setRefresh((n) => n + 1);
    },
  });

  return {
    canvas, position, jump, image, updating, fallbackFont, bannerURL, scale,
    banner: handlers(atBanner), subtitle: handlers(atSubtitle),
  };
}
