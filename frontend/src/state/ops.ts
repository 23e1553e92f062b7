// The operations the screens run: error texts, the write queue with the
// project and clip drafts, store actions, project switches, the folder
// preference, update actions, the event bridge and the start-up sequence.
import { bridge, call, isCancelled } from '../bridge/client';
import type { Topic } from '../generated/contract';
import {
  type Clip, type ClipEdit, type ProjectData, type Script, type Stage, asStage, decodeClips, decodeEvent, decodeFolder, decodeJobError,
  decodeProgress, decodeProject, decodeScript, decodeSession, decodeSnapshot, decodeTargets, decodeTerminal,
  decodeToolchain, decodeUpdate, decodeWorkflow, type SessionInfo,
} from '../model';
import { t } from '../i18n';
import { actions, get, rev, type ClipDraft, type RevisionKey } from './store';
import { formatClock, parseClock } from './clock';
import { furthestScreen, gatingReason, type GateKind } from './derived';
import { log, messageOf } from './log';
import { describeError, errorText } from './errors';
import { noteJobEnd, noteProgress, resetProgress } from './progress';

// ---- error texts ----------------------------------------------------------

export { describeError, errorText } from './errors';

// ---- snapshots ------------------------------------------------------------

// Kept files already told about; a snapshot names them until the next load.
const noticedKept = new Set<string>();
// The unprotected folder last told about: told again only after a snapshot
// without the warning (another project, or the same one reopened).
let noticedUnlocked: string | null = null;

export async function refreshSnapshot(): Promise<void> {
  const snap = decodeSnapshot(await call('StoreService', 'GetSnapshot'));
  actions.applySnapshot(snap);
  for (const path of snap.keptFiles) {
    if (noticedKept.has(path)) continue;
    noticedKept.add(path);
    log.warn('project: damaged file kept aside', { path });
    actions.pushNotice(t('errors.keptUnreadable', { path }), 'info');
  }
  if (!snap.unlocked) {
    noticedUnlocked = null;
  } else if (noticedUnlocked !== snap.project.outputDir) {
    noticedUnlocked = snap.project.outputDir;
    log.warn('project: folder open without a lock', { path: snap.project.outputDir });
    // It stays until dismissed: it holds for as long as the project is open.
    actions.pushNotice(t('errors.projectUnlocked', { path: snap.project.outputDir }), 'error');
  }
}

// ---- transcript ------------------------------------------------------------

// Reads the transcript for the stored script and clips as they are now; an
// answer that a later read overtook is dropped. A failure keeps what was
// shown (the stored script, or the last transcript).
let transcriptReads = 0;
export async function refreshTranscript(): Promise<void> {
  const script = get().script;
  if (!script) return;
  const n = ++transcriptReads;
  try {
    const value = decodeScript(await call('StoreService', 'GetTranscript'));
    if (n === transcriptReads) actions.patch({ transcript: { script, value } });
  } catch (e) {
    if (!isCancelled(e)) log.warn('ui: transcript read failed', { error: messageOf(e) });
  }
}

// Whether two scripts hold the same cues (a snapshot decodes a new object
// for an unchanged script).
export function sameCues(a: Script, b: Script): boolean {
  if (a === b) return true;
  if (a.segments.length !== b.segments.length || a.language !== b.language) return false;
  return a.segments.every((x, i) => {
    const y = b.segments[i];
    return x.id === y.id && x.startMs === y.startMs && x.endMs === y.endMs && x.text === y.text;
  });
}

// The login answer and the "auth:changed" event carry the same revision:
// its warning is shown once.
export function applySession(info: SessionInfo): void {
  const held = rev(get(), 'auth');
  if (info.revision < held) return;
  actions.patch((s) => ({ revisions: { ...s.revisions, auth: info.revision } }));
  if (info.username) actions.sessionAuthenticated(info);
  else actions.sessionAnonymous();
  if (info.warning && info.revision > held) actions.pushNotice(info.warning, 'info');
}

// ---- the write queue and drafts ----------------------------------------

let queueTail: Promise<unknown> = Promise.resolve();

// Runs `fn` after every write queued before it has ended, whatever their
// outcome; the returned promise carries `fn`'s own outcome.
export function enqueueWrite<T>(fn: () => Promise<T>): Promise<T> {
  const run = queueTail.then(fn, fn);
  queueTail = run.catch(() => undefined);
  return run;
}

