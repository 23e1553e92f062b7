// What a running job has been doing, in words and times: when it and its
// current step began. The time left of a step that waits on the speech
// service comes from the core, which measures those steps' rates across
// runs; the page never counts down on a guess of its own, and once that
// estimate has run out it says how long it has waited instead.
import type { Clip, JobProgress } from '../model';
import { t } from '../i18n';
import { formatDuration } from './clock';
import { stageKey, stepKey } from './errors';

interface Tracked {
  jobID: string;
  startedAt: number;
  step: string;
  stepStartedAt: number;
  // Clips a "Render all" works through, in order (by index).
  renderOrder: number[];
}

let tracked: Tracked | null = null;
// When the automatic run of the latest job began.
let run: { runID: string; startedAt: number } | null = null;

// Notes a progress report; `clips` are the project's clips when it came.
// An automatic run renders only the clips that are not current; a render
// started by hand renders them all.
export function noteProgress(p: JobProgress, clips: Clip[], now = Date.now(), automatic = p.runID !== ''): void {
  if (p.runID && run?.runID !== p.runID) run = { runID: p.runID, startedAt: now };
  if (!tracked || tracked.jobID !== p.jobID) {
    const pending = automatic ? clips.filter((c) => c.status !== 'done' || c.needsRender).map((c) => c.index) : [];
    tracked = {
      jobID: p.jobID, startedAt: now, step: p.message, stepStartedAt: now,
      renderOrder: pending.length > 0 ? pending : clips.map((c) => c.index),
    };
    return;
  }
  if (tracked.step !== p.message) {
    tracked.step = p.message;
    tracked.stepStartedAt = now;
  }
}

// Gives how long the job took, or its automatic run so far when `runID`
// names the run it belongs to.
export function noteJobEnd(jobID: string, runID = '', now = Date.now()): number {
  if (!tracked || tracked.jobID !== jobID) return 0;
  const took = now - (runID && run?.runID === runID ? run.startedAt : tracked.startedAt);
  tracked = null;
  return took;
}

export const spanText = (ms: number): string => {
  const s = Math.max(0, Math.round(ms / 1000));
  return s < 60 ? t('components.timing.seconds', { count: s }) : formatDuration(s * 1000);
};

// The veil's words for a report: the step, then elapsed time and, when it
// can be told, the time left; for a step that waits on the speech service
// with no estimate that holds, how long it has waited. Where the core gives
// the step's time left, the elapsed time is the step's too, so that the
// words and the bar (whose step share the core fills by the same estimate)
// tell one story.
export function progressWords(p: JobProgress, now = Date.now()): string {
  const key = stepKey(p.message);
  const own = tracked && tracked.jobID === p.jobID ? tracked : null;
  let step: string;
  if (p.message === 'rendering clip' && own && own.renderOrder.length > 1) {
    const at = own.renderOrder.indexOf(p.clipIndex);
    step = t('components.steps.renderingOf', { number: at >= 0 ? at + 1 : p.clipIndex + 1, total: own.renderOrder.length });
  } else if (key) {
    step = t(key, { number: p.clipIndex + 1 });
  } else {
    // A step without words of its own (a render of several clips at once
    // reports none) is named by its stage.
    step = p.stage ? t(stageKey(p.stage)) : '';
  }
  if (p.waiting && p.stage !== 'rendering') return t('components.timing.waiting', { elapsed: formatDuration(p.stepMs ?? 0) });
  if (!own) return step;
  let elapsed = now - own.startedAt;
  let left: number | null = null;
  if ((p.leftMs ?? 0) > 0) {
    elapsed = p.stepMs ?? 0;
    left = p.leftMs ?? 0;
  } else if (p.stage === 'rendering' && p.pct >= 0.05 && p.pct < 1) {
    // The measured pace of this render so far.
    left = (elapsed / p.pct) * (1 - p.pct);
  }
  const timing =
    left !== null && left > 1000
      ? t('components.timing.elapsedLeft', { elapsed: spanText(elapsed), left: spanText(left) })
      : t('components.timing.elapsed', { elapsed: spanText(elapsed) });
  return step ? `${step} ${timing}` : timing;
}

// A single clip's render, for its card: the time left at its own pace.
export function clipTiming(p: JobProgress, now = Date.now()): string {
  const own = tracked && tracked.jobID === p.jobID ? tracked : null;
  if (!own) return '';
  const elapsed = now - own.startedAt;
  if (p.clipPct >= 0.05 && p.clipPct < 1) {
    return t('components.timing.elapsedLeft', { elapsed: spanText(elapsed), left: spanText((elapsed / p.clipPct) * (1 - p.clipPct)) });
  }
  return t('components.timing.elapsed', { elapsed: spanText(elapsed) });
}

// For tests.
export function resetProgress(): void {
  tracked = null;
  run = null;
}
