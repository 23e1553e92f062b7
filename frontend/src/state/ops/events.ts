// The event bridge: the core's topics applied to the store, each guarded
// (a failing handler becomes a notice), state topics in revision order,
// job topics only for the current job; after a reconnection every snapshot
// is read again. Owns whether it was started (it subscribes once).
import { bridge, call } from '../../bridge/client';
import type { Topic } from '../../generated/contract';
import {
  asStage, decodeClips, decodeEvent, decodeJobError, decodeProgress, decodeProject, decodeScript, decodeSession,
  decodeTerminal, decodeToolchain, decodeUpdate, decodeWorkflow,
} from '../../model';
import { t } from '../../i18n';
import { actions, get, rev, type RevisionKey } from '../store';
import { log, messageOf } from '../log';
import { errorText } from '../errors';
import { noteJobEnd, noteProgress } from '../progress';
import { applySession, refreshSnapshot } from './snapshot';

const events = { started: false };

function guarded(topic: string, fn: (payload: unknown) => void) {
  return (payload: unknown) => {
    try {
      fn(payload);
    } catch (e) {
      log.error(`events: ${topic}`, { error: messageOf(e) });
      // The topic and the failure stay at hand as the details.
      actions.pushNotice(t('errors.eventHandling'), 'error', `${topic}: ${messageOf(e)}`);
    }
  };
}

const stateTopic = <T>(key: RevisionKey, decode: (v: unknown) => T, apply: (v: T) => void) => (payload: unknown) => {
  const ev = decodeEvent(payload, decode);
  if (ev.revision <= rev(get(), key)) return;
  apply(ev.data);
  actions.patch((s) => ({ revisions: { ...s.revisions, [key]: ev.revision } }));
};

const currentJob = (jobID: string) => jobID !== '' && jobID === get().workflow.jobID;

// Jobs at least this long are worth a desktop notification.
export const longJobMs = 10000;
const inBackground = () =>
  typeof document !== 'undefined' && (document.visibilityState === 'hidden' || !document.hasFocus());

// A job's end: its measures are taken, and the user hears of a long one
// that ended while the window was in the background.
function jobEnded(jobID: string, runID: string, outcome: 'done' | 'cancelled' | 'error', coreStage: string, message: string) {
  const stage = asStage(coreStage);
  const took = noteJobEnd(jobID, runID);
  // An automatic run is told of once, at its end (or where it stopped).
  if (runID && outcome === 'done' && stage !== 'rendering') return;
  if (took < longJobMs || !inBackground()) return;
  const body =
    outcome === 'error'
      ? t('notify.error', { error: errorText(message) })
      : outcome === 'cancelled'
        ? t('notify.cancelled')
        : t(`notify.${stage || 'rendering'}`);
  log.info('ui: desktop notification', { stage, outcome });
  call('SystemService', 'Notify', [t('app.name'), body]).catch((e) => log.warn('ui: desktop notification failed', { error: messageOf(e) }));
}

// A job the page still holds as running while the workflow no longer works
// on it ended while the event stream was down: its terminal event was lost,
// so the workflow read back tells how it ended.
export function settleJobFromWorkflow(): void {
  const s = get();
  const running = s.job.progress;
  if (s.job.status !== 'running' || !running) return;
  const wf = s.workflow;
  if (wf.phase === 'working' && wf.jobID === running.jobID) return;
  const stage = running.stage || wf.stage;
  const sameJob = wf.jobID === running.jobID || wf.jobID === '';
  log.info('events: job settled from the snapshot', { job: running.jobID, phase: wf.phase });
  noteJobEnd(running.jobID);
  if (sameJob && wf.phase === 'error') actions.jobError(stage, wf.error);
  else if (sameJob && wf.phase === 'cancelled') actions.jobCancelled(stage);
  else actions.jobDone(stage);
}

// Re-reads every snapshot the page shows, after the event stream came back.
export async function rereadAll(): Promise<void> {
  log.info('events: stream reconnected; re-reading state');
  await Promise.allSettled([
    refreshSnapshot().then(settleJobFromWorkflow),
    call('FFmpegSetupService', 'GetSnapshot').then((v) => actions.applyToolchain(decodeToolchain(v))),
    call('AuthService', 'GetSession').then((v) => applySession(decodeSession(v))),
    call('UpdaterService', 'GetSnapshot').then((v) => actions.applyUpdate(decodeUpdate(v))),
  ]);
}

export function startEventBridge(): void {
  if (events.started) return;
  events.started = true;
  const b = bridge();
  const sub = (topic: Topic, fn: (p: unknown) => void) => b.subscribe(topic, guarded(topic, fn));
  sub('project:updated', stateTopic('project', decodeProject, (v) => actions.setProject(v)));
  sub('script:updated', stateTopic('script', decodeScript, (v) => actions.setScript(v)));
  sub('clips:updated', stateTopic('clips', decodeClips, (v) => actions.setClips(v)));
  sub('workflow:updated', stateTopic('workflow', decodeWorkflow, (v) => actions.setWorkflow(v)));
  sub('tool:ffmpeg', (p) => actions.applyToolchain(decodeToolchain(p)));
  sub('auth:changed', (p) => applySession(decodeSession(p)));
  sub('update:changed', (p) => actions.applyUpdate(decodeUpdate(p)));
  sub('job:progress', (p) => {
    const v = decodeProgress(p);
    if (!currentJob(v.jobID)) return;
    noteProgress(v, get().clips);
    actions.jobProgress(v);
  });
  sub('job:done', (p) => {
    const v = decodeTerminal(p);
    if (!currentJob(v.jobID)) return;
    jobEnded(v.jobID, v.runID, 'done', v.stage, '');
    actions.jobDone(v.stage);
  });
  sub('job:cancelled', (p) => {
    const v = decodeTerminal(p);
    if (!currentJob(v.jobID)) return;
    jobEnded(v.jobID, v.runID, 'cancelled', v.stage, '');
    actions.jobCancelled(v.stage);
  });
  sub('job:error', (p) => {
    const v = decodeJobError(p);
    if (!currentJob(v.jobID)) return;
    jobEnded(v.jobID, v.runID, 'error', v.stage, v.message);
    actions.jobError(v.stage, v.message);
  });
  b.onReconnect(() => void rereadAll());
  log.info('events: bridge started');
}

// For tests: the next start subscribes again (to the bridge then installed).
export function resetEvents(): void {
  events.started = false;
}