const waitForQueue = async () => {
  // A write queued while waiting extends the tail: wait until it is still.
  for (;;) {
    const tail = queueTail;
    await tail;
    if (tail === queueTail) return;
  }
};

export const projectDebounceMs = 140;
let projectTimer: ReturnType<typeof setTimeout> | undefined;

// Replaces the project draft; it is written 140 ms after the last edit, or
// at once with `immediate`.
export function editProject(next: ProjectData, immediate = false): Promise<void> {
  actions.patch({ projectDraft: next });
  clearTimeout(projectTimer);
  projectTimer = undefined;
  if (immediate) return saveProjectDraft();
  projectTimer = setTimeout(() => {
    projectTimer = undefined;
    saveProjectDraft().catch(() => undefined);
  }, projectDebounceMs);
  return Promise.resolve();
}

export async function saveProjectDraft(): Promise<void> {
  clearTimeout(projectTimer);
  projectTimer = undefined;
  const draft = get().projectDraft;
  if (!draft) return;
  try {
    await enqueueWrite(() => call('StoreService', 'SetProject', [draft]));
  } catch (e) {
    log.error('editor: project save failed', { error: messageOf(e) });
    actions.pushNotice(t('errors.saveProject'));
    throw e;
  }
  actions.setProject(draft);
  if (get().projectDraft === draft) actions.patch({ projectDraft: null });
}

export function clipDraftFrom(index: number): ClipDraft | null {
  const clip = get().clips.find((c) => c.index === index);
  return clip ? clipDraftOf(clip) : null;
}

// The editor texts of a stored clip.
export function clipDraftOf(clip: Clip): ClipDraft {
  return {
    start: formatClock(clip.startMs),
    end: formatClock(clip.endMs),
    cues: clip.segments.map((s) => ({ id: s.id, start: formatClock(s.startMs), end: formatClock(s.endMs), text: s.text })),
    dirty: false,
    error: null,
  };
}

export function editClipDraft(index: number, change: (d: ClipDraft) => ClipDraft): void {
  const base = get().clipDrafts[index] ?? clipDraftFrom(index);
  if (!base) return;
  const next = { ...change(base), dirty: true, error: null };
  actions.patch((s) => ({ clipDrafts: { ...s.clipDrafts, [index]: next } }));
}

export function discardClipDraft(index: number): void {
  actions.patch((s) => {
    const clipDrafts = { ...s.clipDrafts };
    delete clipDrafts[index];
    return { clipDrafts };
  });
}

const setDraftError = (index: number, draft: ClipDraft, failure: unknown) => {
  const { text, details } = describeError(failure);
  actions.patch((s) =>
    s.clipDrafts[index] === draft ? { clipDrafts: { ...s.clipDrafts, [index]: { ...draft, error: text, errorDetails: details } } } : {},
  );
};

// The commit of each draft object, while it runs: a blur and a flush that
// follows it at once share one write, so an edit is sent once and in order.
const commitsInFlight = new Map<ClipDraft, Promise<void>>();

export function commitClipDraft(index: number): Promise<void> {
  const draft = get().clipDrafts[index];
  if (!draft?.dirty) return Promise.resolve();
  const running = commitsInFlight.get(draft);
  if (running) return running;
  let edit: ClipEdit;
  try {
    edit = {
      startMs: parseClock(draft.start),
      endMs: parseClock(draft.end),
      segments: draft.cues.map((c) => ({ id: c.id, startMs: parseClock(c.start), endMs: parseClock(c.end), text: c.text })),
    };
  } catch (e) {
    setDraftError(index, draft, e);
    return Promise.reject(e);
  }
  // The snapshot read and the draft's drop run inside the queued write: a
  // flush that waits for the queue finds the saved draft already gone.
  const run = enqueueWrite(async () => {
    await call('StoreService', 'UpdateClipContent', [index, edit]);
    await refreshSnapshot();
    if (get().clipDrafts[index] === draft) discardClipDraft(index);
  })
    .catch((e) => {
      setDraftError(index, draft, e);
      log.error('editor: clip save failed', { index, error: messageOf(e) });
      throw e;
    })
    .finally(() => commitsInFlight.delete(draft));
  commitsInFlight.set(draft, run);
  return run;
}

