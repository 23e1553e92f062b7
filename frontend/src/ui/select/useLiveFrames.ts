import { type MutableRefObject, useEffect, useRef } from 'react';
import { call, isCancelled } from '../../bridge/client';
import { type BannerConfig, type SubtitleStyle, decodePreview } from '../../model';
import { log, messageOf } from '../../state/log';
import { t as tr } from '../../i18n';

export interface Placement { subtitle: SubtitleStyle; banner: BannerConfig }

// Live frames of a placement being dragged: `FrameWith` composes it without
// storing it. At most one request is in flight; placements arriving meanwhile
// replace each other and the latest is asked for when the answer is in.
// Frames and live frames share one order of requests (`order`): an answer
// is shown only when no later request has been answered before it, so a
// slow live frame never covers the stored frame that follows a release.
export function useLiveFrames(
  position: number, order: MutableRefObject<number>, shown: MutableRefObject<number>,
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