export async function flushEdits(): Promise<void> {
  let first: unknown = null;
  const note = (e: unknown) => {
    if (first === null) first = e;
  };
  await waitForQueue();
  await saveProjectDraft().catch(note);
  for (const key of Object.keys(get().clipDrafts)) await commitClipDraft(Number(key)).catch(note);
  await waitForQueue();
  if (first !== null) throw first;
}

// ---- store actions and switches -----------------------------------------

export async function runStoreAction<T>(text: string, fn: () => Promise<T>): Promise<T> {
  try {
    await flushEdits();
    log.info(text);
    const out = await fn();
    await refreshSnapshot();
    return out;
  } catch (e) {
    log.error(`${text} failed`, { error: messageOf(e) });
    actions.pushError(e);
    throw e;
  }
}

export const startStage = (stage: Stage) =>
  runStoreAction(`stage: ${stage}`, () => call('StoreService', 'StartStage', [stage]));
// Every clip, current or not ('rendering' renders only those that are not).
export const rerenderAll = () => runStoreAction('render: every clip', () => call('StoreService', 'StartRerenderAll'));
export const renderClip = (index: number) =>
  runStoreAction(`render: clip ${index}`, () => call('StoreService', 'StartRenderClip', [index]));

export async function cancelRunningJob(): Promise<void> {
  try {
    await call('StoreService', 'CancelJob');
    await refreshSnapshot();
  } catch (e) {
    log.error('cancel failed', { error: messageOf(e) });
    actions.pushNotice(t('errors.cancelOperation'));
  }
}

// Runs a project switch when the gating allows it; resolves with the route
// to open (undefined when it did not run or the body gave none).
export async function switchProject(
  kind: Exclude<GateKind, 'resume'>,
  body: () => Promise<string | undefined>,
): Promise<string | undefined> {
  if (gatingReason(get(), kind)) return undefined;
  actions.patch({ projectSwitching: true });
  try {
    await flushEdits();
    if (gatingReason(get(), kind, true)) return undefined;
    return await body();
  } catch (e) {
    log.error('project: switch failed', { kind, error: messageOf(e) });
    actions.pushError(e);
    throw e;
  } finally {
    actions.patch({ projectSwitching: false });
  }
}

const afterSwitch = async () => {
  await refreshSnapshot();
  actions.clearProjectUI();
};

export const newProject = () =>
  switchProject('new', async () => {
    await call('StoreService', 'NewProject');
    await afterSwitch();
    log.info('project: new blank project');
    return '/select';
  });

export const openProject = () =>
  switchProject('open', async () => {
    const path = await call('SystemService', 'OpenProjectFile');
    if (!path) {
      log.info('ui: file picker cancelled', { mode: 'project' });
      return undefined;
    }
    await call('StoreService', 'OpenProject', [path]);
    await afterSwitch();
    log.info('project: opened', { name: get().project?.name ?? '' });
    return furthestScreen(get());
  });

export const goHome = () =>
  switchProject('home', async () => {
    await call('StoreService', 'Reset');
    await afterSwitch();
    log.info('project: closed, returning Home');
    return '/start';
  });

export async function requestProjectFolder(select: boolean): Promise<void> {
  const s = get();
  if (s.projectPreferences.busy || (select && s.projectSwitching)) return;
  actions.patch((st) => ({ projectPreferences: { ...st.projectPreferences, busy: true } }));
  try {
    const snap = decodeFolder(await call('SystemService', select ? 'SelectProjectFolder' : 'GetProjectFolder'));
    actions.patch({ projectPreferences: { snapshot: snap, busy: true } });
    if (snap.error) log.warn('project folder: validation', { path: snap.path, error: snap.error });
    else log.info('project folder: resolved', { path: snap.path, source: snap.source });
  } catch (e) {
    log.error('project folder: request failed', { error: messageOf(e) });
    actions.patch((st) => ({
      projectPreferences: {
        ...st.projectPreferences,
        snapshot: { ...(st.projectPreferences.snapshot ?? { path: '', source: '', usable: false, error: '' }), error: errorText(e) },
      },
    }));
  } finally {
    actions.patch((st) => ({ projectPreferences: { ...st.projectPreferences, busy: false } }));
  }
}

export async function runUpdateAction(kind: 'install' | 'defer'): Promise<void> {
  if (get().updateAction) return;
  actions.patch({ updateAction: kind, updateActionError: '' });
  try {
    if (kind === 'install') await flushEdits();
    actions.applyUpdate(decodeUpdate(await call('UpdaterService', kind === 'install' ? 'Install' : 'Defer')));
  } catch (e) {
    log.error(`update: ${kind} failed`, { error: messageOf(e) });
    const { text, details } = describeError(e);
    actions.patch({ updateActionError: text });
    actions.pushNotice(text, 'error', details);
    try {
      actions.applyUpdate(decodeUpdate(await call('UpdaterService', 'GetSnapshot')));
    } catch {
      log.warn('update: snapshot unavailable');
    }
  } finally {
    actions.patch({ updateAction: null });
  }
}

export async function applyToolchainResult(p: Promise<unknown>) {
  actions.applyToolchain(decodeToolchain(await p));
}

// ---- the event bridge -----------------------------------------------------

let bridgeStarted = false;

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

// Jobs at least this long are worth a desktop notification.
export const longJobMs = 10000;
const inBackground = () =>
  typeof document !== 'undefined' && (document.visibilityState === 'hidden' || !document.hasFocus());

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
  if (bridgeStarted) return;
  bridgeStarted = true;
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

// ---- start-up -----------------------------------------------------------

let bootstrapRun: Promise<void> | null = null;

const inWebView = () =>
  typeof window !== 'undefined' &&
  !!(window as unknown as { webkit?: { messageHandlers?: { tavrel?: unknown } } }).webkit?.messageHandlers?.tavrel;

export function bootstrap(): Promise<void> {
  if (!bootstrapRun) bootstrapRun = runBootstrap();
  return bootstrapRun;
}

async function runBootstrap(): Promise<void> {
  try {
    try {
      globalThis.sessionStorage?.removeItem('tavrel.session.token');
    } catch {
      /* ignored */
    }
    actions.setBootstrap('loading');
    log.info('bootstrap: start');
    startEventBridge();

    call('UpdaterService', 'GetSnapshot').then(
      (v) => actions.applyUpdate(decodeUpdate(v)),
      () => log.warn('update: snapshot unavailable'),
    );
    void requestProjectFolder(false);
    call('SystemService', 'TranslateTargets').then(
      (v) => {
        const targets = decodeTargets(v);
        actions.setTranslateTargets(targets);
        log.info('translate: targets loaded', { count: targets.length });
      },
      () => {
        log.warn('translate: target table read failed');
        actions.setTranslateTargets([]);
      },
    );

    try {
      const p = String(await call('SystemService', 'Platform'));
      const known = p === 'darwin' || p === 'windows' || p === 'linux';
      // A plain browser tab gets no window controls, whatever the host is.
      actions.setPlatform(known && inWebView() ? (p as 'darwin' | 'windows' | 'linux') : 'web', p);
    } catch {
      log.warn('bootstrap: platform detection failed');
      actions.setPlatform('web', '');
    }

    try {
      const snap = decodeToolchain(await call('FFmpegSetupService', 'GetSnapshot'));
      actions.applyToolchain(snap);
      log.info('toolchain: snapshot', { revision: snap.revision, phase: snap.phase, ready: snap.status.ready });
    } catch {
      log.error('bootstrap: toolchain snapshot read failed');
      actions.applyToolchain(decodeToolchain({ revision: 0, phase: 'idle', status: { ready: false, reason: 'status unavailable' } }));
    }

    try {
      const loaded = await call('AppService', 'LoadLastProject');
      log.info('bootstrap: LoadLastProject', { loaded });
      await refreshSnapshot();
    } catch {
      log.warn('bootstrap: last-project restore failed; starting fresh');
      actions.pushNotice(t('errors.restoreProject'), 'info');
    }

    try {
      applySession(decodeSession(await call('AuthService', 'RestoreSession')));
    } catch (e) {
      if (get().session.status === 'unknown') actions.sessionAnonymous();
      if (!messageOf(e).includes('Login required')) actions.pushError(e);
    }

    actions.setBootstrap('done');
    log.info('bootstrap: done');
  } catch (e) {
    log.error('bootstrap: unexpected failure', { error: messageOf(e) });
    actions.setBootstrap('error');
  }
}

// For tests: forget the started bridge and start-up.
export function resetOps(): void {
  noticedKept.clear();
  bridgeStarted = false;
  bootstrapRun = null;
  queueTail = Promise.resolve();
  commitsInFlight.clear();
  resetProgress();
  clearTimeout(projectTimer);
  projectTimer = undefined;
}

export { isCancelled };
